/*
 * Finds, opens, backs up and restores the game's configuration folder for the demo movie.
 * cfg_dir_parts accepts only a folder exactly at steam/userdata/<account>/730/local/cfg, and
 * open_cs2_cfg_dir then opens it one component at a time with O_NOFOLLOW, so that every later read
 * and write goes through one descriptor. backup_cs2_settings saves each regular "cs2_" file of
 * that folder into a Saved, stored as JSON with every byte as a number and written atomically.
 * restore_cs2_settings writes back the files that differ, deletes "cs2_" files the snapshot did
 * not have, and removes the backup last; restore_settings_at_start runs it for a leftover backup
 * when the game is not running.
 */
#include "movie/video_settings.h"

#include <dirent.h>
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

// A string counts as UTF-8 when path_text gives back exactly the same bytes.
bool valid_utf8(std::string_view s) { return path_text(fs::path(std::string(s))) == s; }

bool is_decimal_id(const std::string& s) {
  // One to twenty digits with no leading zero ("0" alone is allowed); twenty digits is the length
  // of the largest 64-bit value, though the value itself is not checked.
  if (s.empty() || s.size() > 20) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The parts of a configuration folder below the current Steam folder ("userdata", the account,
// "730", "local", "cfg"), and the Steam folder; nothing when the folder is no configuration
// folder of it.
struct CfgDirParts {
  fs::path steam;
  std::vector<std::string> below;
};

// Matching is by components, not by text. "." or ".." anywhere refuses the path rather than being
// normalized, so it cannot step out of the folder and back in, and empty components from a
// trailing slash are dropped. Example: with Steam at /s, "/s/userdata/42/730/local/cfg" has seven
// components ("/", "s" and five more) against two, so below is {userdata, 42, 730, local, cfg}.
std::optional<CfgDirParts> cfg_dir_parts(const fs::path& dir) {
  auto steam = gsi::steam_install_path();
  if (!steam || !dir.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& p : dir) {
    const std::string s = p.string();
    if (s == "." || s == "..") return std::nullopt;
    if (!s.empty()) parts.push_back(s);
  }
  const fs::path base = steam->lexically_normal();
  std::vector<std::string> base_parts;
  for (const auto& p : base) {
    if (!p.empty()) base_parts.push_back(p.string());
  }
  if (parts.size() != base_parts.size() + 5) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (parts[i] != base_parts[i]) return std::nullopt;
  }
  const std::size_t k = base_parts.size();
  if (parts[k] != "userdata" || !is_decimal_id(parts[k + 1]) || parts[k + 2] != "730" || parts[k + 3] != "local" ||
      parts[k + 4] != "cfg") {
    return std::nullopt;
  }
  return CfgDirParts{base, std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(k), parts.end())};
}

