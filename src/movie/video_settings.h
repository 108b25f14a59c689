// The game's configuration files of one Steam account, backed up before a movie and put back
// byte for byte afterwards.
//
// The configuration folder of an account is <Steam>/userdata/<account id>/730/local/cfg; its
// configuration files are the regular files directly inside whose names are UTF-8 and begin
// with "cs2_". Nothing else in the folder (sub-folders, other names, links) is ever touched.
//
// The backup is "cs2-settings-backup.json" in the application's local data folder: a compact
// JSON object {"dir": <the folder>, "files": {<name>: [<byte>, ...], ...}} with the names in
// ascending byte order. It exists only between a backup and the restore that consumes it, so a
// backup found at start-up means a movie did not finish: `restore_settings_at_start` puts the
// files back then.
//
// A restore writes only configuration files inside the configuration folder of an account of
// the current Steam folder, whatever the backup names: a backup naming another folder, or a
// file name that is not a configuration file name, is refused as a whole (nothing written or
// deleted) and removed, like an unreadable one. So is a backup whose folder is reached through a
// link below the Steam folder, and one whose folder no longer exists (the account removed, the
// game reinstalled): it can never apply, and kept it would fail every later movie.
//
// Threads: any thread. There is no lock: each restore reads the backup afresh, and a restore
// that finds it gone succeeds without doing anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace zentrova::host {
class App;
}

namespace zentrova::movie {

namespace fs = std::filesystem;

// The SteamID64 of account id 0.
inline constexpr std::uint64_t kSteamId64Base = 76561197960265728ull;
inline constexpr const char* kSettingsBackupName = "cs2-settings-backup.json";

// The configuration folder of an account under a Steam folder; nothing below the base id. The
// folder need not exist.
std::optional<fs::path> cs2_cfg_dir_in(const fs::path& steam, std::uint64_t steam_id64);
// The same under the Steam folder of this user (gsi/steam.h); nothing without one.
std::optional<fs::path> cs2_cfg_dir(std::uint64_t steam_id64);

// Whether a folder is the configuration folder of some account of the current Steam folder,
// compared by its components (absolute, no "." or ".." parts, the account id in decimal
// without leading zeros).
bool is_game_cfg_dir(const fs::path& dir);

// A configuration folder opened for the snapshot, the raise and the restore. The Steam folder is
// opened as the user's set-up has it (it is often a link itself: ~/.steam/steam); each part
// below it ("userdata", the account, "730", "local", "cfg") is opened from the one above without
// following a link. Every later read, write and deletion goes through the folder's descriptor,
// so a part turned into a link after the check redirects nothing.
struct Cs2CfgFolder {
  enum class State : std::uint8_t {
    opened,   // `fd` is the folder
    missing,  // a part does not exist
    refused,  // a part is a link or no folder, or the path is no configuration folder
    failed,   // any other system error
  };
  State state = State::failed;
  platform::UniqueFd fd;
  std::string error;  // refused and failed: what went wrong, with the path
};
Cs2CfgFolder open_cs2_cfg_dir(const fs::path& dir);

// A file of an opened configuration folder, its link not followed: its bytes; nothing when it
// does not exist; an error when it cannot be read or is no regular file.
Result<std::optional<std::string>> read_cfg_file_at(int dir_fd, const std::string& name);
// Writes a file of an opened configuration folder in place (created or truncated); a link or
// anything but a regular file at its name is refused.
Status write_cfg_file_at(int dir_fd, const std::string& name, std::string_view bytes);

// "cs2-settings-backup.json" in the application's local data folder.
Result<fs::path> settings_backup_path();

// A configuration file name: UTF-8, begins with "cs2_", no separator and no NUL.
bool is_cs2_cfg_name(std::string_view name);
// The file name when the path is a configuration file (a regular file, links not followed,
// with a configuration file name); nothing otherwise.
std::optional<std::string> is_cs2_cfg_file(const fs::path& path);

// The backup's content.
struct Saved {
  fs::path dir;
  std::map<std::string, std::string> files;  // name -> bytes, ascending byte order
};

// Compact JSON, "dir" then "files". Fails when the folder's path is not UTF-8.
Result<std::string> serialize_saved(const Saved& saved);
// Reads a backup: the two members in either order (others ignored), or a two-element array
// ["dir", "files"]; a member missing or given twice, a wrong type, a byte out of 0..255 or
// text that is not JSON reads as nothing.
std::optional<Saved> read_saved(std::string_view text);

// Snapshots every configuration file of the folder (a missing folder gives an empty snapshot)
// into the backup, through "cs2-settings-backup.json.part" and a rename. A folder reached
// through a link below the Steam folder is refused (an error): its files could not be put back.
Status backup_cs2_settings(const fs::path& cfg_dir, const fs::path& backup_path);

// Puts the snapshot back (only files that differ are written), deletes configuration files
// that appeared since, then deletes the backup. A missing backup is success. An unreadable or
// refused backup, or one whose folder no longer exists, is logged (no line for a folder that is
// gone when the snapshot was empty), deleted, and changes nothing else. A write or delete error
// stops the restore and keeps the backup.
Status restore_cs2_settings(const fs::path& backup_path);

// The start-up step: when a backup is left over and the game does not run, restore it; a
// failure is logged. `game_running` defaults to the game's process check (demos/steam_install.h).
void restore_settings_at_start(const host::App& app);
void restore_left_over_settings(const fs::path& backup_path, const std::function<bool()>& game_running);

}  // namespace zentrova::movie
