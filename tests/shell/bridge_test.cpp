// The command bridge and the asset protocol handlers, driven with requests as WebKit hands
// them over (no display needed).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/app.h"
#include "shell/byte_ranges.h"
#include "shell/dispatcher.h"
#include "shell/web_protocols.h"
#include "support/temp_home.h"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;

struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<host::SchemeResponse> response;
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
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return response.has_value(); });
  }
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
    handler = make_ipc_handler(app, [](host::InvokeRequest& r) {
      if (r.command != "plugin:window|minimize") return false;
      r.responder.respond(host::Answer::ok("minimized"));
      return true;
    });
  }
};

TEST_F(Bridge, JsonCallAnswersJsonWithTheOriginAllowed) {
  Finished f;
  handler(post("echo", R"({"a":[1,"x"]})"), f.finish());
  ASSERT_TRUE(f.response);
  EXPECT_EQ(f.response->status, 200);
  EXPECT_EQ(f.response->mime, "application/json");
  EXPECT_EQ(f.json(), Json::parse(R"({"a":[1,"x"]})"));
  bool cors = false;
  for (auto& [k, v] : f.response->headers) cors |= k == "Access-Control-Allow-Origin" && v == "app://localhost";
  EXPECT_TRUE(cors);
}

TEST_F(Bridge, RawBodyKeepsItsHeadersAndAnswersRaw) {
  Finished f;
  auto req = post("echo", std::string("\x00\x01\x02", 3), "app://localhost", "application/octet-stream");
  req.headers.emplace_back("x-position", "42");
  handler(std::move(req), f.finish());
  ASSERT_TRUE(f.response);
  EXPECT_EQ(f.response->status, 200);
  EXPECT_EQ(f.response->mime, "application/octet-stream");
  EXPECT_EQ(f.body(), std::string("\x00\x01\x02", 3) + "42");
}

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
  for (const char* origin : {"", "null", "http://evil.example", "app://localhost.evil", "https://app.localhost"}) {
    bool ran = false;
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
  handler(post("plugin%3Awindow%7Cminimize", "{}"), ok.finish());
  EXPECT_EQ(ok.json(), Json("minimized"));
  Finished refused;
  handler(post("plugin:window|hide", "{}"), refused.finish());
  EXPECT_EQ(refused.response->status, 403);
  EXPECT_EQ(refused.json(), Json("Command plugin:window|hide not allowed by ACL"));
  Finished unbuilt;
  handler(post("plugin:menu|new", "{}"), unbuilt.finish());
  EXPECT_EQ(unbuilt.json(), Json("Command plugin:menu|new not found"));
}

TEST_F(Bridge, PreflightIsAnsweredOnlyForThePage) {
  host::SchemeRequest r = post("echo", "");
  r.method = "OPTIONS";
  r.headers.emplace_back("Access-Control-Request-Headers", "content-type,x-export-id");
  Finished f;
  handler(r, f.finish());
  EXPECT_EQ(f.response->status, 204);
  r.headers[0].second = "http://evil.example";
  Finished g;
  handler(r, g.finish());
  EXPECT_EQ(g.response->status, 403);
}

TEST_F(Bridge, RealDispatcherRejectsBadArguments) {
  app.set_command_handler([this](host::InvokeRequest& r) { return dispatch_command(app, r); });
  Finished f;
  handler(post("autostart_set", R"({"enabled":"yes"})"), f.finish());
  ASSERT_TRUE(f.wait());
  EXPECT_EQ(f.response->status, 400);
  EXPECT_NE(f.json().get<std::string>().find("invalid args `enabled` for command `autostart_set`"), std::string::npos);
}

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
  host::SchemeResponse get(const fs::path& p, const char* range = nullptr) {
    std::string r = range ? range : "";
    return serve_scoped_file(app, percent_encode_path(p.string()), range ? &r : nullptr);
  }
};

TEST_F(AssetFiles, WholeFilePartialAndUnsatisfiable) {
  auto whole = get(inside);
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.file_path);
  EXPECT_EQ(whole.file_size, 10u);
  EXPECT_EQ(whole.mime, "video/mp4");

  auto part = get(inside, "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(std::string(part.body.begin(), part.body.end()), "234");
  bool range = false;
  for (auto& [k, v] : part.headers) range |= k == "Content-Range" && v == "bytes 2-4/10";
  EXPECT_TRUE(range);

  auto tail = get(inside, "bytes=-3");
  EXPECT_EQ(std::string(tail.body.begin(), tail.body.end()), "789");

  auto none = get(inside, "bytes=10-");
  EXPECT_EQ(none.status, 416);
  EXPECT_TRUE(none.body.empty());
}

TEST_F(AssetFiles, PathsAreMadeCanonicalBeforeTheScopeCheck) {
  fs::create_symlink(outside, dir.path() / "clips" / "link.txt");
  EXPECT_EQ(get(outside).status, 403);
  EXPECT_EQ(get(dir.path() / "clips" / ".." / "secret.txt").status, 403);
  EXPECT_EQ(serve_scoped_file(app, percent_encode_path((dir.path() / "clips").string()) + "/%2e%2e/secret.txt",
                              nullptr)
                .status,
            403);
  EXPECT_EQ(get(dir.path() / "clips" / "link.txt").status, 403);
  EXPECT_EQ(get(dir.path() / "clips" / "missing.mp4").status, 404);
  EXPECT_EQ(serve_scoped_file(app, "relative/path", nullptr).status, 403);
  EXPECT_EQ(serve_scoped_file(app, "%zz", nullptr).status, 400);
  // A folder inside the scope is no file.
  fs::create_directories(dir.path() / "clips" / "sub");
  EXPECT_EQ(get(dir.path() / "clips" / "sub").status, 404);
}

TEST(PageScript, CarriesTheMediaBaseAsAValue) {
  std::string s = page_init_script("http://127.0.0.1:5/tok\"en</script>");
  EXPECT_NE(s.find(R"("http://127.0.0.1:5/tok\"en</script>")"), std::string::npos);
  EXPECT_NE(s.find("__ZENTROVA_DELIVER__"), std::string::npos);
}

}  // namespace
}  // namespace zentrova::shell
