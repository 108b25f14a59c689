// The library's read side: listing the clips of the clips root, posters, clip details for
// files nobody described yet, and the guard that turns a path from the page into a trusted
// path inside the clips root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "library/clip_records.h"

namespace zentrova::library {

// The clips of a folder (files directly in it named "*.mp4"), newest first, at most `limit`.
// Fails with the system error's text when the folder cannot be listed.
Result<std::vector<ClipEntry>> list_clips_in(const fs::path& root, std::size_t limit = 500);
// The same for the clips root ("recorder_clips").
Result<std::vector<ClipEntry>> list_clips();

// Writes "<clip>.jpg": one frame half a second in, 480 pixels wide. A failure leaves no poster
// and logs "recorder: no poster for {}".
void make_poster(const fs::path& clip);
// The same picture (half a second in, 480 wide) of any video, a segment of the ring say, written
// as JPEG to `target` whatever its extension; false, and no file, when none could be made. Logs
// nothing.
bool write_poster(const fs::path& source, const fs::path& target);

// A clip without readable details gets its poster (when missing) and details from a probe. The
// entry, also when the details could not be written (logged; the entry then has none).
std::optional<ClipEntry> ensure_poster(const fs::path& clip);

// The canonical path of a clip inside the clips root with one of the allowed extensions, or
// "clipNotFound" (or the clips root's own error).
Result<fs::path> checked_clip_path(const std::string& path, const std::vector<std::string>& allowed_extensions);
// The same against a given root.
Result<fs::path> checked_clip_path_in(const fs::path& root, const std::string& path,
                                      const std::vector<std::string>& allowed_extensions);

}  // namespace zentrova::library
