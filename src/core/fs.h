// File helpers shared by the subsystems.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace zentrova {

namespace fs = std::filesystem;

// Reads a whole file.
Result<std::string> read_file(const fs::path& path);
// Reads an open descriptor to its end (the caller keeps and closes it); the error is the
// system's text.
Result<std::string> read_fd(int fd);

// Writes a file whole and durably: the bytes go to a temporary file of its own beside the
// target, named after `tmp_name` (default "<name>.tmp") with a unique token before its last
// extension ("a.json.<16 hex digits>.tmp"), are flushed to disk, and the temporary file is
// renamed over the target. Writers of one target at once never share a temporary. On failure
// the temporary file is removed and the target is untouched.
Status write_file_atomic(const fs::path& path, std::string_view bytes, const std::string& tmp_name = {});

// Creates a new temporary file for writing, named after `name` with a unique token before its
// last extension; never opens, truncates or follows anything already there (O_EXCL|O_NOFOLLOW).
// The descriptor (the caller closes it) and the path.
Result<std::pair<int, fs::path>> create_temporary(const fs::path& name);

// Renames without replacing an existing target (renameat2 with RENAME_NOREPLACE; a hard link
// and an unlink on a file system without the flag); false with errno set (EEXIST when the
// target exists).
bool rename_no_replace(const fs::path& from, const fs::path& to);

// Writes a file in place (no temporary file).
Status write_file(const fs::path& path, std::string_view bytes);

// Creates a folder with its parents; an existing folder is no error.
Status ensure_dir(const fs::path& path);

// What a path names, links followed: nothing (missing, a dangling link, or it cannot be looked
// at), a folder, a regular file, or something else (a device, a pipe, a socket). The one check
// of "is there a folder / a file here" for every caller: a folder to search or list is `folder`,
// a file to read, load or start is `regular`.
enum class PathKind { none, folder, regular, other };
PathKind path_kind(const fs::path& path);
inline bool names_folder(const fs::path& path) { return path_kind(path) == PathKind::folder; }
inline bool names_regular_file(const fs::path& path) { return path_kind(path) == PathKind::regular; }

// A path as text; invalid UTF-8 sequences become U+FFFD.
std::string path_text(const fs::path& path);

// The text of the last system error (errno).
std::string errno_text(int err);

}  // namespace zentrova
