// The game-state listener: a small HTTP/1.1 receiver on 127.0.0.1 that reads one POST per
// connection under tight limits, answers it with an empty reply, parses the body as JSON and
// hands the document to the game's handler on the listener's own thread. Built on the loopback
// kit (platform/connection_loop.h): one thread serves every connection of its port.
//
// Threads: one listener thread per game. `start_gsi_listener` may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/result.h"
#include "gsi/links.h"
#include "host/app.h"
#include "platform/connection_loop.h"
#include "platform/http_head.h"

namespace zentrova::gsi {

using GsiHandler = std::function<void(const host::App& app, const Json& document)>;

inline constexpr std::size_t kGsiHeaderLimit = 8192;
inline constexpr std::size_t kGsiBodyLimit = 65536;
inline constexpr std::size_t kGsiChunk = 4096;
// Deeper JSON than this is dropped like any other unreadable body.
inline constexpr std::size_t kGsiMaxDepth = 128;

inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusMethod = "405 Method Not Allowed";
inline constexpr std::string_view kStatusLength = "411 Length Required";
inline constexpr std::string_view kStatusTooLarge = "413 Content Too Large";
inline constexpr std::string_view kStatusHeaderTooLarge = "431 Request Header Fields Too Large";

// The exact reply bytes for a status text.
std::string gsi_reply(std::string_view status);

// One connection's request, read as its bytes arrive (in reads of at most `kGsiChunk`): the
// head up to its blank line within `kGsiHeaderLimit`, then a "POST" with a valid Content-Length
// of at most `kGsiBodyLimit`, then that many body bytes. Decides the reply; the body is kept
// only when the reply is "200 OK".
class GsiRequestReader {
 public:
  enum class Verdict : std::uint8_t { more, reply, drop };

  Verdict feed(std::string_view bytes);
  // The peer ended its side: a request that is not complete gets no reply.
  Verdict end() { return verdict_ = Verdict::drop; }

  Verdict verdict() const { return verdict_; }
  // Once the verdict is `reply`: its status text, and the body when that is "200 OK".
  std::string_view status() const { return status_; }
  std::optional<std::string> take_body();

 private:
  Verdict decide(std::string_view status);
  platform::HeadBuffer head_{kGsiHeaderLimit};
  std::optional<std::uint64_t> length_;
  std::string body_;
  std::string_view status_;
  Verdict verdict_ = Verdict::more;
};

// The body as one JSON document, or nothing (not JSON, trailing text, nested too deeply).
std::optional<Json> parse_gsi_body(std::string_view body);

// A bound listener and the thread that serves it: many connections at once, each under the
// timing's read time-out and request deadline, at most `timing.max_connections` open (the one
// that has waited longest for its next bytes goes first). Each accepted document reaches the
// handler on the listener's thread, after its reply. Destroying the listener stops and joins
// its thread.
class GsiListener {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) and starts serving. Fails with the system
  // error's text.
  static Result<std::unique_ptr<GsiListener>> start(std::uint16_t port, GsiHandler handler, host::App app,
                                                    ListenerTiming timing);
  ~GsiListener();
  GsiListener(const GsiListener&) = delete;
  GsiListener& operator=(const GsiListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  GsiListener(std::unique_ptr<platform::ConnectionLoop> loop, std::uint16_t port)
      : loop_(std::move(loop)), port_(port) {}
  std::unique_ptr<platform::ConnectionLoop> loop_;
  std::uint16_t port_;
  std::jthread thread_;
};

// Binds the game's port and starts its listener, kept by the application's `GameLinks` until
// shutdown; false (after the line "gsi: port {port} is busy: {error}") when the bind fails.
bool start_gsi_listener(std::uint16_t port, GsiHandler handler, host::App app);

}  // namespace zentrova::gsi
