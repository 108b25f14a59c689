// The loopback kit, part one: listening on 127.0.0.1 and on a private unix socket, accepting,
// waiting for bytes with a wake-up, and sending. Every local server of the application (the
// game-state listeners, the media server, the sign-in listener, the audio feed, the
// single-instance socket) is built on these, `http_head.h` and `connection_loop.h`.
//
// Threads: every function may be called from any thread; a `Waker` may be signalled from any
// thread while another one waits on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace zentrova::platform {

// Sends every byte, retrying on interruption and never raising SIGPIPE; false when the peer is
// gone or the send fails. On a non-blocking socket a full send buffer counts as a failure.
bool send_all(int fd, std::string_view bytes);

// A listening socket and the port it got.
struct LoopbackSocket {
  UniqueFd fd;
  std::uint16_t port = 0;
};

enum class Blocking : std::uint8_t { yes, no };

struct ListenOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  int backlog = 16;
  bool reuse_address = false;  // rebind a port whose last connection is still in TIME_WAIT
  Blocking blocking = Blocking::yes;
};

// Binds 127.0.0.1 and listens (close-on-exec); fails with the system error's text.
Result<LoopbackSocket> listen_loopback(const ListenOptions& options);

// Accepts one waiting connection (close-on-exec); an invalid descriptor when none waits or the
// accept failed (`errno` tells which).
UniqueFd accept_connection(int listen_fd, Blocking blocking);

// Turns O_NONBLOCK on or off; false on failure.
bool set_blocking(int fd, Blocking blocking);

// An event descriptor that wakes a waiting thread: `signal` from any thread; once signalled it
// stays readable (a stop request, not a counter).
class Waker {
 public:
  static Result<Waker> create();
  void signal() const;
  bool signalled() const;
  int fd() const { return fd_.get(); }

 private:
  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

enum class WaitResult : std::uint8_t { ready, timed_out, woken, failed };

// Waits until `fd` has bytes (or its end) to read, the waker fires, or `timeout` passes.
WaitResult wait_readable(int fd, std::chrono::milliseconds timeout, const Waker* waker = nullptr);

// Unix stream sockets for the single-instance hand-over. `listen_local` binds a socket file
// that only this user can open (created under umask 077) and listens; `connect_local` connects.
Result<UniqueFd> listen_local(const std::filesystem::path& path, int backlog);
Result<UniqueFd> connect_local(const std::filesystem::path& path);

// The user id of the process at the other end of a unix socket (SO_PEERCRED), or nothing.
std::optional<uid_t> peer_uid(int fd);

}  // namespace zentrova::platform
