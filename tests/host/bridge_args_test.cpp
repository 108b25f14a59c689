// A command body's JSON read into the request: the value as the plain reader makes it, the
// repeated keys noted per argument, and a body of very many keys read in time proportional to
// its size.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/bridge.h"

namespace zentrova::host {
namespace {

using Faults = std::vector<std::pair<std::string, std::string>>;

TEST(CommandArguments, RepeatedKeysAreNotedPerArgumentAndTheValueIsThePlainReaders) {
  struct Row {
    const char* text;
    Faults faults;
  };
  const Row rows[] = {
      {"", {}},
      {R"({"a":1,"b":{"c":[1,{"c":2}],"d":null}})", {}},
      {R"({"a":1,"a":2})", {{"a", "duplicate field `a`"}}},
      {R"({"a":1,"b":2,"a":3,"b":4,"a":5})", {{"a", "duplicate field `a`"}, {"b", "duplicate field `b`"}}},
      // Nested repeats are the argument's fault; only an argument's first fault is kept.
      {R"({"p":{"t":1,"t":2,"u":3,"u":4},"q":[{"k":1,"k":2}]})",
       {{"p", "duplicate field `t`"}, {"q", "duplicate field `k`"}}},
      {R"({"p":{"t":1,"t":2},"p":5})", {{"p", "duplicate field `t`"}}},
      // The same key in two objects, or once in an object and once above it, is no repeat.
      {R"({"k":[{"k":1},{"k":2}],"o":{"k":{"k":0}}})", {}},
      // Not an object at the top: repeats inside belong to no argument.
      {R"([{"x":1,"x":2}])", {{"", "duplicate field `x`"}}},
      {R"("text")", {}},
      {R"({"e":"\u00e9","n":-1.5e3,"u":18446744073709551615,"i":-9223372036854775808})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    InvokeRequest r;
    ASSERT_TRUE(parse_json_arguments(row.text, r));
    EXPECT_EQ(r.argument_faults, row.faults);
    const std::string text = *row.text ? row.text : "{}";
    const Json plain = Json::parse(text);
    ASSERT_TRUE(std::holds_alternative<Json>(r.body));
    EXPECT_EQ(std::get<Json>(r.body), plain);
    EXPECT_EQ(std::get<Json>(r.body).dump(), plain.dump());  // the members' order too
  }
}

TEST(CommandArguments, TextThatIsNotExactlyOneValueIsRefused) {
  for (const char* text : {"{", "{}{}", "{} x", R"({"a":})", R"({"a" 1})", "[1,]", "\"\xff\"", "1e99999", "nul"}) {
    InvokeRequest r;
    r.body = Json("untouched");
    EXPECT_FALSE(parse_json_arguments(text, r)) << text;
    EXPECT_EQ(std::get<Json>(r.body), Json("untouched")) << text;
  }
}

// A body of 100,000 distinct keys and one of 100,000 repeats of one key inside an argument. Read
// by comparing each key with every earlier one, either takes minutes; read with an index, well
// under a second. The bound is generous: a busy two-core machine under the sanitizers passes.
TEST(CommandArguments, ABodyOfManyKeysIsReadInLinearTime) {
  constexpr int kKeys = 100000;
  std::string distinct = "{";
  std::string repeated = R"({"arg":{)";
  for (int i = 0; i < kKeys; ++i) {
    if (i) {
      distinct += ',';
      repeated += ',';
    }
    distinct += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    repeated += "\"k\":" + std::to_string(i);
  }
  distinct += "}";
  repeated += "}}";

  const auto started = std::chrono::steady_clock::now();
  InvokeRequest a, b;
  ASSERT_TRUE(parse_json_arguments(distinct, a));
  ASSERT_TRUE(parse_json_arguments(repeated, b));
  const auto took = std::chrono::steady_clock::now() - started;

  const Json& body = std::get<Json>(a.body);
  ASSERT_EQ(body.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(body.begin().key(), "k0");
  EXPECT_EQ(body["k99999"], kKeys - 1);
  EXPECT_TRUE(a.argument_faults.empty());
  EXPECT_EQ(std::get<Json>(b.body), (Json{{"arg", {{"k", kKeys - 1}}}}));
  EXPECT_EQ(b.argument_faults, (Faults{{"arg", "duplicate field `k`"}}));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace zentrova::host