// The names of an opened folder's entries; an error when it cannot be listed.
Result<std::vector<std::string>> entry_names(int dir_fd) {
  // The listing owns a descriptor of its own, on the same open folder.
  const int listed = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return error(errno_text(errno));
  // On success fdopendir owns `listed`, so only the failure path closes it; the duplicate shares
  // its read position with dir_fd, which is why the listing is rewound to start from the first
  // entry.
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    const int err = errno;
    ::close(listed);
    return error(errno_text(err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only a nonzero errno, cleared before
  // each call, tells the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return error(errno_text(err));
  return names;
}

// Whether the entry is a configuration file: its name, and a regular file (a link is not followed).
bool is_cfg_entry(int dir_fd, const std::string& name) {
  struct stat st{};
  // The name test runs first, so fstatat is called only for "cs2_" names.
  return is_cs2_cfg_name(name) && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Status remove_file(const fs::path& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error(path_text(path) + ": " + errno_text(errno));
  return {};
}

}  // namespace

std::optional<fs::path> cs2_cfg_dir_in(const fs::path& steam, std::uint64_t steam_id64) {
  // Subtracting the base gives the account number used as the userdata folder name; e.g. base + 42
  // gives "userdata/42/730/local/cfg", and ids below the base have no folder.
  if (steam_id64 < kSteamId64Base) return std::nullopt;
  return steam / "userdata" / std::to_string(steam_id64 - kSteamId64Base) / "730" / "local" / "cfg";
}

std::optional<fs::path> cs2_cfg_dir(std::uint64_t steam_id64) {
  auto steam = gsi::steam_install_path();
  if (!steam) return std::nullopt;
  return cs2_cfg_dir_in(*steam, steam_id64);
}

bool is_game_cfg_dir(const fs::path& dir) { return cfg_dir_parts(dir).has_value(); }

// The Steam folder itself is opened with links followed, and each of the five parts below it is
// opened relative to the previous descriptor with O_NOFOLLOW. ENOENT gives missing, ELOOP or
// ENOTDIR (a link or a non-folder) gives refused, any other error gives failed, and the descriptor
// is dropped on every failure.
Cs2CfgFolder open_cs2_cfg_dir(const fs::path& dir) {
  Cs2CfgFolder out;
  const auto parts = cfg_dir_parts(dir);
  if (!parts) {
    out.state = Cs2CfgFolder::State::refused;
    out.error = path_text(dir) + ": not a configuration folder of the Steam folder";
    return out;
  }
  const auto fail = [&](int err, const fs::path& where) {
    if (err == ENOENT) {
      out.state = Cs2CfgFolder::State::missing;
    } else if (err == ELOOP || err == ENOTDIR) {
      out.state = Cs2CfgFolder::State::refused;
      out.error = path_text(where) + ": a link or no folder";
    } else {
      out.state = Cs2CfgFolder::State::failed;
      out.error = path_text(where) + ": " + errno_text(err);
    }
    out.fd.reset();
    return std::move(out);
  };
  out.fd.reset(::open(parts->steam.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) return fail(errno, parts->steam);
  fs::path at = parts->steam;
  for (const std::string& part : parts->below) {
    at /= part;
    platform::UniqueFd next(::openat(out.fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno, at);
    // Assigning closes the previous folder, so only the deepest descriptor is kept.
    out.fd = std::move(next);
  }
  out.state = Cs2CfgFolder::State::opened;
  return out;
}

// A missing file is success with an empty optional, kept apart from errors; the fstat after
// opening refuses anything that is not a regular file.
Result<std::optional<std::string>> read_cfg_file_at(int dir_fd, const std::string& name) {
  // Non-blocking, so that a pipe planted under the name cannot hold the open.
  platform::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return error(name + ": " + errno_text(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return error(name + ": not a regular file");
  auto bytes = read_fd(fd.get());
  if (!bytes) return error(name + ": " + bytes.error());
  return std::optional<std::string>(std::move(bytes).value());
}

// Truncates and writes in place, not atomically; a link under the name is refused, and a missing
// file is created with mode 0644. A close error is reported only when the write itself succeeded,
// so the write's own error wins.
Status write_cfg_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
  platform::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return error(name + ": " + errno_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return error(name + ": not a regular file");
  Status written = platform::write_all_fd(fd.get(), bytes);
  if (::close(fd.release()) != 0 && written) return error(name + ": " + errno_text(errno));
  return written;
}

Result<fs::path> settings_backup_path() {
  auto dir = app_local_data_dir();
  if (!dir) return std::move(dir).take_error();
  return *dir / kSettingsBackupName;
}

bool is_cs2_cfg_name(std::string_view name) {
  // Besides the "cs2_" prefix, a name with '/' or NUL is refused, so it stays a single entry of
  // the opened folder.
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

// Bytes become numbers 0..255, so any file content, even content that is not UTF-8, survives JSON;
// the folder path and the names become JSON strings, so they must be UTF-8.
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

// Accepts either {"dir": ..., "files": ...} or a two-element array [dir, files]. A single
// non-integer byte, or a byte outside 0..255, rejects the whole backup.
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

// A missing folder gives a snapshot with no files; if the folder exists by restore time, restoring
// that snapshot deletes every "cs2_" file in it.
Status backup_cs2_settings(const fs::path& cfg_dir, const fs::path& backup_path) {
  Saved saved;
  saved.dir = cfg_dir;
  Cs2CfgFolder folder = open_cs2_cfg_dir(cfg_dir);
  if (folder.state == Cs2CfgFolder::State::refused || folder.state == Cs2CfgFolder::State::failed) {
    return error(folder.error);
  }
  if (folder.state == Cs2CfgFolder::State::opened) {
    auto names = entry_names(folder.fd.get());
    if (!names) return error(path_text(cfg_dir) + ": " + names.error());
    for (const std::string& name : *names) {
      if (!is_cfg_entry(folder.fd.get(), name)) continue;
      auto bytes = read_cfg_file_at(folder.fd.get(), name);
      if (!bytes) return error(path_text(cfg_dir) + "/" + bytes.error());
      // A file that vanished between the listing and the read is skipped.
      if (*bytes) saved.files[name] = std::move(**bytes);
    }
  }
  if (auto made = ensure_dir(backup_path.parent_path()); !made) return made;
  auto text = serialize_saved(saved);
  if (!text) return std::move(text).take_error();
  // The temporary file takes the backup's name with its extension replaced by "json.part", in the
  // same folder.
  const fs::path part = fs::path(backup_path).replace_extension("json.part");
  return write_file_atomic(backup_path, *text, part.filename().string());
}

// The backup is removed only after every write and deletion has succeeded, so a failure partway
// through leaves it in place for the next attempt; backups that are unreadable or that point
// outside the game's folder are removed without being applied.
Status restore_cs2_settings(const fs::path& backup_path) {
  auto text = read_file(backup_path);
  if (!text) {
    struct stat st{};
    // Only a backup that is truly absent (lstat gives ENOENT) is success; any other read failure
    // is an error and the backup stays.
    if (::lstat(backup_path.c_str(), &st) != 0 && errno == ENOENT) return {};
    return std::move(text).take_error();
  }
  auto saved = read_saved(*text);
  if (!saved) {
    log_line(kSettingsArea, "the settings backup is unreadable; removed");
    return remove_file(backup_path);
  }
  // Checked before anything is opened: the folder must have the configuration folder's shape and
  // every saved name must be a "cs2_" name.
  bool inside = is_game_cfg_dir(saved->dir);
  for (const auto& entry : saved->files) inside = inside && is_cs2_cfg_name(entry.first);
  if (!inside) {
    log_line(kSettingsArea, "the settings backup names files outside the game's configuration folder; removed");
    return remove_file(backup_path);
  }
  Cs2CfgFolder folder = open_cs2_cfg_dir(saved->dir);
  switch (folder.state) {
    case Cs2CfgFolder::State::opened:
      break;
    case Cs2CfgFolder::State::missing:
      // Nothing can go back into a folder that is gone (an empty snapshot had nothing to put
      // back); the backup goes, and says so like every other one removed unapplied.
      log_line(kSettingsArea, saved->files.empty() ? "the settings backup's folder does not exist (it saved no files); removed"
                                                   : "the settings backup's folder no longer exists; removed");
      return remove_file(backup_path);
    case Cs2CfgFolder::State::refused:
      log_line(kSettingsArea, "the settings backup's folder is reached through a link; removed");
      return remove_file(backup_path);
    case Cs2CfgFolder::State::failed:
      return error(folder.error);
  }
  const int dir_fd = folder.fd.get();
  for (const auto& [name, bytes] : saved->files) {
    auto current = read_cfg_file_at(dir_fd, name);
    // A current file that cannot be read counts as different and is written over.
    if (current && *current && **current == bytes) continue;
    if (auto written = write_cfg_file_at(dir_fd, name, bytes); !written) {
      return error(path_text(saved->dir) + "/" + written.error());
    }
  }
  // A folder that cannot be listed has nothing to delete.
  if (auto names = entry_names(dir_fd)) {
    for (const std::string& name : *names) {
      if (saved->files.count(name) != 0 || !is_cfg_entry(dir_fd, name)) continue;
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return error(path_text(saved->dir / name) + ": " + errno_text(errno));
      }
    }
  }
  return remove_file(backup_path);
}

void restore_left_over_settings(const fs::path& backup_path, const std::function<bool()>& game_running) {
  struct stat st{};
  // stat follows links, and only a regular file counts as a leftover backup; without one the game
  // is not even checked.
  if (::stat(backup_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (game_running()) return;
  if (auto restored = restore_cs2_settings(backup_path); !restored) {
    log_line(kSettingsArea, "could not put the CS2 settings back: " + restored.error());
  }
}

// Without an app data folder there is no backup path, so nothing is restored.
void restore_settings_at_start(const host::App&) {
  auto path = settings_backup_path();
  if (!path) return;
  restore_left_over_settings(*path, [] { return demos::cs2_running(); });
}

}  // namespace zentrova::movie
