// The command bridge and the asset protocol handlers, driven with requests as WebKit hands
// them over (no display needed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "host/app.h"
#include "shell/byte_ranges.h"
#include "shell/dispatcher.h"
#include "shell/platform_commands.h"
#include "shell/web_protocols.h"
#include "support/temp_home.h"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;

// Collects the one answer a scheme handler gives through its finish callback; the mutex and
// condition variable let a test block on answers that arrive from another thread.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<host::SchemeResponse> response;
  // The callback captures this, so the Finished must outlive every call to it. Each test keeps it
  // on its own stack and reads it after the handler or wait() returns.
  host::SchemeFinish finish() {
    return [this](host::SchemeResponse r) {
      std::lock_guard lock(mu);
      response = std::move(r);
      cv.notify_all();
    };
  }
  // For commands that answer from the task runtime.
  bool wait() {
    std::unique_lock lock(mu);
    // The predicate rechecks the stored answer, so spurious wakeups are ignored. The result is
    // false only when 20 seconds pass with no answer.
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return response.has_value(); });
  }
  // Precondition: response must be set. Callers assert it or call wait() first.
  std::string body() const { return std::string(response->body.begin(), response->body.end()); }
  Json json() const { return Json::parse(body()); }
};

host::SchemeRequest post(std::string command, std::string body, std::string origin = "app://localhost",
                         std::string type = "application/json") {
  host::SchemeRequest r;
  r.scheme = "ipc";
  r.method = "POST";
  r.path = "/" + command;
  r.uri = "ipc://localhost" + r.path;
  if (!origin.empty()) r.headers.emplace_back("Origin", origin);
  r.headers.emplace_back("Content-Type", type);
  r.body.assign(body.begin(), body.end());
  return r;
}

class Bridge : public ::testing::Test {
 protected:
  host::App app = host::App::create(host::App::Options{1, 2});
  host::SchemeHandler handler;
  void SetUp() override {
    app.set_command_handler([](host::InvokeRequest& r) {
      if (r.command == "echo") {
        if (auto* raw = std::get_if<host::Bytes>(&r.body)) {
          host::Bytes out = *raw;
          const std::string* pos = r.header("x-position");
          // Appending the x-position header value to the echoed bytes proves that request headers
          // reach the command: "\0\1\2" comes back as "\0\1\2" + "42".
          if (pos) out.insert(out.end(), pos->begin(), pos->end());
          r.responder.respond(host::Answer::bytes(out));
        } else {
          r.responder.respond(host::Answer::ok(std::get<Json>(r.body)));
        }
        return true;
      }
      if (r.command == "fails") {
        r.responder.respond(host::Answer::fail_text("notRecording"));
        return true;
      }
      return false;
    });
    // Platform commands go through this second handler. Only plugin:window|minimize is answered
    // here; every other platform command returns false.
    handler = make_ipc_handler(app, [](host::InvokeRequest& r) {
      if (r.command != "plugin:window|minimize") return false;
      r.responder.respond(host::Answer::ok("minimized"));
      return true;
    });
  }
};

TEST_F(Bridge, JsonCallAnswersJsonWithTheOriginAllowed) {
  Finished f;
  // Checked right after the call without wait(), because echo answers inline on this thread.
  handler(post("echo", R"({"a":[1,"x"]})"), f.finish());
  ASSERT_TRUE(f.response);
  EXPECT_EQ(f.response->status, 200);
  EXPECT_EQ(f.response->mime, "application/json");
  EXPECT_EQ(f.json(), Json::parse(R"({"a":[1,"x"]})"));
  bool cors = false;
  // Scans every header for the exact Access-Control-Allow-Origin pair that names the page origin.
  for (auto& [k, v] : f.response->headers) cors |= k == "Access-Control-Allow-Origin" && v == "app://localhost";
  EXPECT_TRUE(cors);
}

TEST_F(Bridge, RawBodyKeepsItsHeadersAndAnswersRaw) {
  Finished f;
  // The explicit length 3 keeps the leading NUL byte. The octet-stream type makes the body reach
  // echo as bytes rather than parsed JSON.
  auto req = post("echo", std::string("\x00\x01\x02", 3), "app://localhost", "application/octet-stream");
  req.headers.emplace_back("x-position", "42");
  handler(std::move(req), f.finish());
  ASSERT_TRUE(f.response);
  EXPECT_EQ(f.response->status, 200);
  EXPECT_EQ(f.response->mime, "application/octet-stream");
  EXPECT_EQ(f.body(), std::string("\x00\x01\x02", 3) + "42");
}

