// Bringing a cloud clip into the library ("recorder_download_clip"): one GET over https (every
// redirect https too) streamed into a part file of its own beside the target, within a size
// limit; filed only when it is an MP4 clip (a file type box first, and boxes that fill the file
// exactly around an index the library's MP4 reader follows), renamed only then and never over
// an existing file; then the poster and the clip details, with the cloud id and title recorded.
// A clip already in the library under the chosen name is answered without a download only when
// it is the same cloud clip; any failure leaves no part file behind, and a body that is not an
// MP4 clip leaves nothing at all.
//
// Threads: everything runs on the calling thread, which waits for the network, the disk and
// ffmpeg: the command runs on the blocking pool, never on a task worker. Diagnostics under
// "library".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "library/clip_records.h"

namespace zentrova::library {

struct DownloadOptions {
  std::uint64_t max_bytes = 2147483648ULL;  // 2 GiB; exactly this much is accepted
  std::chrono::milliseconds timeout{std::chrono::seconds(1800)};
  // Moves the finished part file to the target without replacing a file there; false with
  // errno set. Empty: renameat2 with RENAME_NOREPLACE (tests make it fail).
  std::function<bool(const fs::path& from, const fs::path& to)> rename;
};

// The local id when it is a safe file stem (1 to 100 bytes of A-Z a-z 0-9 . _ -, not starting
// with "."), else "Zentrova_Cloud_" and the first 64 letters, digits and "-" of the cloud id;
// with ".mp4".
std::string cloud_clip_file_name(const std::string& local_id, const std::string& cloud_id);

// The clip's poster and details, then the cloud id and title in the details; the entry with
// both set, or nothing when no entry can be built.
std::optional<ClipEntry> finish_cloud_download(const fs::path& target, const std::string& cloud_id,
                                               const std::optional<std::string>& title);

// True for a file that may be filed as a clip: a file type box ("ftyp") first, and boxes that
// fill the file exactly around an index that `read_mp4_index` reads.
bool is_mp4_clip(const fs::path& file);

// The command. `root` is the clips root (tests give their own).
Result<Json> download_cloud_clip(const std::string& url, const std::string& local_id, const std::string& clip_id,
                                 const std::optional<std::string>& title, const DownloadOptions& options = {});
Result<Json> download_cloud_clip_into(const fs::path& root, const std::string& url, const std::string& local_id,
                                      const std::string& clip_id, const std::optional<std::string>& title,
                                      const DownloadOptions& options);

}  // namespace zentrova::library
