/*
 * Runs in the helper process: loads the Steam client library from an absolute path, initialises
 * it, and asks the game coordinator for the signed-in user's match list. ask_game_coordinator
 * resolves every needed symbol through Library and ties shutdown to SteamSession. It then runs two
 * polling exchanges, sending a hello until a welcome arrives and then a match-list request until
 * the reply comes, each resent on a timer. Messages pass through gc_send and gc_receive in the
 * little-endian frame built by gc_frame. valve_helper_main writes the list, or an error word, as a
 * HelperResult file for the parent process.
 */
#include "demos/valve_helper.h"

#include <dlfcn.h>

#include <cstdlib>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "demos/steam_install.h"
#include "demos/valve_records.h"
#include "gsi/steam.h"
#include "gsi/text.h"

namespace zentrova::demos {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGcInterfaceVersion = "SteamGameCoordinator001";

// The functions the helper resolves, in the order it resolves them.
struct SteamApi {
  int (*init_flat)(char* error_text) = nullptr;
  void (*shutdown)() = nullptr;
  void (*run_callbacks)() = nullptr;
  std::int32_t (*get_user)() = nullptr;
  std::int32_t (*get_pipe)() = nullptr;
  void* (*client)() = nullptr;
  void* (*generic_interface)(void* client, std::int32_t user, std::int32_t pipe, const char* version) = nullptr;
  void* (*steam_user)() = nullptr;
  bool (*logged_on)(void* user) = nullptr;
  std::uint64_t (*steam_id)(void* user) = nullptr;
};

// The loaded library; unloaded when it ends.
class Library {
 public:
  explicit Library(void* handle) : handle_(handle) {}
  ~Library() {
    if (handle_) ::dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  template <class F>
  bool resolve(const char* name, F& out) {
    // A missing symbol leaves out untouched and makes resolve_all fail, so no pointer is called
    // unless all were found.
    void* sym = ::dlsym(handle_, name);
    if (!sym) return false;
    out = reinterpret_cast<F>(sym);
    return true;
  }

 private:
  void* handle_;
};

// Calls SteamAPI_Shutdown when it ends (only made after a successful initialisation).
class SteamSession {
 public:
  explicit SteamSession(void (*shutdown)()) : shutdown_(shutdown) {}
  ~SteamSession() { shutdown_(); }
  SteamSession(const SteamSession&) = delete;
  SteamSession& operator=(const SteamSession&) = delete;

