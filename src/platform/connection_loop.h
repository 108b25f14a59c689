// The loopback kit, part three: one thread serving many connections of one listening socket
// with poll. Every connection has its own read time-out (the longest wait for its next bytes)
// and its own deadline (the whole request); the listener keeps at most `max_connections` open
// and, when a new one arrives at the cap, drops the connection that has waited longest for its
// next bytes. So a crowd of slow or silent clients cannot keep a prompt client waiting.
//
// What the bytes mean is the protocol's business: a `ConnectionSession` per connection is fed
// every read and answers whether it wants more, answers now (the reply is sent and the
// connection closed) or drops the connection.
//
// Threads: `run` on the owner's thread (the sessions run there too); `stop` from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/sockets.h"

namespace zentrova::platform {

struct Step {
  enum class Kind : std::uint8_t { more, reply, drop };
  Kind kind = Kind::more;
  std::string reply;

  static Step more() { return {}; }
  static Step answer(std::string bytes) { return {Kind::reply, std::move(bytes)}; }
  static Step drop() { return {Kind::drop, {}}; }
};

enum class AfterReply : std::uint8_t { keep_serving, stop };

// Why a connection went away without an answer.
enum class DropReason : std::uint8_t { protocol, peer_closed, read_timeout, deadline, evicted, stopping };

class ConnectionSession {
 public:
  virtual ~ConnectionSession() = default;
  // One read's bytes, in order.
  virtual Step on_bytes(std::string_view bytes) = 0;
  // The peer ended its side before an answer; the default drops the connection.
  virtual Step on_end() { return Step::drop(); }
  // The reply was sent (as far as the peer let us) and the connection is closed.
  virtual AfterReply after_reply() { return AfterReply::keep_serving; }
  // The connection was closed without an answer.
  virtual void on_drop(DropReason) {}
};

struct LoopLimits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds read_timeout{2000};
  std::chrono::milliseconds deadline{10000};
  std::size_t chunk_bytes = 4096;  // each read hands the session at most this much
};

class ConnectionLoop {
 public:
  using SessionFactory = std::function<std::unique_ptr<ConnectionSession>()>;
  enum class End : std::uint8_t { stopped, finished, deadline };

  // Takes a listening socket (made non-blocking here).
  static Result<std::unique_ptr<ConnectionLoop>> create(UniqueFd listen_fd, LoopLimits limits,
                                                        SessionFactory make_session);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until `stop`, until a session's `after_reply` answers stop (finished), or until
  // `until` passes (deadline). Open connections are closed on the way out.
  End run(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // Makes `run` end soon; may come before `run` starts.
  void stop();

 private:
  struct Impl;
  explicit ConnectionLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Ends a connection politely: our side is shut, bytes the peer sent that nobody read are
// drained without waiting (so the close does not reset the connection before the peer reads
// our reply), then the descriptor is closed.
void close_connection(UniqueFd fd);

}  // namespace zentrova::platform
