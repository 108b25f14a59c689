// The segment ring and clip saving: the ring's segments in recording order, the wait for the
// segment being written, the choice of segments for a clip, the join (stream copy through
// ffmpeg's concat demuxer) and the clip's finishing (poster, details, events sidecar).
//
// Saves never overwrite one another: each clip reserves a free name ("Zentrova_<stamp>.mp4",
// then "_2", "_3", ... within the same second) before it is written, and the join writes to a
// "<name>.part" file that only becomes the clip once ffmpeg has succeeded, so a failed join
// leaves no partial clip behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/app.h"
#include "library/clip_records.h"
#include "library/media_probe.h"
#include "recorder/state.h"

namespace zentrova::recorder {

struct SegmentEntry {
  fs::path path;
  WallTime written;  // last-write time from the listing
};

// The span an automatic clip covers.
struct ClipSpan {
  std::optional<std::string> title;
  WallTime start;
  WallTime end;
};

// Every "*.ts" file of the folder, oldest first by last-write time (stable).
std::vector<SegmentEntry> list_segments(const fs::path& folder);

// Returns once the newest segment at the call has been superseded, or after `limit`.
void wait_for_open_segment(const fs::path& folder, std::chrono::milliseconds limit = std::chrono::milliseconds(2600),
                           std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The entries overlapping the open span (start, end), a segment ending at its write time.
std::vector<fs::path> select_span_segments(const std::vector<SegmentEntry>& entries, WallTime span_start,
                                           std::chrono::seconds segment_length, WallTime span_end);

// "%Y-%m-%d_%H-%M-%S" in local time.
std::string clip_file_stamp();

// Reserves a clip path in `root` for the stem ("Zentrova_<stamp>"): "<stem>.mp4", or
// "<stem>_2.mp4", ... when taken. The reservation is the created "<name>.part" file.
Result<fs::path> reserve_clip_path(const fs::path& root, const std::string& stem);

// Whether the error output of a join that exited 0 still reports a failed write: ffmpeg leaves
// with 0 after "Error writing trailer of ...: No space left on device", so the exit code alone
// cannot tell a full disk from a saved clip.
bool join_output_reports_failure(std::string_view error_output);

// Joins the parts into `output` (a path reserved by `reserve_clip_path`): writes the list file
// "concat.txt" in `folder`, runs the stream copy into "<output>.part", probes the result and
// moves it into place. A join succeeds only when ffmpeg exited 0, reported no failed write and
// the result's duration reads back (from its MP4 index in this process; through ffmpeg's probe
// when that index is not one the reader follows); what was read is the answer. On any failure
// "saveFailed", and neither the clip nor its ".part" file is left behind.
Result<library::MediaInfo> join_segments(const fs::path& folder, const std::vector<fs::path>& parts,
                                         const fs::path& output,
                                         std::chrono::milliseconds timeout = std::chrono::minutes(5),
                                         std::chrono::milliseconds probe_timeout = std::chrono::seconds(20));

struct JoinedClip {
  library::MediaInfo info;  // read back from the joined file
  bool has_poster = false;  // "<clip>.jpg" is there already
};

// `join_segments` with the clip's poster made beside the join, from the first part (the join
// reads the parts for seconds; the poster needs half a second of the first). The poster is kept
// only with the clip: a failed join leaves neither. A poster that could not be made this way
// leaves `has_poster` false, and the clip keeps its save.
Result<JoinedClip> join_clip(const fs::path& folder, const std::vector<fs::path>& parts, const fs::path& output,
                             std::chrono::milliseconds timeout = std::chrono::minutes(5),
                             std::chrono::milliseconds probe_timeout = std::chrono::seconds(20));

// `probed`: what the join already read of the clip (the clip is probed again without it);
// `has_poster`: the poster exists (else it is made from the clip, beside the probe).
Result<library::ClipEntry> finalize_clip(const host::App& app, const Recorder& recorder, const fs::path& clip,
                                         WallTime end, std::uint64_t fallback_seconds, WatermarkState watermark,
                                         const std::optional<std::string>& title,
                                         std::optional<library::MediaInfo> probed = std::nullopt,
                                         bool has_poster = false);

// The last `clip_seconds` of the ring as a clip (no lock, no `saving` flag).
Result<library::ClipEntry> cut_clip(const host::App& app, const Recorder& recorder, std::uint64_t clip_seconds,
                                    WatermarkState watermark, const std::optional<std::string>& title);

// A requested save: the last "clipSeconds", or the span of an automatic clip. Answers
// "notRecording" or "busy" at once; sends "recorder://status" at its start and end and
// "recorder://clip-saved" on success.
Result<library::ClipEntry> save_clip(const host::App& app, const Recorder& recorder,
                                     const std::optional<ClipSpan>& span = std::nullopt);

}  // namespace zentrova::recorder