// A command failure and malformed JSON both answer 400. The failure text is carried as a JSON
// string, and an unknown command gets the "Command … not found" text.
TEST_F(Bridge, ErrorsAndUnknownCommandsAnswer400WithTheText) {
  Finished a;
  handler(post("fails", "{}"), a.finish());
  EXPECT_EQ(a.response->status, 400);
  EXPECT_EQ(a.json(), Json("notRecording"));
  Finished b;
  handler(post("nope", "{}"), b.finish());
  EXPECT_EQ(b.json(), Json("Command nope not found"));
  Finished c;
  handler(post("echo", "{not json"), c.finish());
  EXPECT_EQ(c.response->status, 400);
}

TEST_F(Bridge, RefusesEveryOtherOriginBeforeAnythingRuns) {
  // Covers no Origin header, the literal "null", a foreign host, a lookalike with a suffix, and a
  // different scheme. Each must get 403 before the command handler is reached.
  for (const char* origin : {"", "null", "http://evil.example", "app://localhost.evil", "https://app.localhost"}) {
    bool ran = false;
    // The handler is replaced on each pass with one that only records that it ran, so ran proves
    // the refusal came first.
    app.set_command_handler([&](host::InvokeRequest& r) {
      ran = true;
      r.responder.respond(host::Answer::ok(nullptr));
      return true;
    });
    Finished f;
    handler(post("echo", "{}", origin), f.finish());
    ASSERT_TRUE(f.response) << origin;
    EXPECT_EQ(f.response->status, 403) << origin;
    EXPECT_EQ(f.json(), Json("Command echo not allowed by ACL")) << origin;
    EXPECT_FALSE(ran) << origin;
  }
}

TEST_F(Bridge, PlatformCommandsPassTheGrantFirst) {
  Finished ok;
  // %3A and %7C are the percent-encoded ':' and '|'. The test expects the path to be decoded
  // before the grant check and the command lookup.
  handler(post("plugin%3Awindow%7Cminimize", "{}"), ok.finish());
  EXPECT_EQ(ok.json(), Json("minimized"));
  Finished refused;
  // The grant decides before any handler: hide is refused with 403. menu|new passes the grant but
  // nothing answers it, so its text is "not found".
  handler(post("plugin:window|hide", "{}"), refused.finish());
  EXPECT_EQ(refused.response->status, 403);
  EXPECT_EQ(refused.json(), Json("Command plugin:window|hide not allowed by ACL"));
  Finished unbuilt;
  handler(post("plugin:menu|new", "{}"), unbuilt.finish());
  EXPECT_EQ(unbuilt.json(), Json("Command plugin:menu|new not found"));
}

// A preflight OPTIONS from the page origin answers 204. The same request with a foreign origin
// answers 403.
TEST_F(Bridge, PreflightIsAnsweredOnlyForThePage) {
  host::SchemeRequest r = post("echo", "");
  r.method = "OPTIONS";
  r.headers.emplace_back("Access-Control-Request-Headers", "content-type,x-export-id");
  Finished f;
  handler(r, f.finish());
  EXPECT_EQ(f.response->status, 204);
  // headers[0] is the Origin header because post adds it before Content-Type.
  r.headers[0].second = "http://evil.example";
  Finished g;
  handler(r, g.finish());
  EXPECT_EQ(g.response->status, 403);
}

TEST_F(Bridge, RealDispatcherRejectsBadArguments) {
  // The real dispatcher answers from the task runtime, so the test must wait() instead of reading
  // the answer at once.
  app.set_command_handler([this](host::InvokeRequest& r) { return dispatch_command(app, r); });
  Finished f;
  handler(post("autostart_set", R"({"enabled":"yes"})"), f.finish());
  ASSERT_TRUE(f.wait());
  EXPECT_EQ(f.response->status, 400);
  EXPECT_NE(f.json().get<std::string>().find("invalid args `enabled` for command `autostart_set`"), std::string::npos);
}

