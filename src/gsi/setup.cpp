/*
 * Sets up game-state integration for CS2 and Dota 2: a token, the game config files and the
 * loopback listener. start_game_watchers spawns one blocking task per enabled game; each task
 * reads or creates the token under the record lock, writes the config text into every matching
 * Steam install, then records the outcome and starts the listener once. gsi_token caches the
 * token, reusing a file of 32 hex digits or writing a fresh random one privately. gsi_status
 * reduces a game's setup state to one status word.
 */
#include "gsi/setup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
#include "gsi/cs2_handler.h"
#include "gsi/dota2_handler.h"
#include "gsi/links.h"
#include "gsi/listener.h"
#include "gsi/steam.h"
#include "gsi/text.h"

namespace zentrova::gsi {

namespace {

// Builds one quoted key line; when value_column > 0 the value's quote starts at that 1-based
// column, with at least one space. Example: indent 4 plus "uri" is 9 wide, so column 17 adds 7
// spaces.
std::string kv_line(int indent, std::string_view key, std::string_view value, int value_column) {
  std::string line(static_cast<std::size_t>(indent), ' ');
  line.push_back('"');
  line.append(key);
  line.push_back('"');
  if (value_column > 0) {
    std::size_t before = static_cast<std::size_t>(value_column - 1);
    line.append(line.size() < before ? before - line.size() : 1, ' ');
    line.push_back('"');
    line.append(value);
    line.push_back('"');
  }
  line.push_back('\n');
  return line;
}

bool is_hex_token(std::string_view t) {
  // The token must be exactly 32 hex digits in either case, the length hex_lower gives for 16
  // bytes.
  if (t.size() != 32) return false;
  for (char c : t) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool fill_random(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    // getrandom may return fewer bytes than asked, so the call loops; an interrupted call retries
    // and any other error fails.
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the token file privately: a temporary file created with mode 0600, flushed and renamed
// over the old one, so a reader never sees a half-written token.
bool write_private_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  // O_NOFOLLOW refuses a symlink at the temporary path, and O_TRUNC clears what an earlier failed
  // attempt left.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // open's mode applies only on creation, so fchmod sets 0600 on a temporary file that already
  // existed.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A short write continues from where it stopped and EINTR retries; a zero return or any other
    // error fails.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  // Any failure removes the temporary file and leaves the old token file untouched.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

struct GameSpec {
  const char* area;
  const char* folder;
  std::vector<std::string> config_dir;
  const char* created_level;  // made inside the config folder when missing (Dota 2)
};

GameSpec spec_of(Game game) {
  if (game == Game::cs2) return {"cs2", "Counter-Strike Global Offensive", {"game", "csgo", "cfg"}, nullptr};
  return {"dota2", "dota 2 beta", {"game", "dota", "cfg"}, "gamestate_integration"};
}

template <class Record>
void run_integration(const host::App& app, Game game, std::uint16_t port, GsiHandler handler) {
  const GameSpec spec = spec_of(game);
  auto record = app.state<Record>();
  if (!record) return;
  std::string token;
  {
    std::lock_guard lock(record->mu);
    // The token is fetched under the record lock; gsi_token takes the token cache lock inside it,
    // which keeps the record-before-token order.
    record->token = gsi_token(app);
    if (!record->token) {
      log_line(spec.area, "no token, auto-clip is off");
      return;
    }
    token = *record->token;
  }

  bool installed = false;
  const std::string text = gsi_config_text(game, port, token);
  // Every Steam install found gets the file, and one success is enough to set installed.
  for (const auto& found : find_steam_game_dir(spec.folder, spec.config_dir)) {
    fs::path dir = found;
    // Dota 2 needs the extra folder made first; if that fails, this install is skipped.
    if (spec.created_level) {
      dir /= spec.created_level;
      fs::path file = dir / kConfigFileName;
      if (!ensure_dir(dir)) {
        log_line(spec.area, "could not write " + path_text(file));
        continue;
      }
    }
    fs::path file = dir / kConfigFileName;
    // Unchanged content is not rewritten on every start.
    if (write_if_changed(file, text)) installed = true;
    else log_line(spec.area, "could not write " + path_text(file));
  }

  bool was_started;
  {
    std::lock_guard lock(record->mu);
    record->install_outcome = installed;
    was_started = record->listener_started;
    // The flag is set before binding and under the lock, so a second concurrent run sees it and
    // returns instead of binding the port twice.
    record->listener_started = true;
  }
  if (was_started) return;
  bool bound = start_gsi_listener(port, std::move(handler), app);
  std::lock_guard lock(record->mu);
  record->port_busy = !bound;
  // On failure the flag is cleared so a later run can try again, and port_busy makes the status
  // read portBusy.
  record->listener_started = bound;
}

template <class Record>
std::string status_of(const host::App& app) {
  auto record = app.state<Record>();
  if (!record) return "notChecked";
  // The clock is read before the record lock is taken.
  MonoTime now = links_of(app)->clock()->mono();
  std::lock_guard lock(record->mu);
  return gsi_status(*record, now);
}

void spawn_watcher(void (*body)(const host::App&), const host::App& app) {
  // The lambda copies app, so the task still has it after the caller returns.
  app.tasks().spawn_blocking([body, app] { body(app); });
}

}  // namespace

std::string gsi_config_text(Game game, std::uint16_t port, std::string_view token) {
  const bool cs2 = game == Game::cs2;
  // Each column leaves one space after the longest key in its list: player_match_stats for CS2,
  // provider and abilities for Dota 2.
  const int data_column = cs2 ? 30 : 21;
  static const std::pair<const char*, const char*> cs2_keys[] = {
      {"provider", "1"},     {"map", "1"},          {"round", "1"}, {"player_id", "1"}, {"player_state", "1"},
      {"player_weapons", "1"}, {"player_match_stats", "1"}};
  static const std::pair<const char*, const char*> dota_keys[] = {
      {"provider", "1"}, {"map", "1"}, {"player", "1"}, {"hero", "1"}, {"abilities", "0"}, {"items", "0"},
      {"events", "1"}};
  std::string out;
  out += kv_line(0, "Zentrova", "", 0);
  out += "{\n";
  out += kv_line(4, "uri", "http://127.0.0.1:" + std::to_string(port) + "/", 17);
  out += kv_line(4, "timeout", "5.0", 17);
  // Dota 2 asks for a 0.1 s buffer and CS2 for none.
  out += kv_line(4, "buffer", cs2 ? "0.0" : "0.1", 17);
  out += kv_line(4, "throttle", "0.1", 17);
  out += kv_line(4, "heartbeat", "30.0", 17);
  out += kv_line(4, "auth", "", 0);
  out += "    {\n";
  out += kv_line(8, "token", token, 17);
  out += "    }\n";
  out += kv_line(4, "data", "", 0);
  out += "    {\n";
  // Both tables have the same element type, so a span can pick either without copying.
  for (const auto& [k, v] : cs2 ? std::span(cs2_keys) : std::span(dota_keys)) out += kv_line(8, k, v, data_column);
  out += "    }\n";
  out += "}\n";
  return out;
}

std::optional<std::string> gsi_token(const host::App& app) {
  auto& cache = links_of(app)->token_cache();
  std::lock_guard lock(cache.mu);
  // A cached token wins, so the file is read only until a token has been cached.
  if (cache.token) return cache.token;
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  const fs::path file = *dir / kTokenFileName;
  if (auto text = read_file(file)) {
    // Contents that are not valid UTF-8 become empty and fail the hex check, as does anything
    // other than 32 hex digits after trimming; a new token then replaces them.
    std::string_view t = trim_unicode(utf8_lossy(*text) == *text ? std::string_view(*text) : std::string_view());
    if (is_hex_token(t)) {
      cache.token = std::string(t);
      return cache.token;
    }
  }
  unsigned char raw[16];
  if (!fill_random(raw, sizeof raw)) return std::nullopt;
  // 16 random bytes give 32 lowercase hex digits, which pass is_hex_token on the next read.
  std::string token = hex_lower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  if (!ensure_dir(*dir)) return std::nullopt;
  // If the write fails nothing is cached, so the next call tries again.
  if (!write_private_file(file, token)) return std::nullopt;
  cache.token = token;
  return cache.token;
}

bool write_if_changed(const fs::path& path, std::string_view text) {
  // Identical contents count as success without a write.
  if (auto old = read_file(path); old && *old == text) return true;
  return write_file(path, text).ok();
}

void run_cs2_integration(const host::App& app) {
  run_integration<Cs2>(app, Game::cs2, links_of(app)->cs2_port(), handle_cs2_state);
}

void run_dota2_integration(const host::App& app) {
  run_integration<Dota2>(app, Game::dota2, links_of(app)->dota2_port(), handle_dota2_state);
}

void start_game_watchers(const host::App& app, WatcherSwitches switches) {
  if (switches.auto_clip) spawn_watcher(run_cs2_integration, app);
  if (switches.auto_clip_dota) spawn_watcher(run_dota2_integration, app);
}

std::string gsi_status(const SetupState& state, MonoTime now) {
  if (state.last_payload_at) {
    auto elapsed = now > *state.last_payload_at ? now - *state.last_payload_at : MonoTime::duration::zero();
    // A payload within the last 64 s reads as connected, ahead of every setup state; 64.9 s
    // truncates to 64 and still counts.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() <= 64) return "connected";
  }
  // No install attempt yet gives notChecked, no file written gives notFound, then a failed bind
  // gives portBusy; otherwise the status is waiting for the first payload.
  if (!state.install_outcome) return "notChecked";
  if (!*state.install_outcome) return "notFound";
  if (state.port_busy) return "portBusy";
  return "waiting";
}

std::string cs2_status(const host::App& app) { return status_of<Cs2>(app); }
std::string dota2_status(const host::App& app) { return status_of<Dota2>(app); }

}  // namespace zentrova::gsi
