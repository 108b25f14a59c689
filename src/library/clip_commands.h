// Acting on one clip of the library for the page: reveal it in the file manager, move it with
// its sidecars to the Trash, give it a title, record its cloud id. Paths from the page pass the
// clip guard (or, for the reveal, the clips-root check) and are used in canonical form after.
//
// Threads: any; each call may wait for the disk, the bus or a child process, so the commands
// run on the task runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace zentrova::library {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxTitleChars = 120;

// The clip and, when they exist as files, its poster, details and events sidecars, in that
// order (the order in which they are deleted).
std::vector<fs::path> clip_sidecar_paths(const fs::path& clip);
// The paths that exist as files (not folders), in order.
std::vector<fs::path> keep_existing_paths(const std::vector<fs::path>& paths);

// Trimmed of Unicode white space, cut to 120 characters (scalar values), trimmed again; empty
// or absent gives no title.
std::optional<std::string> normalize_title(const std::optional<std::string>& title);

// How the reveal reaches the desktop (tests record the calls instead).
struct Revealer {
  std::function<Status(const fs::path& item)> show_item;   // select the item in the file manager
  std::function<Status(const fs::path& folder)> open_folder;
  static Revealer desktop();
};

// "recorder_reveal": the clips root without a path; otherwise any file or folder inside the
// clips root (the root included), else "outsideClips".
Status reveal_clip(const std::optional<std::string>& path, const Revealer& revealer = Revealer::desktop());
Status reveal_in_root(const fs::path& root, const std::optional<std::string>& path, const Revealer& revealer);

// "recorder_delete_clip": the clip and its sidecars go to the Trash in one go, on the blocking
// pool; "deleteFailed" when the Trash refuses one (files moved before it stay there).
Status delete_clip(const host::App& app, const std::string& path);
// The same for a guarded, canonical clip path.
Status move_clip_to_trash(const fs::path& clip);

// "recorder_set_clip_title" and "recorder_mark_uploaded": the clip's entry after the change.
Result<Json> set_clip_title(const std::string& path, const std::optional<std::string>& title);
Result<Json> mark_uploaded(const std::string& path, const std::string& clip_id);

}  // namespace zentrova::library
