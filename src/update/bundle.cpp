/*
 * Installs an update bundle into an install folder. check_install_folder first confirms that the
 * folder has a marker with the target's identifier and that both it and its parent are writable.
 * unpack_bundle then streams a gzip tar through libarchive into a fresh sibling folder, refusing
 * unsafe or oversized entries, and check_unpacked confirms the marker and the program it unpacked.
 * install_bundle runs these steps in that order and then swaps the folders. Every failure before
 * the swap removes the sibling folder, so only the swap itself changes the install folder.
 */
#include "update/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/json.h"
#include "core/log.h"
#include "update/manifest.h"

namespace zentrova::update {

namespace {

// Each helper tags its message with a kind, so callers can tell a bad bundle, an unusable install
// folder and a file-system failure apart.
UpdateError bundle_error(std::string text) { return update_error(UpdateErrorKind::bundle, std::move(text)); }
UpdateError folder_error(std::string text) { return update_error(UpdateErrorKind::install_folder, std::move(text)); }
UpdateError io_error(std::string text) { return update_error(UpdateErrorKind::io, std::move(text)); }

// These deleters let unique_ptr free the libarchive handles on every early return in
// unpack_bundle.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A name inside the bundle without "." components; nothing for a name that is absolute, holds
// "..", or is empty (the bundle's own top folder gives an empty name and is skipped).
std::optional<std::string> clean_name(std::string_view name, bool& top) {
  // top is cleared first, so callers can read it after any return.
  top = false;
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  // Walks the name one slash-separated part at a time and drops empty and "." parts. For example,
  // "./bin//prog" becomes "bin/prog", and "./" becomes empty, which sets top.
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." part anywhere rejects the whole name, even "a/../b", which would stay inside.
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) top = true;
  return out;
}

// A link target passes only when it is relative and has no ".." component at any position, so
// "lib/x.so" passes while "../x" and "a/../../x" fail.
bool link_stays_inside(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  while (!target.empty()) {
    auto slash = target.find('/');
    if (target.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Returns nothing when the marker file is missing, is not JSON, or is not a JSON object, so
// callers treat all three alike.
std::optional<Json> read_marker(const fs::path& folder) {
  std::ifstream in(folder / kInstallMarker, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = parse_json(ss.str());
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

std::string marker_identifier(const Json& j) {
  auto it = j.find("identifier");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs on the unpacked staging folder before the swap; any failure here leads install_bundle to
// discard that folder.
Failure check_unpacked(const fs::path& folder, const InstallTarget& target) {
  auto marker = read_marker(folder);
  if (!marker) return bundle_error(std::string("the bundle has no valid ") + kInstallMarker);
  if (marker_identifier(*marker) != target.identifier) {
    return bundle_error("the bundle is for another program: " + marker_identifier(*marker));
  }
  // Versions are compared by SemVer precedence, not as text, so a marker saying "v1.2.3" matches a
  // target of "1.2.3". A version that fails to parse on either side fails the check.
  auto it = marker->find("version");
  auto bundle_version = it != marker->end() && it->is_string() ? SemVer::parse(it->get<std::string>()) : std::nullopt;
  auto wanted = SemVer::parse(target.version);
  if (!bundle_version || !wanted || bundle_version->compare(*wanted) != 0) {
    return bundle_error("the bundle does not hold version " + target.version);
  }
  struct stat st {};
  const fs::path program = folder / target.program;
  // lstat does not follow links, so the check fails when the program is a symlink or a folder, or
  // when it lacks the owner execute bit.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return bundle_error("the bundle has no program " + target.program);
  }
  return std::nullopt;
}

// Reads errno as it is now, which is why install_bundle saves this text before discard makes
// further calls.
std::string errno_text() { return std::strerror(errno); }

std::string archive_text(archive* a) {
  const char* t = archive_error_string(a);
  return t ? t : "unknown";
}

}  // namespace

Failure check_install_folder(const InstallTarget& target) {
  const fs::path& dir = target.install_dir;
  // A relative or empty path is refused, so the folder, its parent and the sibling staging folder
  // are all well defined.
  if (dir.empty() || !dir.is_absolute()) return folder_error("the install folder is not known");
  std::error_code ec;
  // symlink_status does not follow a final link, so an install path that is a symlink to a folder
  // is refused.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    return folder_error("the install folder " + dir.string() + " is not a folder");
  }
  auto marker = read_marker(dir);
  if (!marker || marker_identifier(*marker) != target.identifier) {
    return folder_error("the program in " + dir.string() +
                        " was not installed from an update bundle; update it the way it was installed");
  }
  // The parent must be writable as well, because the staging folder is created there and the swap
  // renames entries in it.
  const fs::path parent = dir.parent_path();
  if (::access(dir.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0) {
    return folder_error("the install folder " + dir.string() +
                        " is not writable by this user; update the program the way it was installed");
  }
  return std::nullopt;
}

Failure unpack_bundle(const fs::path& archive_path, const fs::path& folder, const BundleLimits& limits) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return io_error("cannot start unpacking");
  // Only gzip-compressed tar is read; any other format fails at open or at the first header.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // SECURE_SYMLINKS and SECURE_NODOTDOT make the disk writer refuse to write through symlinks or
  // with ".", which backs up the name checks below.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return bundle_error("the bundle cannot be read: " + archive_text(in.get()));
  }
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated; only ARCHIVE_FAILED and ARCHIVE_FATAL, which rank below
    // ARCHIVE_WARN, abort the unpack.
    if (r < ARCHIVE_WARN) {
      return bundle_error(std::string("the bundle is damaged: ") + archive_text(in.get()));
    }
    // Every header counts, including the skipped top folder, and the count is checked before
    // anything of the entry is written.
    if (++entries > limits.max_entries) return bundle_error("the bundle has too many entries");
    const char* raw_name = archive_entry_pathname(entry);
    bool top = false;
    auto name = clean_name(raw_name ? raw_name : "", top);
    if (!name) return bundle_error(std::string("the bundle holds a name outside itself: ") + (raw_name ? raw_name : ""));
    if (top) continue;
    // Any hard-link entry is refused before its type is examined.
    if (archive_entry_hardlink(entry)) return bundle_error("the bundle holds a hard link: " + *name);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !link_stays_inside(to)) return bundle_error("the bundle holds a link outside itself: " + *name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return bundle_error("the bundle holds a special file: " + *name);
    }
    // Sizes are summed from the headers before the data is read, so the unpack stops at the header
    // that crosses the limit. A zero or negative size adds nothing.
    const auto size = archive_entry_size(entry);
    if (size > 0) bytes += static_cast<std::uint64_t>(size);
    if (bytes > limits.max_bytes) return bundle_error("the bundle is larger than allowed");
    // Owner read and write (and search for folders); nobody gains set-id bits or group write.
    mode_t perm = archive_entry_perm(entry) & 0755;
    // For example, a file stored as 04777 becomes 0755, one stored as 0444 becomes 0644, and a
    // folder stored as 0500 becomes 0700.
    perm |= type == AE_IFDIR ? 0700 : 0600;
    archive_entry_set_perm(entry, perm);
    // Entries are owned by the effective user and group, not by the ids recorded in the tar.
    archive_entry_set_uid(entry, ::geteuid());
    archive_entry_set_gid(entry, ::getegid());
    // Rewriting the pathname to folder/name is what places the entry under folder, and it uses the
    // cleaned name, not the raw one.
    const std::string target = (folder / *name).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return io_error("cannot unpack " + *name + ": " + archive_text(out.get()));
    }
    // Only regular files carry data; folders and symlinks are complete after their header.
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t len = 0;
      la_int64_t offset = 0;
      for (;;) {
        // Each block is written at its archive offset, so holes in sparse entries are reproduced.
        r = archive_read_data_block(in.get(), &block, &len, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          return bundle_error(std::string("the bundle is damaged: ") + archive_text(in.get()));
        }
        if (archive_write_data_block(out.get(), block, len, offset) < ARCHIVE_WARN) {
          return io_error("cannot write " + *name + ": " + archive_text(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return io_error("cannot finish " + *name + ": " + archive_text(out.get()));
    }
  }
  // Closing completes work the disk writer may have deferred, such as folder times, so a failure
  // here still fails the unpack.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return io_error(std::string("cannot finish unpacking: ") + archive_text(out.get()));
  }
  return std::nullopt;
}

Failure install_bundle(const fs::path& archive_path, const InstallTarget& target) {
  // Fails before any folder is made when the install folder is not one this updater may replace.
  if (auto f = check_install_folder(target)) return f;
  const fs::path dir = target.install_dir;
  const fs::path parent = dir.parent_path();
  // The staging folder is a hidden sibling in the same parent, so the later renames stay on one
  // file system. For example, /opt/app gives /opt/.app.update-XXXXXX, and mkdtemp fills in the
  // X's.
  std::string pattern = (parent / ("." + dir.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return io_error("cannot make a folder beside " + dir.string() + ": " + errno_text());
  const fs::path staging = pattern;
  // Removes the staging folder and everything unpacked into it, ignoring errors so that the
  // reported failure stays the original one.
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  if (auto f = unpack_bundle(archive_path, staging, target.limits)) {
    discard();
    return f;
  }
  if (auto f = check_unpacked(staging, target)) {
    discard();
    return f;
  }
  struct stat old {};
  // mkdtemp made the staging folder 0700, so it takes the old folder's permission bits here,
  // set-id and sticky included. A failed stat or chmod is ignored.
  if (::stat(dir.c_str(), &old) == 0) (void)::chmod(staging.c_str(), old.st_mode & 07777);

  // RENAME_EXCHANGE swaps the two names in one step, so the install path always names either the
  // old version or the new one.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    // EINVAL and ENOSYS mean the exchange is unavailable here and lead to the fallback; any other
    // error abandons the install.
    if (errno != EINVAL && errno != ENOSYS) {
      // errno is saved before discard, whose file-system calls may change it.
      const std::string why = errno_text();
      discard();
      return io_error("cannot put the new version in place: " + why);
    }
    // The file system cannot exchange: move the old folder aside, then the new one in.
    std::string aside_pattern = (parent / ("." + dir.filename().string() + ".old-XXXXXX")).string();
    // mkdtemp only reserves a unique hidden name; the empty folder is removed next so that the old
    // folder can be renamed to it.
    if (!::mkdtemp(aside_pattern.data())) {
      const std::string why = errno_text();
      discard();
      return io_error("cannot make a folder beside " + dir.string() + ": " + why);
    }
    const fs::path aside = aside_pattern;
    ::rmdir(aside.c_str());
    // From this rename until the next one succeeds, the install path does not exist.
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
      const std::string why = errno_text();
      discard();
      return io_error("cannot move the old version aside: " + why);
    }
    // If this rename fails, the old folder is moved back before the staging folder is removed.
    if (::rename(staging.c_str(), dir.c_str()) != 0) {
      const std::string why = errno_text();
      (void)::rename(aside.c_str(), dir.c_str());
      discard();
      return io_error("cannot put the new version in place: " + why);
    }
    std::error_code ec;
    fs::remove_all(aside, ec);
    // The install has already succeeded at this point, so a leftover old folder is only logged.
    if (ec) log_line("update", "cannot remove the old version in " + aside.string() + ": " + ec.message());
    return std::nullopt;
  }
  // The staging folder now holds the old version.
  std::error_code ec;
  // After an exchange the staging path names the old version, so removing it clears the old files.
  fs::remove_all(staging, ec);
  if (ec) log_line("update", "cannot remove the old version in " + staging.string() + ": " + ec.message());
  return std::nullopt;
}

}  // namespace zentrova::update
