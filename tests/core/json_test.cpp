/*
 * Tests parse_json_strict, which accepts exactly one JSON value with surrounding whitespace. It
 * rejects duplicate keys at any depth and nesting deeper than 64 levels, each with its own
 * message, and it keeps object keys in input order.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace zentrova {
namespace {

TEST(StrictJson, AcceptsOneValueAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", ""},
      {" [1, 2] \n", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"k":1,"k":1}})", "duplicate field `k`"},
      {R"({"a":1} x)", "*"},
      {"", "*"},
      {R"({"a":)", "*"},
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '[') + std::string(65, ']'), "nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // "*" accepts any error text.
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error) << c.text;
      }
    }
  }
  EXPECT_EQ(parse_json_strict(R"({"z":1,"a":2})")->dump(), R"({"z":1,"a":2})");  // order kept
}

}  // namespace
}  // namespace zentrova
