#include "studio/export_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/decimal.h"
#include "core/clock.h"
#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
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

// Export part files in the clips root that no export owns are left from an export that was
// never finished (a page that went away, a crash); the caller holds the mutex.
void remove_orphaned_parts(const StudioExports& exports, const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    if (!is_export_part_name(p.filename().string())) continue;
    bool owned = exports.finishing.count(p) > 0;
    for (const auto& [id, handle] : exports.exports) owned = owned || handle.part == p;
    std::error_code ignored;
    if (!owned) fs::remove(p, ignored);
  }
}

// Whether `path` is the export's own part file (not followed when it is a link).
bool is_own_file(const ExportHandle& handle, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_dev == handle.device && st.st_ino == handle.inode;
}

// Closes the export's file and removes its part file, when that is still its own file.
void drop(ExportHandle& handle) {
  if (handle.fd >= 0) ::close(handle.fd);
  handle.fd = -1;
  struct stat st {};
  if (!handle.part.empty() && ::lstat(handle.part.c_str(), &st) == 0 && is_own_file(handle, st)) {
    ::unlink(handle.part.c_str());
  }
}

constexpr std::size_t kMaxUnwrittenRanges = 16;

// A write of [from, to) that went through: whatever failed inside it is written now.
void mark_written(ExportHandle& handle, std::uint64_t from, std::uint64_t to) {
  if (from == to) return;  // an empty write leaves the file as it was
  handle.written_end = std::max(handle.written_end, to);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> left;
  for (auto [a, b] : handle.unwritten) {
    if (b <= from || a >= to) {
      left.emplace_back(a, b);
      continue;
    }
    if (a < from) left.emplace_back(a, from);
    if (b > to) left.emplace_back(to, b);
  }
  handle.unwritten = std::move(left);
}

// A write of [from, to) that failed, whatever part of it reached the file.
void mark_unwritten(ExportHandle& handle, std::uint64_t from, std::uint64_t to) {
  if (from == to) return;
  handle.unwritten.emplace_back(from, to);
  if (handle.unwritten.size() <= kMaxUnwrittenRanges) return;
  std::uint64_t a = from, b = to;
  for (auto [x, y] : handle.unwritten) {
    a = std::min(a, x);
    b = std::max(b, y);
  }
  handle.unwritten.assign(1, {a, b});
}

// A part file in the finish's hands: it stays the export's own (in `finishing`) until the
// finish lets it go, filed or removed.
class Finishing {
 public:
  Finishing(StudioExports& exports, const fs::path& part) : exports_(exports), part_(part) {}
  ~Finishing() {
    std::lock_guard lock(exports_.mu);
    exports_.finishing.erase(part_);
  }
  Finishing(const Finishing&) = delete;
  Finishing& operator=(const Finishing&) = delete;

 private:
  StudioExports& exports_;
  fs::path part_;
};

}  // namespace

ExportHandle::ExportHandle(int f, const struct stat& file, fs::path p, fs::path first, unsigned index)
    : fd(f),
      device(file.st_dev),
      inode(file.st_ino),
      part(std::move(p)),
      first_choice(std::move(first)),
      name_index(index),
      final_path(library::nth_clip_name(first_choice, index)) {}

ExportHandle::ExportHandle(ExportHandle&& o) noexcept
    : fd(std::exchange(o.fd, -1)),
      device(o.device),
      inode(o.inode),
      part(std::move(o.part)),
      first_choice(std::move(o.first_choice)),
      name_index(o.name_index),
      final_path(std::move(o.final_path)),
      written_end(o.written_end),
      unwritten(std::move(o.unwritten)) {}