TEST_F(Bridge, ArgumentTextsNameTheFoundValueAndRepeatedKeys) {
  app.set_command_handler([this](host::InvokeRequest& r) { return dispatch_command(app, r); });
  struct Row {
    const char* command;
    const char* body;
    const char* answer;
  };
  // Each text names the argument, the command, the value found and the type expected. A repeated
  // key is refused even when both values are valid. The array form of page is read by position, so
  // a null in the second slot is reported as a null string.
  const Row rows[] = {
      {"autostart_set", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `autostart_set`: invalid type: string \"yes\", expected a boolean"},
      {"autostart_set", R"({"enabled":true,"enabled":false})",
       "invalid args `enabled` for command `autostart_set`: duplicate field `enabled`"},
      {"oauth_listen", R"({"page":{"title":"a","success":"s","title":"b","failure":"f"}})",
       "invalid args `page` for command `oauth_listen`: duplicate field `title`"},
      {"oauth_listen", R"({"page":{"title":5,"success":"s","failure":"f"}})",
       "invalid args `page` for command `oauth_listen`: invalid type: integer `5`, expected a string"},
      {"oauth_listen", R"({"page":["t",null,"f"]})",
       "invalid args `page` for command `oauth_listen`: invalid type: null, expected a string"},
      {"oauth_listen", R"({"page":7})",
       "invalid args `page` for command `oauth_listen`: invalid type: integer `7`, expected struct Page"},
  };
  for (const auto& row : rows) {
    Finished f;
    handler(post(row.command, row.body), f.finish());
    ASSERT_TRUE(f.wait()) << row.body;
    EXPECT_EQ(f.response->status, 400) << row.body;
    EXPECT_EQ(f.json(), Json(row.answer)) << row.body;
  }
}

