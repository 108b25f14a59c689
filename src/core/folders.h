// The application's folders on Linux:
//   clips root      the Videos folder (XDG user dirs, else ~/Videos) joined with "Zentrova"
//   user folders    Downloads, Desktop, ... as user-dirs.dirs sets them, else below HOME
//   local data      $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier
//   configuration   $XDG_CONFIG_HOME (else ~/.config) joined with the application identifier
// Every helper creates its folder, with missing parents, on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace zentrova {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.quillbrook.zentrova";
inline constexpr const char* kProductFolder = "Zentrova";

// The user's Videos, Downloads and Desktop folders (not created), or nothing when no home is
// known.
std::optional<fs::path> videos_dir();
std::optional<fs::path> user_downloads_dir();
std::optional<fs::path> user_desktop_dir();
// A user folder by its key ("MUSIC", "DOCUMENTS", "DOWNLOAD", "PICTURES", "PUBLICSHARE",
// "DESKTOP", "TEMPLATES", "VIDEOS") as $XDG_CONFIG_HOME/user-dirs.dirs sets it, else
// HOME/<fallback> (no file, no usable line, or the folder set to the home folder itself, which
// switches it off); not created.
std::optional<fs::path> user_folder(std::string_view key, std::string_view fallback);
// The folder that a user-dirs.dirs text sets for a key, read as GLib reads it: lines
// XDG_<KEY>_DIR="$HOME/..." or XDG_<KEY>_DIR="/absolute/...", the last usable one winning;
// nothing when no line sets it or it is set to `home` itself.
std::optional<fs::path> user_dirs_value(std::string_view text, std::string_view key, const fs::path& home);
// HOME and the XDG base folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, else their
// places below HOME); not created.
std::optional<fs::path> xdg_home();
std::optional<fs::path> xdg_config_home();
std::optional<fs::path> xdg_data_home();
std::optional<fs::path> xdg_cache_home();

Result<fs::path> clips_root();
// The local data folder (created), and a named folder inside it (created).
Result<fs::path> app_local_data_dir();
Result<fs::path> app_data_subdir(const std::string& name);
// The configuration ("roaming") folder (created).
Result<fs::path> app_config_dir();

// Puts the carried watermark picture into the folder as "watermark.png" unless it is there
// byte for byte already; nothing when it cannot be written (logged under "recorder").
std::optional<fs::path> watermark_png_path(const fs::path& folder);
// The carried picture itself.
std::string_view watermark_png_bytes();

// Copies a file into a folder under a free name ("clip.mp4", "clip 2.mp4", ...). A name that
// already holds the same bytes is taken as the copy made earlier; the copy goes through
// "<stem>.part" and a rename.
Result<fs::path> copy_into_folder(const fs::path& source, const fs::path& folder);

struct ImportedMedia {
  std::string path;
  std::string name;
  std::uint64_t size_bytes = 0;
  Json to_json() const;
};

Result<ImportedMedia> import_one_media_file(const fs::path& source, const fs::path& folder);

}  // namespace zentrova