 private:
  void (*shutdown_)();
};

bool resolve_all(Library& lib, SteamApi& api) {
  // The && chain stops at the first missing name; any miss is reported as steamLibraryMissing.
  return lib.resolve("SteamAPI_InitFlat", api.init_flat) && lib.resolve("SteamAPI_Shutdown", api.shutdown) &&
         lib.resolve("SteamAPI_RunCallbacks", api.run_callbacks) && lib.resolve("SteamAPI_GetHSteamUser", api.get_user) &&
         lib.resolve("SteamAPI_GetHSteamPipe", api.get_pipe) && lib.resolve("SteamClient", api.client) &&
         lib.resolve("SteamAPI_ISteamClient_GetISteamGenericInterface", api.generic_interface) &&
         lib.resolve("SteamAPI_SteamUser_v023", api.steam_user) &&
         lib.resolve("SteamAPI_ISteamUser_BLoggedOn", api.logged_on) &&
         lib.resolve("SteamAPI_ISteamUser_GetSteamID", api.steam_id);
}

std::uint32_t read_u32(std::string_view bytes, std::size_t pos) {
  std::uint32_t v = 0;
  // Little-endian, byte pos lowest; pos + 4 must lie within bytes.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[pos + i])} << (8 * i);
  return v;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

// An unsigned decimal with an optional leading '+', within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Overflow is checked after each digit: "4294967296" fails on its last digit, while "+42"
    // gives 42.
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

struct Exchange {
  std::vector<ValveMatch> matches;
  std::optional<std::string> error;
};

Exchange failed(const char* word) { return Exchange{{}, std::string(word)}; }

// The library's part of the helper: load, resolve, initialise, both exchanges, shut down, unload.
Exchange ask_game_coordinator(const std::string& library_path, const HelperOptions& options) {
  // Only a full path is loaded: a bare name would make the loader search its own folders.
  if (!std::filesystem::path(library_path).is_absolute()) return failed("steamLibraryMissing");
  void* handle = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return failed("steamLibraryMissing");
  // Library is declared before SteamSession, so on every return SteamAPI_Shutdown runs before
  // dlclose unloads the code it lives in.
  Library lib(handle);
  SteamApi api;
  if (!resolve_all(lib, api)) return failed("steamLibraryMissing");

  char error_text[1024] = {};
  if (const int r = api.init_flat(error_text); r != 0) {
    // The last byte is forced to 0 so the logged text ends inside the buffer whatever the library
    // wrote.
    error_text[sizeof error_text - 1] = '\0';
    log_line("valve", "SteamAPI_InitFlat " + std::to_string(r) + ": " + gsi::utf8_lossy(error_text));
    return failed("steamNotRunning");
  }
  // Made only after a successful init, so a failed init never triggers shutdown.
  SteamSession session(api.shutdown);

  void* user = api.steam_user();
  if (!user || !api.logged_on(user)) return failed("steamSignedOut");
  const std::uint64_t steam_id = api.steam_id(user);
  // The account id is the low 32 bits of the 64-bit Steam id; the request carries it, while
  // decoding receives the full id.
  const auto account_id = static_cast<std::uint32_t>(steam_id);

  void* client = api.client();
  if (!client) return failed("steamLibraryMissing");
  auto* gc = static_cast<GcObject*>(api.generic_interface(client, api.get_user(), api.get_pipe(), kGcInterfaceVersion));
  if (!gc) return failed("steamLibraryMissing");

  const HelperTimings& t = options.timings;
  std::string hello;
  put_field1_varint(hello, options.client_version ? options.client_version() : cs2_client_version());
  bool welcomed = false;
  {
    const auto deadline = Clock::now() + t.hello_phase;
    // Backdated past the resend interval so the first pass sends at once.
    auto last_send = Clock::now() - std::chrono::seconds(10) - t.hello_resend;
    for (;;) {
      const auto now = Clock::now();
      // welcomed is tested at the top, so after a welcome arrives the loop still sleeps one poll
      // before leaving.
      if (now >= deadline || welcomed) break;
      if (now - last_send > t.hello_resend) {
        gc_send(gc, kGcHello, hello);
        last_send = now;
      }
      api.run_callbacks();
      for (const auto& m : gc_receive(gc))
        if (m.type == kGcWelcome) welcomed = true;
      std::this_thread::sleep_for(t.poll);
    }
  }
  if (!welcomed) {
    // Without a welcome, a running game is reported as gcBusy, otherwise gcTimeout.
    const bool game = options.game_running ? options.game_running() : cs2_running();
    return failed(game ? "gcBusy" : "gcTimeout");
  }

  std::string request;
  put_field1_varint(request, account_id);
  const auto deadline = Clock::now() + t.request_phase;
  // Backdated the same way, so the request goes out on the first pass.
  auto last_send = Clock::now() - std::chrono::seconds(10) - t.request_resend;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return failed("gcTimeout");
    if (now - last_send > t.request_resend) {
      gc_send(gc, kGcMatchListRequest, request);
      last_send = now;
    }
    api.run_callbacks();
    // Other message types in a drained batch are discarded; the first match-list body found is
    // decoded.
    if (auto body = find_gc_reply(gc_receive(gc))) return Exchange{decode_match_list(*body, steam_id), std::nullopt};
    std::this_thread::sleep_for(t.poll);
  }
}

}  // namespace

HelperMode valve_helper_main(const std::vector<std::string>& args, const HelperOptions& options) {
  if (args.size() < 2 || args[1] != kValveHelperSwitch) return {false, 0};
  if (args.size() < 4) return {true, 2};
  ::setenv("SteamAppId", "730", 1);
  ::setenv("SteamGameId", "730", 1);
  // The environment set just above identifies app 730 to the library when it initialises, so it
  // has to be in place before loading.
  Exchange exchange = ask_game_coordinator(args[2], options);
  HelperResult result;
  if (exchange.error) {
    result.error = std::move(exchange.error);
  } else {
    // urls is filled in match order before the matches are moved, so urls[i] belongs to
    // matches[i], the pairing collect_valve_matches relies on.
    for (const auto& m : exchange.matches) result.urls.push_back(m.url);
    result.matches = std::move(exchange.matches);
  }
  if (!write_file(args[3], result.serialize())) return {true, 1};
  return {true, 0};
}

std::uint32_t client_version_from(const std::vector<std::filesystem::path>& content_dirs) {
  for (const auto& dir : content_dirs) {
    auto text = read_file(dir / "steam.inf");
    // A file that lossy UTF-8 conversion would change is skipped like an unreadable one.
    if (!text || gsi::utf8_lossy(*text) != *text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = gsi::trim_unicode(line);
      constexpr std::string_view kKey = "ClientVersion=";
      if (!line.starts_with(kKey)) continue;
      auto v = parse_u32(gsi::trim_unicode(line.substr(kKey.size())));
      // The first ClientVersion line decides; 0 or text that does not parse gives the default.
      return v && *v != 0 ? *v : kDefaultClientVersion;
    }
    // A readable file without the key ends the search, and later folders are not tried.
    return kDefaultClientVersion;
  }
  return kDefaultClientVersion;
}

std::uint32_t cs2_client_version() {
  return client_version_from(gsi::find_steam_game_dir("Counter-Strike Global Offensive", {"game", "csgo"}));
}

void put_field1_varint(std::string& body, std::uint64_t value) {
  body.push_back(0x08);
  // For example, 300 becomes 08 AC 02: the low seven bits 0x2C with the continuation bit, then 2.
  do {
    auto b = static_cast<std::uint8_t>(value & 0x7fu);
    value >>= 7;
    if (value != 0) b |= 0x80u;
    body.push_back(static_cast<char>(b));
  } while (value != 0);
}

std::string gc_frame(std::uint32_t type, std::string_view body) {
  std::string frame;
  frame.reserve(8 + body.size());
  put_u32(frame, type | kGcProtoFlag);
  // A zero header length, so the body starts directly at byte 8.
  put_u32(frame, 0);
  frame.append(body);
  return frame;
}

void gc_send(GcObject* gc, std::uint32_t type, std::string_view body) {
  // The type carries bit 31 both inside the frame and as send's argument; send's result is ignored
  // because the polling loops resend anyway.
  const std::string frame = gc_frame(type, body);
  (void)gc->functions->send(gc, type | kGcProtoFlag, frame.data(), static_cast<std::uint32_t>(frame.size()));
}

std::vector<GcMessage> gc_receive(GcObject* gc) {
  std::vector<GcMessage> messages;
  std::uint32_t size = 0;
  while (gc->functions->is_message_available(gc, &size)) {
    std::string buffer(size, '\0');
    std::uint32_t type = 0, got = 0;
    if (gc->functions->retrieve(gc, &type, buffer.data(), size, &got) != 0) break;
    // got is capped to the buffer size before slicing.
    const std::size_t n = std::min<std::size_t>(got, size);
    GcMessage m;
    m.type = type & ~kGcProtoFlag;
    if (n >= 8) {
      // Bytes 4 to 7 give the header length to skip: with n 20 and header 2, the body is bytes 10
      // to 19. A message without bytes past its header keeps an empty body but still counts by
      // type, which is all the welcome check uses.
      const std::uint64_t header = read_u32(buffer, 4);
      if (n > 8 + header) m.body = buffer.substr(static_cast<std::size_t>(8 + header), static_cast<std::size_t>(n - 8 - header));
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

std::optional<std::string> find_gc_reply(const std::vector<GcMessage>& messages) {
  for (const auto& m : messages)
    if (m.type == kGcMatchList) return m.body;
  return std::nullopt;
}

}  // namespace zentrova::demos