TEST_F(Bridge, PlatformCommandArgumentsUseTheSameTexts) {
  // Replaces the whole IPC handler with the real platform handler. The texts name the command
  // without its "plugin:opener|" prefix.
  handler = make_ipc_handler(app, [this](host::InvokeRequest& r) {
    return handle_platform_command(PlatformContext{app, nullptr, nullptr, "Zentrova", "1.0", "id"}, r);
  });
  struct Row {
    const char* command;
    const char* body;
    const char* answer;
  };
  const Row rows[] = {
      {"plugin:opener|open_url", R"({"url":5})",
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"plugin:opener|open_url", R"({})", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", "url not allowed by the opener scope: file:///etc/passwd"},
      {"plugin:opener|reveal_item_in_dir", R"({"path":"a","path":"b"})",
       "invalid args `path` for command `reveal_item_in_dir`: duplicate field `path`"},
      {"plugin:opener|reveal_item_in_dir", R"({"path":null})",
       "invalid args `path` for command `reveal_item_in_dir`: invalid type: null, expected a string"},
  };
  for (const auto& row : rows) {
    Finished f;
    handler(post(row.command, row.body), f.finish());
    ASSERT_TRUE(f.wait()) << row.body;
    EXPECT_EQ(f.json(), Json(row.answer)) << row.body;
  }
}

// Every refusal must carry Allow-Origin for the page: 413 for an oversized body, 405 for GET, 400
// for bad JSON and 403 for a foreign preflight. Without that header, the page could not read the
// error body.
TEST_F(Bridge, RefusalsCarryTheCorsHeadersSoThePageCanReadThem) {
  host::SchemeRequest big = post("echo", "");
  // Only the flag is set; the body itself stays empty.
  big.body_too_large = true;
  Finished a;
  handler(big, a.finish());
  ASSERT_TRUE(a.response);
  EXPECT_EQ(a.response->status, 413);
  EXPECT_EQ(a.json(), Json("request body too large"));
  host::SchemeRequest get = post("echo", "");
  get.method = "GET";
  Finished b;
  handler(get, b.finish());
  host::SchemeRequest bad_json = post("echo", "{");
  Finished c;
  handler(bad_json, c.finish());
  host::SchemeRequest preflight = post("echo", "", "http://evil.example");
  preflight.method = "OPTIONS";
  Finished d;
  handler(preflight, d.finish());
  for (Finished* f : {&a, &b, &c, &d}) {
    ASSERT_TRUE(f->response);
    bool cors = false;
    for (auto& [k, v] : f->response->headers) cors |= k == "Access-Control-Allow-Origin" && v == "app://localhost";
    EXPECT_TRUE(cors) << f->response->status;
  }
  EXPECT_EQ(b.response->status, 405);
  EXPECT_EQ(c.response->status, 400);
  EXPECT_EQ(d.response->status, 403);
}

// Fixture with a temporary directory. The 10-byte "0123456789" clip sits inside the allowed clips
// folder and secret.txt sits outside it. The space in "a clip.mp4" exercises percent-encoding.
class AssetFiles : public ::testing::Test {
 protected:
  testing::TempDir dir;
  host::App app = host::App::create(host::App::Options{1, 2});
  fs::path inside, outside;
  void SetUp() override {
    fs::create_directories(dir.path() / "clips");
    inside = dir.path() / "clips" / "a clip.mp4";
    outside = dir.path() / "secret.txt";
    std::ofstream(inside) << "0123456789";
    std::ofstream(outside) << "secret";
    app.asset_scope().allow_directory(dir.path() / "clips", true);
  }
  // Sends the path percent-encoded, as an asset URL carries it. The range text is passed as a
  // Range header value, or nullptr when there is no header.
  host::SchemeResponse get(const fs::path& p, const char* range = nullptr) {
    std::string r = range ? range : "";
    return serve_scoped_file(app, percent_encode_path(p.string()), range ? &r : nullptr);
  }
};

// The bytes an answer streams from its file slice.
std::string slice_bytes(const host::SchemeResponse& r) {
  // Reads file->length bytes at file->offset with pread, which leaves the descriptor's position
  // untouched. A short or failed read trims the result, and an answer without a file gives "".
  if (!r.file) return "";
  std::string out(r.file->length, '\0');
  ssize_t n = ::pread(r.file->fd, out.data(), out.size(), static_cast<off_t>(r.file->offset));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Returns the first header whose name matches exactly, case included, or "" when there is none.
std::string header_value(const host::SchemeResponse& r, std::string_view name) {
  for (auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST_F(AssetFiles, WholeFilePartialAndUnsatisfiable) {
  auto whole = get(inside);
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.file);
  EXPECT_EQ(whole.file->length, 10u);
  EXPECT_EQ(slice_bytes(whole), "0123456789");
  EXPECT_EQ(whole.mime, "video/mp4");

  // Ranges are inclusive: 2-4 is three bytes "234", reported as "bytes 2-4/10".
  auto part = get(inside, "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(slice_bytes(part), "234");
  EXPECT_EQ(header_value(part, "Content-Range"), "bytes 2-4/10");

  // A suffix range takes the last three bytes, offsets 7 to 9.
  auto tail = get(inside, "bytes=-3");
  EXPECT_EQ(slice_bytes(tail), "789");

  // A start equal to the length (10 of 10) is unsatisfiable: 416 with no body.
  auto none = get(inside, "bytes=10-");
  EXPECT_EQ(none.status, 416);
  EXPECT_TRUE(none.body.empty());
}

TEST_F(AssetFiles, RangesOfAGigabyteFileAreStreamedAndCut) {
  // A sparse file of 1 GiB: a range is answered from the open file, never read into memory,
  // and one answer holds at most 8 MiB whatever the range asks.
  const fs::path big = dir.path() / "clips" / "big.mp4";
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  {
    // Creating the file empty and then resizing it makes it sparse, so no gigabyte is written.
    std::ofstream(big).close();
    fs::resize_file(big, kGiB);
  }
  struct Row {
    const char* range;
    std::uint64_t first, length;
  };
  // 8u << 20 is 8388608 bytes (8 MiB), the cap on one answer. From 1073741000, only 1073741824 −
  // 1073741000 = 824 bytes remain, which is under the cap. A suffix asking for the whole size
  // starts at 0 and is cut to 8 MiB.
  const Row rows[] = {
      {"bytes=0-1073741823", 0, 8u << 20},
      {"bytes=0-", 0, 8u << 20},
      {"bytes=1073741000-", 1073741000, 824},
      {"bytes=-1073741824", 0, 8u << 20},
      {"bytes=100-199", 100, 100},
  };
  for (const auto& row : rows) {
    auto r = get(big, row.range);
    EXPECT_EQ(r.status, 206) << row.range;
    EXPECT_TRUE(r.body.empty()) << row.range;
    ASSERT_TRUE(r.file) << row.range;
    EXPECT_EQ(r.file->offset, row.first) << row.range;
    EXPECT_EQ(r.file->length, row.length) << row.range;
    // The expected Content-Range is first through first+length−1, for example "bytes
    // 100-199/1073741824".
    EXPECT_EQ(header_value(r, "Content-Range"), "bytes " + std::to_string(row.first) + "-" +
                                                    std::to_string(row.first + row.length - 1) + "/1073741824")
        << row.range;
  }
  // Without a range, the whole 1 GiB is answered 200 from the open file. The 8 MiB cut is not
  // applied here.
  auto whole = get(big);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body.empty());
  ASSERT_TRUE(whole.file);
  EXPECT_EQ(whole.file->length, kGiB);
}

// The page shown in the requesting view decides access. Rows without an Origin header stand for
// media elements. Every row, refusals included, expects Allow-Origin for the page.
TEST_F(AssetFiles, TheHandlerServesTheOwnPageOnlyOnEveryMethod) {
  host::SchemeHandler handler = make_asset_handler(app);
  struct Row {
    const char* method;
    const char* origin;  // the Origin header; nullptr: none (an <img>, a <video>)
    const char* page;    // the page shown in the requesting view
    int status;
  };
  const Row rows[] = {
      {"GET", nullptr, "app://localhost", 200},
      {"GET", nullptr, "other://localhost", 403},
      {"GET", nullptr, "", 403},
      {"HEAD", nullptr, "https://evil.example", 403},
      {"GET", "app://localhost", "app://localhost", 200},
      {"GET", "null", "app://localhost", 403},
      {"GET", "https://evil.example", "app://localhost", 403},
      {"OPTIONS", "app://localhost", "app://localhost", 204},
      {"OPTIONS", "https://evil.example", "app://localhost", 403},
      {"POST", "app://localhost", "app://localhost", 405},
  };
  for (const auto& row : rows) {
    host::SchemeRequest req;
    req.scheme = "asset";
    req.method = row.method;
    req.path = percent_encode_path(inside.string());
    req.page_origin = row.page;
    if (row.origin) req.headers.emplace_back("Origin", row.origin);
    // The promise is shared because the finish callback may be copied or run on another thread.
    // The future bounds the wait at 10 seconds.
    auto done = std::make_shared<std::promise<host::SchemeResponse>>();
    handler(req, [done](host::SchemeResponse r) { done->set_value(std::move(r)); });
    auto fut = done->get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    host::SchemeResponse r = fut.get();
    const std::string what = std::string(row.method) + " " + (row.origin ? row.origin : "-") + " " + row.page;
    EXPECT_EQ(r.status, row.status) << what;
    EXPECT_EQ(header_value(r, "Access-Control-Allow-Origin"), "app://localhost") << what;
    if (row.status == 200) {
      EXPECT_EQ(slice_bytes(r), "0123456789") << what;
    } else {
      // Refused or unsupported requests must carry no open file.
      EXPECT_FALSE(r.file) << what;
    }
  }
}

// revealable_path turns a text into a canonical absolute path inside the asset scope, or into an
// error text that repeats the input.
TEST_F(AssetFiles, RevealTakesAbsolutePathsInsideTheScopeOnly) {
  fs::create_symlink(outside, dir.path() / "clips" / "link.txt");
  const std::string not_absolute[] = {"", "a clip.mp4", "ftp://host/file", "javascript:alert(1)", "-v", "~/x"};
  for (const auto& p : not_absolute) {
    auto r = revealable_path(app, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "path is not absolute: " + p);
  }
  const fs::path refused[] = {outside, dir.path() / "clips" / ".." / "secret.txt", dir.path() / "clips" / "link.txt",
                              dir.path() / "clips" / "missing.mp4", "/etc/passwd"};
  for (const auto& p : refused) {
    auto r = revealable_path(app, p.string());
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "path not allowed by the asset scope: " + p.string());
  }
  // A "." component is accepted, and the result is the canonical path of the clip.
  auto ok = revealable_path(app, (dir.path() / "clips" / "." / "a clip.mp4").string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, fs::canonical(inside));
}

TEST_F(AssetFiles, PathsAreMadeCanonicalBeforeTheScopeCheck) {
  fs::create_symlink(outside, dir.path() / "clips" / "link.txt");
  EXPECT_EQ(get(outside).status, 403);
  EXPECT_EQ(get(dir.path() / "clips" / ".." / "secret.txt").status, 403);
  // %2e%2e is a percent-encoded "..". It must be decoded and resolved before the scope check, so
  // it still answers 403.
  EXPECT_EQ(serve_scoped_file(app, percent_encode_path((dir.path() / "clips").string()) + "/%2e%2e/secret.txt",
                              nullptr)
                .status,
            403);
  EXPECT_EQ(get(dir.path() / "clips" / "link.txt").status, 403);
  // A missing file inside the scope answers 404, not 403.
  EXPECT_EQ(get(dir.path() / "clips" / "missing.mp4").status, 404);
  EXPECT_EQ(serve_scoped_file(app, "relative/path", nullptr).status, 403);
  // "%zz" is not a valid percent escape and answers 400.
  EXPECT_EQ(serve_scoped_file(app, "%zz", nullptr).status, 400);
  // A folder inside the scope is no file.
  fs::create_directories(dir.path() / "clips" / "sub");
  EXPECT_EQ(get(dir.path() / "clips" / "sub").status, 404);
}

TEST(PageScript, CarriesTheMediaBaseAsAValue) {
  // The base holds a quote and "</script>". The script must carry it as an escaped string value,
  // with the quote backslash-escaped.
  std::string s = page_init_script("http://127.0.0.1:5/tok\"en</script>");
  EXPECT_NE(s.find(R"("http://127.0.0.1:5/tok\"en</script>")"), std::string::npos);
  EXPECT_NE(s.find("__ZENTROVA_DELIVER__"), std::string::npos);
}

}  // namespace
}  // namespace zentrova::shell