ExportHandle& ExportHandle::operator=(ExportHandle&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    device = o.device;
    inode = o.inode;
    part = std::move(o.part);
    first_choice = std::move(o.first_choice);
    name_index = o.name_index;
    final_path = std::move(o.final_path);
    written_end = o.written_end;
    unwritten = std::move(o.unwritten);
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
  // Each export holds a descriptor until its finish has closed it: a page that opens without end
  // must not take them all.
  if (exports.exports.size() + exports.finishing.size() >= exports.tuning().max_open_exports) {
    return error(kTooManyExports);
  }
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
    struct stat file {};
    if (::fstat(fd, &file) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(part.c_str());
      return error(errno_text(e));
    }
    const std::uint32_t id = exports.next_id.fetch_add(1);
    auto [it, inserted] = exports.exports.try_emplace(id);
    if (!inserted) drop(it->second);  // the counter wrapped onto an export still open
    it->second = ExportHandle(fd, file, std::move(part), first_choice, n);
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
  ExportHandle& handle = it->second;
  const std::uint64_t end = *position + body->size();
  std::size_t done = 0;
  while (done < body->size()) {
    ssize_t n = ::pwrite(handle.fd, body->data() + done, body->size() - done, static_cast<off_t>(*position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      mark_unwritten(handle, *position, end);
      return error(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  mark_written(handle, *position, end);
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
    exports.finishing.insert(handle.part);
  }
  Finishing finishing(exports, handle.part);
  const auto step = [&](std::string_view name) {
    if (exports.tuning().finish_step) exports.tuning().finish_step(name);
  };
  // A failure leaves nothing behind: the part file goes with the export.
  const auto fail = [&](Error e) -> Result<fs::path> {
    drop(handle);
    return e;
  };
  step("taken");
  if (!handle.unwritten.empty()) {
    log_line("studio", "an export with writes that failed is not filed: " + path_text(handle.final_path));
    return fail(error(ErrorCode::save_failed));
  }
  if (::fsync(handle.fd) != 0) return fail(error(errno_text(errno)));
  step("flushed");
  if (::close(std::exchange(handle.fd, -1)) != 0) return fail(error(errno_text(errno)));
  step("closed");
  // What is filed is the export's own file with every byte written, nothing shorter or else.
  struct stat st {};
  if (::lstat(handle.part.c_str(), &st) != 0) return fail(error(errno_text(errno)));
  if (!is_own_file(handle, st) || static_cast<std::uint64_t>(st.st_size) != handle.written_end) {
    log_line("studio", "the export's file is not what was written (" + std::to_string(st.st_size) + " of " +
                           std::to_string(handle.written_end) + " bytes): " + path_text(handle.part));
    return fail(error(ErrorCode::save_failed));
  }
  // Never over a file that came meanwhile (a downloaded clip of that name, say).
  auto filed = library::file_clip_part(handle.part, handle.first_choice, handle.name_index);
  if (!filed) return fail(std::move(filed).take_error());
  step("filed");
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
  if (!library::store_clip_meta(clip, meta)) {
    // A clip without its details would show neither its size nor its watermark: the finish
    // fails whole and files nothing.
    library::remove_clip_files(clip);
    return error(ErrorCode::save_failed);
  }
  // A finish answered as failed leaves nothing filed: a retry would file the clip twice.
  std::optional<library::ClipEntry> entry;
  try {
    entry = app.tasks().blocking([clip] {
      library::make_poster(clip);
      return library::clip_entry(clip);
    });
  } catch (const std::exception& e) {
    log_line("studio", "the exported clip could not be finished: " + std::string(e.what()));
    library::remove_clip_files(clip);
    return error(e.what());
  }
  if (!entry) {
    log_line("studio", "the exported clip has no entry: " + path_text(clip));
    library::remove_clip_files(clip);
    return error(ErrorCode::save_failed);
  }
  app.emit("recorder://clip-saved", entry->to_json());
  return *entry;
}

Result<library::ClipEntry> export_finish(const host::App& app, StudioExports& exports, const ExportFinish& finish) {
  auto clip = close_export(exports, finish.id);
  if (!clip) return std::move(clip).take_error();
  return file_export_clip(app, *clip, finish);
}

}  // namespace zentrova::studio
