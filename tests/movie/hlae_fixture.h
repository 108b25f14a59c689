// A test home with a release server: the loopback HTTPS server answers for the code host and
// its content-delivery host (the HTTP client's connect-to hook points both names at it) and
// serves the stand-in release at the built-in pin's path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "movie/hlae_install.h"
#include "movie/release_archive.h"
#include "net/test_hooks.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace zentrova::testing {

inline const std::string kBuiltInPath =
    std::string(movie::kBuiltInHlaeUrl).substr(std::string("https://github.com").size());

struct ReleaseServer {
  TempHome home;
  std::string zip = make_zip(stand_in_release());
  std::string digest = sha256_hex(zip);
  std::filesystem::path data = home.data() / "com.quillbrook.zentrova";

  ReleaseServer() {
    set_answer([this](const ServedRequest& r) {
      return r.target == kBuiltInPath ? Reply::ok(zip) : Reply::status_only(404);
    });
    HttpsTestServer::Options o;
    o.names = {"github.com", "objects.githubusercontent.com", "elsewhere.example", "127.0.0.1"};
    server = HttpsTestServer::start(o, [this](const ServedRequest& r) {
      std::lock_guard lock(mu);
      return answer(r);
    });
    const std::string port = std::to_string(server->port());
    hooks = std::make_unique<net::ScopedTestHooks>(net::TestHooks{
        server->ca_file(),
        {"github.com:443:127.0.0.1:" + port, "objects.githubusercontent.com:443:127.0.0.1:" + port,
         "elsewhere.example:443:127.0.0.1:" + port}});
    home.set_env("ZENTROVA_FFMPEG", "/opt/ffmpeg/bin/ffmpeg");
  }

  // The answer runs under `mu` (it may read `zip`).
  void set_answer(std::function<Reply(const ServedRequest&)> fn) {
    std::lock_guard lock(mu);
    answer = std::move(fn);
  }
  // Serves another release archive at the built-in path.
  void serve(std::string archive) {
    std::lock_guard lock(mu);
    zip = std::move(archive);
    digest = sha256_hex(zip);
  }
  movie::HlaePin pin() {
    std::lock_guard lock(mu);
    return {std::string(movie::kBuiltInHlaeVersion), std::string(movie::kBuiltInHlaeUrl), digest};
  }
  std::filesystem::path install_dir() const { return data / "hlae" / std::string(movie::kBuiltInHlaeVersion); }

  std::mutex mu;
  std::function<Reply(const ServedRequest&)> answer;
  std::unique_ptr<HttpsTestServer> server;
  std::unique_ptr<net::ScopedTestHooks> hooks;
};

}  // namespace zentrova::testing
