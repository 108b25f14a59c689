// The loopback media server: WebKitGTK's media player does not play from a custom scheme, so
// clips and studio media reach it over HTTP on 127.0.0.1 with a random port. Every URL carries
// a secret token ("http://127.0.0.1:PORT/<token>/<percent-encoded absolute path>"); the same
// asset-scope check as the asset protocol applies to the canonical path, and byte ranges are
// answered with 206 or 416. A request that names an Origin other than the page's is refused,
// whatever its method; every answer carries the page's CORS headers. The page's security policy
// gets this origin at run time.
//
// Built on the loopback kit: the request head is read within limits (16 KiB, 5 s between
// reads, 10 s in all) and the file is opened through the asset protocol's shared
// `open_scoped_file`.
//
// Threads: one accept thread and a pool of at most 32 connection threads, all owned by the
// server and joined when it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "host/app.h"
#include "host/tasks.h"
#include "platform/sockets.h"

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
  MediaServer(host::App app, platform::LoopbackSocket socket, platform::Waker waker, std::string token);
  void accept_loop();
  void serve(platform::UniqueFd fd);
  host::App app_;
  platform::UniqueFd listen_fd_;
  std::uint16_t port_ = 0;
  std::string token_;
  platform::Waker stop_;
  std::atomic<int> active_{0};
  host::ThreadPool connections_;
  std::jthread thread_;  // last: joined first
};

// Compares two texts in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace zentrova::shell
