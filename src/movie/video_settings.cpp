#include "movie/video_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/folders.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "demos/steam_install.h"
#include "gsi/steam.h"
#include "platform/child_process.h"

namespace zentrova::movie {

namespace {

constexpr std::string_view kSettingsArea = "demo movie";

bool valid_utf8(std::string_view s) { return path_text(fs::path(std::string(s))) == s; }

bool is_decimal_id(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return error(errno_text(errno));
  }
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error() == errno_text(ENOENT)) return std::optional<std::string>();
    return std::move(bytes).take_error();
  }
  return std::optional<std::string>(std::move(bytes).value());
}

// Writes a configuration file in place without following a link at its name.
Status write_cfg_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return error(path_text(path) + ": " + errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return error(path_text(path) + ": not a regular file");
  }
  Status written = platform::write_all_fd(fd, bytes);
  if (::close(fd) != 0 && written) return error(path_text(path) + ": " + errno_text(errno));
  return written;
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error(path_text(path) + ": " + errno_text(errno));
  return {};
}

}  // namespace

std::optional<fs::path> cs2_cfg_dir_in(const fs::path& steam, std::uint64_t steam_id64) {
  if (steam_id64 < kSteamId64Base) return std::nullopt;
  return steam / "userdata" / std::to_string(steam_id64 - kSteamId64Base) / "730" / "local" / "cfg";
}

std::optional<fs::path> cs2_cfg_dir(std::uint64_t steam_id64) {
  auto steam = gsi::steam_install_path();
  if (!steam) return std::nullopt;
  return cs2_cfg_dir_in(*steam, steam_id64);
}

bool is_game_cfg_dir(const fs::path& dir) {
  auto steam = gsi::steam_install_path();
  if (!steam || !dir.is_absolute()) return false;
  std::vector<std::string> parts;
  for (const auto& p : dir) {
    const std::string s = p.string();
    if (s == "." || s == "..") return false;
    if (!s.empty()) parts.push_back(s);
  }
  std::vector<std::string> base;
  for (const auto& p : steam->lexically_normal()) {
    if (!p.empty()) base.push_back(p.string());
  }
  if (parts.size() != base.size() + 5) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (parts[i] != base[i]) return false;
  }
  const std::size_t k = base.size();
  return parts[k] == "userdata" && is_decimal_id(parts[k + 1]) && parts[k + 2] == "730" && parts[k + 3] == "local" &&
         parts[k + 4] == "cfg";
}

Result<fs::path> settings_backup_path() {
  auto dir = app_local_data_dir();
  if (!dir) return std::move(dir).take_error();
  return *dir / kSettingsBackupName;
}

bool is_cs2_cfg_name(std::string_view name) {
  return name.substr(0, 4) == "cs2_" && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && valid_utf8(name);
}

std::optional<std::string> is_cs2_cfg_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_cs2_cfg_name(name)) return std::nullopt;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return name;
}

Result<std::string> serialize_saved(const Saved& saved) {
  const std::string dir = saved.dir.string();
  if (!valid_utf8(dir)) return error("the configuration folder's path is not UTF-8");
  Json files = Json::object();
  for (const auto& [name, bytes] : saved.files) {
    if (!valid_utf8(name)) return error("a file name is not UTF-8");
    Json list = Json::array();
    for (char c : bytes) list.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
    files[name] = std::move(list);
  }
  Json root = Json::object();
  root["dir"] = dir;
  root["files"] = std::move(files);
  return root.dump();
}

std::optional<Saved> read_saved(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const Json& root = *parsed;
  const Json* dir = nullptr;
  const Json* files = nullptr;
  if (root.is_object()) {
    auto d = root.find("dir");
    auto f = root.find("files");
    if (d == root.end() || f == root.end()) return std::nullopt;
    dir = &*d;
    files = &*f;
  } else if (root.is_array() && root.size() == 2) {
    dir = &root[0];
    files = &root[1];
  } else {
    return std::nullopt;
  }
  if (!dir->is_string() || !files->is_object()) return std::nullopt;
  Saved saved;
  saved.dir = fs::path(dir->get<std::string>());
  for (const auto& [name, value] : files->items()) {
    if (!value.is_array()) return std::nullopt;
    std::string bytes;
    bytes.reserve(value.size());
    for (const auto& b : value) {
      if (!b.is_number_unsigned() && !b.is_number_integer()) return std::nullopt;
      const auto v = b.get<std::int64_t>();
      if (v < 0 || v > 255) return std::nullopt;
      bytes.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    }
    saved.files[name] = std::move(bytes);
  }
  return saved;
}

Status backup_cs2_settings(const fs::path& cfg_dir, const fs::path& backup_path) {
  Saved saved;
  saved.dir = cfg_dir;
  std::error_code ec;
  fs::directory_iterator it(cfg_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return error(path_text(cfg_dir) + ": " + ec.message());
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return error(path_text(cfg_dir) + ": " + ec.message());
      auto name = is_cs2_cfg_file(it->path());
      if (!name) continue;
      auto bytes = read_file(it->path());
      if (!bytes) return error(path_text(it->path()) + ": " + bytes.error());
      saved.files[*name] = std::move(bytes).value();
    }
    if (ec) return error(path_text(cfg_dir) + ": " + ec.message());
  }
  if (auto made = ensure_dir(backup_path.parent_path()); !made) return made;
  auto text = serialize_saved(saved);
  if (!text) return std::move(text).take_error();
  const fs::path part = fs::path(backup_path).replace_extension("json.part");
  return write_file_atomic(backup_path, *text, part.filename().string());
}

Status restore_cs2_settings(const fs::path& backup_path) {
  auto text = read_if_present(backup_path);
  if (!text) return std::move(text).take_error();
  if (!*text) return {};
  auto saved = read_saved(**text);
  if (!saved) {
    log_line(kSettingsArea, "the settings backup is unreadable; removed");
    return remove_file(backup_path);
  }
  bool inside = is_game_cfg_dir(saved->dir);
  for (const auto& entry : saved->files) inside = inside && is_cs2_cfg_name(entry.first);
  if (!inside) {
    log_line(kSettingsArea, "the settings backup names files outside the game's configuration folder; removed");
    return remove_file(backup_path);
  }
  for (const auto& [name, bytes] : saved->files) {
    const fs::path target = saved->dir / name;
    auto current = read_if_present(target);
    if (current && *current && **current == bytes) continue;
    if (auto written = write_cfg_file(target, bytes); !written) return written;
  }
  std::error_code ec;
  for (fs::directory_iterator it(saved->dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = is_cs2_cfg_file(it->path());
    if (!name || saved->files.count(*name) != 0) continue;
    if (auto removed = remove_file(it->path()); !removed) return removed;
  }
  return remove_file(backup_path);
}

void restore_left_over_settings(const fs::path& backup_path, const std::function<bool()>& game_running) {
  struct stat st{};
  if (::stat(backup_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (game_running()) return;
  if (auto restored = restore_cs2_settings(backup_path); !restored) {
    log_line(kSettingsArea, "could not put the CS2 settings back: " + restored.error());
  }
}

void restore_settings_at_start(const host::App&) {
  auto path = settings_backup_path();
  if (!path) return;
  restore_left_over_settings(*path, [] { return demos::cs2_running(); });
}

}  // namespace zentrova::movie
