// HLAE's installation: the pinned release archive is downloaded over HTTPS, checked against
// its pinned SHA-256 digest, kept, unpacked with libarchive and given an "ffmpeg.ini" that
// points HLAE at the application's ffmpeg.
//
// The install folder of a pin is <local data>/hlae/<version>:
//   hlae.zip        the archive, kept after a successful check (hlae.zip.part while it downloads)
//   app             the unpacked release (app.part while it unpacks), with "HLAE.exe" and
//                   "x64/AfxHookSource2.dll"; app/ffmpeg/ffmpeg.ini is written by us
//   app.sha256      the SHA-256 of every file unpacked, recorded at unpack ("<hex>  <path>"
//                   lines); the launch checks the unpacked files against it every time
// Folders of other versions are left alone. Every step clears what an interrupted earlier step
// left, so an install resumes from the kept archive or from a fresh download.
//
// Unpacking refuses the whole archive (and leaves nothing behind) when an entry's name is
// absolute, holds a ".." part or a control character, or when an entry is anything but a
// folder or a regular file (no links); libarchive's secure flags refuse ".." and extraction
// through a link on the final path as well.
//
// Threads: the movie job's thread; `install_hlae` blocks it, the download included. Only one
// movie job runs at a time, so an install folder has one writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "movie/hlae_errors.h"
#include "movie/hlae_pin.h"
#include "net/http_client.h"

namespace zentrova::movie {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kHlaeMaxArchiveBytes = 64ull * 1024 * 1024;

struct HlaePaths {
  fs::path install_dir;
  fs::path hlae_exe;  // app/HLAE.exe
  fs::path hook_dll;  // app/x64/AfxHookSource2.dll
  std::string sha256;
};

// The install folder's parts.
fs::path hlae_archive_path(const fs::path& install_dir);
fs::path hlae_app_dir(const fs::path& install_dir);
fs::path hlae_manifest_path(const fs::path& install_dir);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read in 64 KiB blocks; nothing
// when it cannot be read.
std::optional<std::string> sha256_file_hex(const fs::path& path);
// Whether the file's digest is the expected one (blanks around it and letter case ignored).
bool verify_hlae_archive(const fs::path& path, std::string_view expected);

// The redirect rule of the download: https to the code host or its content-delivery domain.
bool hlae_redirect_allowed(const net::Url& url);

struct HlaeDownloadOptions {
  std::chrono::milliseconds timeout{300000};
  std::uint64_t max_bytes = kHlaeMaxArchiveBytes;
};

// Streams the archive into `part_path` (created or truncated once the answer is a 2xx within
// the size limit), flushed to disk. Errors: download_failed, cancelled.
HlaeStatus download_hlae(const std::string& url, const fs::path& part_path, const CancelToken& cancel,
                         const HlaeDownloadOptions& options = {});

// Unpacks "hlae.zip" into a fresh "app" and records "app.sha256". Error: failed.
HlaeStatus unpack_hlae(const fs::path& install_dir);

// Every file recorded at unpack still has its recorded digest, and the launcher and the hook
// library are among them.
bool unpacked_release_intact(const fs::path& install_dir);

// Writes app/ffmpeg/ffmpeg.ini naming the ffmpeg path; failures are logged, never returned.
void write_hlae_ffmpeg_ini(const fs::path& app_dir, const std::string& ffmpeg);

// The install of one pin under a local data folder. A pin without a digest is refused with
// digest_missing before anything is touched.
HlaeResult<HlaePaths> install_hlae_into(const fs::path& data_dir, const HlaePin& pin, const CancelToken& cancel,
                                        const HlaeDownloadOptions& options = {});

// The install of the pinned release (the slot's pin, else the built-in one with its digest
// from the settings) under the application's local data folder.
HlaeResult<HlaePaths> install_hlae(const CancelToken& cancel);

}  // namespace zentrova::movie
