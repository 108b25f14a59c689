// The Valve helper process: the program started again with "--zentrova-valve-matches LIBRARY
// RESULT" loads the Steam client library (dlopen of the path it is given, nothing else), asks
// the game's game coordinator for the signed-in user's recent matches, writes one
// `HelperResult` to RESULT and exits. Start-up hands it the whole argument list before anything
// else of the application is built.
//
// Exit codes: 0 the result file was written (an error word in it included), 1 it could not be
// serialized or written, 2 the switch without both paths (nothing loaded, no file).
//
// Threads: the helper is single-threaded; it polls the game coordinator in its own loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::demos {

inline constexpr std::string_view kValveHelperSwitch = "--zentrova-valve-matches";
inline constexpr std::uint32_t kDefaultClientVersion = 2000947;

// Game-coordinator message types of the game (app 730).
inline constexpr std::uint32_t kGcHello = 4006;
inline constexpr std::uint32_t kGcWelcome = 4004;
inline constexpr std::uint32_t kGcMatchListRequest = 9141;
inline constexpr std::uint32_t kGcMatchList = 9139;
inline constexpr std::uint32_t kGcProtoFlag = 0x80000000u;

struct HelperTimings {
  std::chrono::milliseconds hello_phase{25000};
  std::chrono::milliseconds request_phase{20000};
  std::chrono::milliseconds hello_resend{3000};    // sent again only after more than this
  std::chrono::milliseconds request_resend{6000};  // likewise
  std::chrono::milliseconds poll{100};
};

struct HelperOptions {
  HelperTimings timings;
  // Whether the game runs, asked when no welcome came (the /proc check by default).
  std::function<bool()> game_running;
  // The hello's client version (`cs2_client_version` by default).
  std::function<std::uint32_t()> client_version;
};

struct HelperMode {
  bool helper = false;
  int exit_code = 0;
};

// Not helper mode with fewer than two arguments or another argument 1; otherwise runs the helper.
HelperMode valve_helper_main(const std::vector<std::string>& args, const HelperOptions& options = {});

// "ClientVersion=" of the game's steam.inf in the first of its content folders that holds a
// readable one; kDefaultClientVersion otherwise (and for 0 or a value that does not parse).
std::uint32_t cs2_client_version();
std::uint32_t client_version_from(const std::vector<std::filesystem::path>& content_dirs);

// Appends field 1 as a varint: 0x08, then the value in 7-bit groups, least significant first.
void put_field1_varint(std::string& body, std::uint64_t value);

// The game-coordinator interface of the client library: an object whose first word points to
// its table of three functions.
struct GcFunctions {
  int (*send)(void* self, std::uint32_t type, const void* data, std::uint32_t size);
  bool (*is_message_available)(void* self, std::uint32_t* size);
  int (*retrieve)(void* self, std::uint32_t* type, void* buffer, std::uint32_t buffer_size, std::uint32_t* size);
};
struct GcObject {
  const GcFunctions* functions;
};

struct GcMessage {
  std::uint32_t type = 0;  // bit 31 cleared
  std::string body;
};

// The frame [type | bit 31][0][body], all little-endian.
std::string gc_frame(std::uint32_t type, std::string_view body);
void gc_send(GcObject* gc, std::uint32_t type, std::string_view body);
// Drains every available message; a failed retrieve ends the draining.
std::vector<GcMessage> gc_receive(GcObject* gc);
// The body of the first match-list message, or nothing.
std::optional<std::string> find_gc_reply(const std::vector<GcMessage>& messages);

}  // namespace zentrova::demos
