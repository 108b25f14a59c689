// The loopback media server: WebKitGTK's media player does not play from a custom scheme, so
// clips and studio media reach it over HTTP on 127.0.0.1 with a random port. Every URL carries
// a secret token ("http://127.0.0.1:PORT/<token>/<percent-encoded absolute path>"); the same
// asset-scope check as the asset protocol applies to the canonical path, and byte ranges are
// answered with 206 or 416. A request that names an Origin other than the page's is refused,
// whatever its method; every answer carries the page's CORS headers. The page's security policy
// gets this origin at run time.
//
// Threads: one accept thread, one short-lived thread per connection (at most 32 at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "host/app.h"

namespace zentrova::shell {

class MediaServer {
 public:
  static Result<std::unique_ptr<MediaServer>> start(host::App app);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;    // "http://127.0.0.1:PORT"
  std::string base_url() const;  // origin + "/" + token
  std::string url_for(const std::string& absolute_path) const;

 private:
  MediaServer() = default;
  void accept_loop();
  void serve(int fd);
  std::optional<host::App> app_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::thread thread_;
};

// Compares two texts in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace zentrova::shell
