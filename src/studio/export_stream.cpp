#include "studio/export_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "core/decimal.h"
#include "core/clock.h"
#include "core/folders.h"
#include "core/fs.h"
#include "library/clip_listing.h"
#include "library/clip_records.h"

namespace zentrova::studio {

namespace {

constexpr std::string_view kExportPrefix = "Zentrova_Studio_";
constexpr std::string_view kPartSuffix = ".mp4.part";

fs::path with_part(const fs::path& p) { return fs::path(p.string() + ".part"); }

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_export_part_name(const std::string& name) {
  return name.size() > kExportPrefix.size() + kPartSuffix.size() && name.rfind(kExportPrefix, 0) == 0 &&
         name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) == 0;
}

// Export part files in the clips root that no open export owns are left from an export that
// was never finished (a page that went away, a crash); the caller holds the mutex.
void remove_orphaned_parts(const StudioExports& exports, const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    if (!is_export_part_name(p.filename().string())) continue;
    bool owned = false;
    for (const auto& [id, handle] : exports.exports) owned = owned || handle.part == p;
    std::error_code ignored;
    if (!owned) fs::remove(p, ignored);
  }
}

void drop(ExportHandle& handle) {
  if (handle.fd >= 0) ::close(handle.fd);
  handle.fd = -1;
  std::error_code ignored;
  if (!handle.part.empty()) fs::remove(handle.part, ignored);
}

}  // namespace

ExportHandle::ExportHandle(int f, fs::path p, fs::path first, unsigned index)
    : fd(f),
      part(std::move(p)),
      first_choice(std::move(first)),
      name_index(index),
      final_path(library::nth_clip_name(first_choice, index)) {}

ExportHandle::ExportHandle(ExportHandle&& o) noexcept
    : fd(std::exchange(o.fd, -1)),
      part(std::move(o.part)),
      first_choice(std::move(o.first_choice)),
      name_index(o.name_index),
      final_path(std::move(o.final_path)) {}

ExportHandle& ExportHandle::operator=(ExportHandle&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    part = std::move(o.part);
    first_choice = std::move(o.first_choice);
    name_index = o.name_index;
    final_path = std::move(o.final_path);
  }
  return *this;
}

ExportHandle::~ExportHandle() {
  if (fd >= 0) ::close(fd);
}

StudioExports::StudioExports(ExportTuning tuning) : tuning_(std::move(tuning)) {
  if (!tuning_.stamp) tuning_.stamp = [] { return local_stamp_now(); };
}

StudioExports::~StudioExports() { abort_all(); }

void StudioExports::abort_all() {
  std::lock_guard lock(mu);
  for (auto& [id, handle] : exports) drop(handle);
  exports.clear();
}

std::optional<std::uint64_t> header_number(const std::string* value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (!((u >= 32 && u < 127) || u == '\t')) return std::nullopt;
  }
  return parse_decimal(*value);
}

Result<std::uint32_t> export_open(StudioExports& exports) {
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  const std::string stamp = exports.tuning().stamp();
  std::lock_guard lock(exports.mu);
  // Each open export holds a descriptor: a page that opens without end must not take them all.
  if (exports.exports.size() >= exports.tuning().max_open_exports) return error(kTooManyExports);
  remove_orphaned_parts(exports, *root);
  const fs::path first_choice = *root / (std::string(kExportPrefix) + stamp + ".mp4");
  for (unsigned n = 1;; ++n) {
    fs::path final_path = library::nth_clip_name(first_choice, n);
    fs::path part = with_part(final_path);
    if (metadata_readable(final_path) || metadata_readable(part)) continue;
    // Never an existing file: two exports can never share a part file.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return error(errno_text(errno));
    }
    const std::uint32_t id = exports.next_id.fetch_add(1);
    auto [it, inserted] = exports.exports.try_emplace(id);
    if (!inserted) drop(it->second);  // the counter wrapped onto an export still open
    it->second = ExportHandle(fd, std::move(part), first_choice, n);
    return id;
  }
}

Status export_write(StudioExports& exports, const host::InvokeRequest& request) {
  auto id = header_number(request.header("x-export-id"));
  if (!id) return error("missing x-export-id");
  if (*id > UINT32_MAX) return error("number too large to fit in target type");
  auto position = header_number(request.header("x-position"));
  if (!position) return error("missing x-position");
  const auto* body = std::get_if<host::Bytes>(&request.body);
  if (!body) return error("expected raw bytes");
  const std::uint64_t limit = exports.tuning().max_export_bytes;
  if (*position > limit || body->size() > limit - *position) return error(kPositionOutOfRange);
  std::lock_guard lock(exports.mu);
  auto it = exports.exports.find(static_cast<std::uint32_t>(*id));
  if (it == exports.exports.end()) return error(kUnknownExport);
  const int fd = it->second.fd;
  std::size_t done = 0;
  while (done < body->size()) {
    ssize_t n = ::pwrite(fd, body->data() + done, body->size() - done, static_cast<off_t>(*position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_text(errno));
    }
    if (n == 0) return error(errno_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void export_abort(StudioExports& exports, std::uint32_t id) {
  std::lock_guard lock(exports.mu);
  auto it = exports.exports.find(id);
  if (it == exports.exports.end()) return;
  drop(it->second);
  exports.exports.erase(it);
}

Result<fs::path> close_export(StudioExports& exports, std::uint32_t id) {
  ExportHandle handle;
  {
    std::lock_guard lock(exports.mu);
    auto it = exports.exports.find(id);
    if (it == exports.exports.end()) return error(kUnknownExport);
    handle = std::move(it->second);
    exports.exports.erase(it);
  }
  // A failed flush or rename leaves nothing behind: the part file goes with the export.
  if (::fsync(handle.fd) != 0) {
    const int e = errno;
    drop(handle);
    return error(errno_text(e));
  }
  ::close(std::exchange(handle.fd, -1));
  // Never over a file that came meanwhile (a downloaded clip of that name, say).
  auto filed = library::file_clip_part(handle.part, handle.first_choice, handle.name_index);
  if (!filed) drop(handle);
  return filed;
}

Result<library::ClipEntry> file_export_clip(const host::App& app, const fs::path& clip, const ExportFinish& finish) {
  library::ClipMeta meta;
  meta.version = 1;
  meta.duration_seconds = finish.duration_seconds;
  meta.width = finish.width;
  meta.height = finish.height;
  meta.watermark = finish.watermark;
  if (finish.watermark) meta.watermark_corner = finish.watermark_corner;
  library::write_clip_meta(clip, meta);
  std::optional<library::ClipEntry> entry;
  try {
    entry = app.tasks().blocking([clip] {
      library::make_poster(clip);
      return library::clip_entry(clip);
    });
  } catch (const std::exception& e) {
    return error(e.what());
  }
  if (!entry) return error("saveFailed");
  app.emit("recorder://clip-saved", entry->to_json());
  return *entry;
}

Result<library::ClipEntry> export_finish(const host::App& app, StudioExports& exports, const ExportFinish& finish) {
  auto clip = close_export(exports, finish.id);
  if (!clip) return std::move(clip).take_error();
  return file_export_clip(app, *clip, finish);
}

}  // namespace zentrova::studio
