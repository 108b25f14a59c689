// A stand-in Steam client library for the tests of the Valve helper. It exports the functions
// the helper resolves and answers from a scenario file named by ZENTROVA_FAKE_STEAM, one
// "key=value" a line:
//   init=0 | <code> <text>     SteamAPI_InitFlat's result and error text
//   init=hang                  SteamAPI_InitFlat never returns (a client that does not answer)
//   user=on | off | null       the user interface: signed in, signed out, missing
//   steam_id=<decimal>         the user's SteamID64
//   client=ok | null           the client interface
//   gc=ok | null               the game-coordinator interface
//   welcome=yes | no           whether a hello is answered with a welcome
//   reply=<path>               the match-list body sent for a match-list request (none: silence)
//   noise=yes                  every answer is preceded by a message of another type and one
//                              failed retrieve
//   log=<path>                 every sent message is appended as "send <type> <body hex>", and
//                              the environment's SteamAppId/SteamGameId as "env <a> <b>" at init
// Built twice: once whole, once without SteamAPI_ISteamUser_GetSteamID.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, std::string> g_scenario;

std::string setting(const std::string& key, const std::string& fallback = {}) {
  auto it = g_scenario.find(key);
  return it == g_scenario.end() ? fallback : it->second;
}

void load_scenario() {
  g_scenario.clear();
  const char* path = std::getenv("ZENTROVA_FAKE_STEAM");
  if (!path) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) g_scenario[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

void log_text(const std::string& text) {
  const std::string path = setting("log");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << text << "\n";
}

std::string hex(const void* data, std::uint32_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::uint32_t i = 0; i < size; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A received frame with a header of `header` bytes before the body.
std::string frame(std::uint32_t type, const std::string& body, std::uint32_t header) {
  std::string f;
  put_u32(f, type | 0x80000000u);
  put_u32(f, header);
  f.append(header, 'h');
  f += body;
  return f;
}

struct Queued {
  std::uint32_t type;
  std::string bytes;
};

// The table's functions take the object as the caller's interface declares it (void*): a call
// through a pointer of another function type is undefined.
int gc_send(void*, std::uint32_t, const void*, std::uint32_t);
bool gc_available(void*, std::uint32_t*);
int gc_retrieve(void*, std::uint32_t*, void*, std::uint32_t, std::uint32_t*);

struct Table {
  int (*send)(void*, std::uint32_t, const void*, std::uint32_t);
  bool (*available)(void*, std::uint32_t*);
  int (*retrieve)(void*, std::uint32_t*, void*, std::uint32_t, std::uint32_t*);
};
const Table kTable{gc_send, gc_available, gc_retrieve};

struct FakeGc {
  const Table* table = &kTable;
  std::deque<Queued> inbox;
  int failures_due = 0;
};
FakeGc g_gc;
int g_user = 1, g_client = 2;

void answer(std::uint32_t type, const std::string& body, std::uint32_t header) {
  if (setting("noise") == "yes") {
    g_gc.inbox.push_back({9999, frame(9999, "noise", 0)});
    g_gc.failures_due = 1;
  }
  g_gc.inbox.push_back({type, frame(type, body, header)});
}

int gc_send(void*, std::uint32_t type, const void* data, std::uint32_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The frame: type with bit 31, a zero header length, the body.
  std::uint32_t header = 0;
  if (size >= 8) std::memcpy(&header, bytes + 4, 4);
  const std::uint32_t plain = type & ~0x80000000u;
  log_text("send " + std::to_string(plain) + " " + (size >= 8 ? hex(bytes + 8, size - 8) : std::string("short")) +
           (header != 0 ? " header" : ""));
  if (plain == 4006 && setting("welcome") == "yes") answer(4004, "welcome", 3);
  if (plain == 9141 && !setting("reply").empty()) {
    std::ifstream in(setting("reply"), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    answer(9139, body.str(), 0);
  }
  return 0;
}

bool gc_available(void* object, std::uint32_t* size) {
  auto* gc = static_cast<FakeGc*>(object);
  if (gc->inbox.empty()) return false;
  *size = static_cast<std::uint32_t>(gc->inbox.front().bytes.size());
  return true;
}

int gc_retrieve(void* object, std::uint32_t* type, void* buffer, std::uint32_t buffer_size, std::uint32_t* size) {
  auto* gc = static_cast<FakeGc*>(object);
  if (gc->failures_due > 0) {
    --gc->failures_due;
    return 3;
  }
  const Queued q = gc->inbox.front();
  gc->inbox.pop_front();
  const std::uint32_t n = static_cast<std::uint32_t>(q.bytes.size()) < buffer_size ? static_cast<std::uint32_t>(q.bytes.size()) : buffer_size;
  std::memcpy(buffer, q.bytes.data(), n);
  *type = q.type | 0x80000000u;
  *size = n;
  return 0;
}

}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int SteamAPI_InitFlat(char* error_text) {
  load_scenario();
  g_gc = FakeGc{};
  const char* app = std::getenv("SteamAppId");
  const char* game = std::getenv("SteamGameId");
  log_text(std::string("env ") + (app ? app : "-") + " " + (game ? game : "-"));
  const std::string init = setting("init", "0");
  if (init == "hang") {
    for (;;) ::pause();  // until the helper is killed
  }
  const auto blank = init.find(' ');
  const int code = std::atoi(init.substr(0, blank).c_str());
  if (code != 0 && blank != std::string::npos) {
    std::snprintf(error_text, 1024, "%s", init.substr(blank + 1).c_str());
  }
  return code;
}
FAKE_EXPORT void SteamAPI_Shutdown() { log_text("shutdown"); }
FAKE_EXPORT void SteamAPI_RunCallbacks() {}
FAKE_EXPORT std::int32_t SteamAPI_GetHSteamUser() { return 7; }
FAKE_EXPORT std::int32_t SteamAPI_GetHSteamPipe() { return 9; }
FAKE_EXPORT void* SteamClient() { return setting("client", "ok") == "null" ? nullptr : &g_client; }
FAKE_EXPORT void* SteamAPI_ISteamClient_GetISteamGenericInterface(void* client, std::int32_t user, std::int32_t pipe,
                                                                  const char* version) {
  if (client != &g_client || user != 7 || pipe != 9 || std::strcmp(version, "SteamGameCoordinator001") != 0)
    return nullptr;
  return setting("gc", "ok") == "null" ? nullptr : &g_gc;
}
FAKE_EXPORT void* SteamAPI_SteamUser_v023() { return setting("user", "on") == "null" ? nullptr : &g_user; }
FAKE_EXPORT bool SteamAPI_ISteamUser_BLoggedOn(void* user) { return user == &g_user && setting("user", "on") == "on"; }
#ifndef FAKE_STEAM_WITHOUT_STEAM_ID
FAKE_EXPORT std::uint64_t SteamAPI_ISteamUser_GetSteamID(void*) {
  return std::strtoull(setting("steam_id", "76561197960265729").c_str(), nullptr, 10);
}
#endif
