// The export stream: the studio page sends a rendered MP4 in pieces at byte positions of its
// choosing ("studio_export_write": a raw body with the headers "x-export-id" and "x-position"),
// written with positioned writes into "<final>.part" in the clips root; the finish flushes it
// to disk, renames it to "Zentrova_Studio_<stamp>[_n].mp4" (never over an existing file: a
// name taken since the open moves the clip to the next free one) and files it as a library
// clip (sidecar, poster, "recorder://clip-saved"). At most `max_open_exports` are open at once,
// each holding its part file open. Nothing is left half-written: an abort, a failed finish,
// the application's exit and the next open all remove part files that no export owns. A part
// file stays its export's until the finish has renamed it (or removed it after a failure), so
// an open meanwhile never takes it for a leftover. A finish files only what was written: a
// write that failed (and was not written again), or a part file that is not the export's own
// file with every byte written, answers "saveFailed" instead.
//
// Threads: the commands run on tasks of the runtime; one mutex guards the open exports and the
// part files being finished, and is held for a whole write, so writes are serialised with each
// other and with opens and aborts. A finish holds it only to take its export out and to let
// its part file go.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "host/app.h"
#include "host/bridge.h"
#include "library/clip_records.h"

namespace zentrova::studio {

namespace fs = std::filesystem;

inline constexpr const char* kUnknownExport = "unknown export";
inline constexpr const char* kPositionOutOfRange = "position out of range";
inline constexpr const char* kTooManyExports = "tooManyExports";
// Exports open at once; an open beyond them is refused with "tooManyExports".
inline constexpr std::size_t kMaxOpenExports = 8;
// No write may reach beyond this many bytes of an export.
inline constexpr std::uint64_t kMaxExportBytes = 256ull << 30;  // 256 GiB

struct ExportTuning {
  std::uint64_t max_export_bytes = kMaxExportBytes;
  // The local time stamp of an open (default: now).
  std::function<std::string()> stamp;
  std::size_t max_open_exports = kMaxOpenExports;
  // Tests: runs between the steps of a finish ("taken", "flushed", "closed", "filed").
  std::function<void(std::string_view step)> finish_step;
};

// One open export: its part file (open for writing, and which file it is) and the paths. The
// final path is the `name_index`-th name (library::nth_clip_name) of the first choice.
struct ExportHandle {
  ExportHandle() = default;
  ExportHandle(int fd, const struct stat& file, fs::path part, fs::path first_choice, unsigned name_index);
  ExportHandle(ExportHandle&& other) noexcept;
  ExportHandle& operator=(ExportHandle&& other) noexcept;
  ~ExportHandle();
  ExportHandle(const ExportHandle&) = delete;
  ExportHandle& operator=(const ExportHandle&) = delete;

  int fd = -1;
  dev_t device = 0;  // the part file's identity: only that file is ever removed or filed
  ino_t inode = 0;
  fs::path part;
  fs::path first_choice;
  unsigned name_index = 1;
  fs::path final_path;
  // The end of the written bytes: the part file's size when every write went through.
  std::uint64_t written_end = 0;
  // Byte ranges [from, to) of writes that failed and were not written since; while any is
  // left the export cannot be filed. Beyond a few ranges, one range over all of them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unwritten;
};

// The managed state `StudioExports`.
class StudioExports {
 public:
  explicit StudioExports(ExportTuning tuning = {});
  // Removes the part files of exports still open.
  ~StudioExports();
  StudioExports(const StudioExports&) = delete;
  StudioExports& operator=(const StudioExports&) = delete;

  const ExportTuning& tuning() const { return tuning_; }

  std::mutex mu;
  std::map<std::uint32_t, ExportHandle> exports;
  // Part files of exports being finished: out of `exports`, still theirs until filed or removed.
  std::set<fs::path> finishing;
  std::atomic<std::uint32_t> next_id{0};

  // Closes every open export and deletes its part file (the application's exit). Exports being
  // finished belong to their finish.
  void abort_all();

 private:
  ExportTuning tuning_;
};

// The value of a numeric header: visible ASCII, a decimal number without a sign (one leading
// '+' allowed) that fits in 64 bits.
std::optional<std::uint64_t> header_number(const std::string* value);

// "studio_export_open": the new export's id; "tooManyExports" while `max_open_exports` are open
// or being finished.
Result<std::uint32_t> export_open(StudioExports& exports);
// "studio_export_write", checks in order: the id header, its size, the position header, a raw
// body, the position bound, an open export; then one positioned write of the whole body.
Status export_write(StudioExports& exports, const host::InvokeRequest& request);
// "studio_export_abort": never fails.
void export_abort(StudioExports& exports, std::uint32_t id);

struct ExportFinish {
  std::uint32_t id = 0;
  double duration_seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool watermark = false;
  std::optional<std::string> watermark_corner;  // a corner name
};
// The end of the stream: takes the export out, flushes it to disk, closes it, checks that its
// part file is still its own file holding every byte written, and renames it to the clip's name,
// or to the next free one when that was taken meanwhile (never replacing a file). A failed
// write not written again, or a part file cut short or replaced, is "saveFailed"; a failed
// flush, close or rename the system's text. On failure the part file is gone too.
Result<fs::path> close_export(StudioExports& exports, std::uint32_t id);
// Files a closed export as a library clip: sidecar, poster, entry, "recorder://clip-saved".
Result<library::ClipEntry> file_export_clip(const host::App& app, const fs::path& clip, const ExportFinish& finish);
// "studio_export_finish": both of the above; the new clip's entry, after the event went out.
Result<library::ClipEntry> export_finish(const host::App& app, StudioExports& exports, const ExportFinish& finish);

}  // namespace zentrova::studio
