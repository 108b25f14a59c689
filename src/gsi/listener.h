// The game-state listener: a small HTTP/1.1 receiver on 127.0.0.1 that reads one POST per
// connection under tight limits, answers it with an empty reply, parses the body as JSON and
// hands the document to the game's handler on the listener's own thread.
//
// Threads: one listener thread per game. `start_gsi_listener` may be called from any thread.
#pragma once

#include <atomic>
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

// Writes the reply; a failure is ignored.
void answer_gsi_request(int fd, std::string_view status);

// Reads one request from the connection, answers it and closes the connection in every case;
// the body only when the answer was "200 OK".
std::optional<std::string> read_gsi_request(int fd, ListenerTiming timing);

// The body as one JSON document, or nothing (not JSON, trailing text, nested too deeply).
std::optional<Json> parse_gsi_body(std::string_view body);

// A bound listener and its thread. Destroying it stops the thread (tests and benchmarks);
// `detach` leaves it running for the life of the process.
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
  void detach();

 private:
  struct Shared;
  GsiListener(std::shared_ptr<Shared> shared, std::uint16_t port);
  static void serve(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
  std::thread thread_;
};

// Binds the game's port and starts its listener for the life of the process; false (after the
// line "gsi: port {port} is busy: {error}") when the bind fails.
bool start_gsi_listener(std::uint16_t port, GsiHandler handler, host::App app);

}  // namespace zentrova::gsi
