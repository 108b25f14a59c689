// The segment ring and clip saving: the ring's segments in recording order, the wait for the
// footage a save asks for, the choice of segments for a clip by what they hold, the join (stream copy through
// ffmpeg's concat demuxer) and the clip's finishing (poster, details, events sidecar).
//
// A capture short of processor time writes its segments late: a segment can close seconds after
// the pictures it holds were grabbed. Saves therefore go by the segments' own time stamps, not by
// their files' write times: a save waits (within a bound) until the finished segments hold the
// moment it was asked for, and a clip's events window ends where its pictures end. A save holds
// the ring's segments from its start (ring.h), and once it has chosen, those it chose, until its
// join is done: neither the ring's pruning nor a new start removes them meanwhile.
//
// Saves never overwrite one another: each clip reserves a free name ("Zentrova_<stamp>.mp4",
// then "_2", "_3", ... within the same second) before it is written, and the join writes to a
// "<name>.part" file that only becomes the clip once ffmpeg has succeeded, so a failed join
// leaves no partial clip behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/app.h"
#include "library/clip_records.h"
#include "library/media_probe.h"
#include "recorder/ring.h"
#include "recorder/state.h"
#include "recorder/ts_times.h"

namespace zentrova::recorder {

// What a segment holds: the grab times of its first and last pictures.
struct SegmentContent {
  WallTime first;
  WallTime last;
  bool operator==(const SegmentContent&) const = default;
};

// A segment chosen for a clip, with what it holds.
struct TimedSegment {
  fs::path path;
  SegmentContent content;
  std::uint64_t number = 0;  // its ring number
};

// The span an automatic clip covers.
struct ClipSpan {
  std::optional<std::string> title;
  WallTime start;
  WallTime end;
};

// What a segment holds by its own time stamps (ts_times.h), the file's write time resolving the
// 33-bit counter. Nothing when the file carries no origin or no picture (yet).
std::optional<SegmentContent> stamped_content(const fs::path& file, WallTime written, TsRead how = TsRead::whole);
std::optional<SegmentContent> stamped_content(const fs::path& file);  // its write time from the file

// What a ring segment holds: its stamped content, or, for a file without stamps, the two
// seconds of the capture's segment time before its write time.
SegmentContent segment_content(const SegmentEntry& entry);

// The ring as a save finds it once the footage has been waited for.
struct Footage {
  std::vector<SegmentEntry> finished;  // closed segments, oldest first
  // The grab time of the newest finished segment's last picture, when there is one.
  std::optional<WallTime> reaches;
  // The finished segments hold every picture up to the instant waited for.
  bool complete = false;
};

// Answers the first segment number of the ffmpeg run that is writing the ring, nothing when no
// ffmpeg writes (SegmentRing::writing_from).
using WritingRun = std::function<std::optional<std::uint64_t>()>;

// Waits until the finished segments hold the footage up to `instant` by their own time stamps:
// the newest finished segment ends at or after it, or the segment being written begins at or
// after it. Ends at `limit` with what there is, and as soon as no ffmpeg writes the ring: a stop
// or a restart under way is waited for until the old ffmpeg has exited, which leaves every
// segment it wrote final.
Footage wait_for_footage(const fs::path& folder, WallTime instant, std::chrono::milliseconds limit,
                         std::chrono::milliseconds poll, const WritingRun& writing_from);

// The last `clip_seconds` of footage up to `instant`: from the finished segments that begin
// before it, the newest and those before it that end within `clip_seconds` of its end (at least
// one), back to a step of the clock (a segment recorded before another whose pictures do not come
// before that one's). Oldest first; empty when no segment begins before `instant`.
std::vector<TimedSegment> select_last_seconds(const std::vector<SegmentEntry>& finished, WallTime instant,
                                              std::uint64_t clip_seconds);

// The finished segments whose pictures overlap the open span (start, end), oldest first.
std::vector<TimedSegment> select_span_segments(const std::vector<SegmentEntry>& finished, WallTime span_start,
                                               WallTime span_end);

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

// The last `clip_seconds` of the current recording's ring up to `instant` as a clip (no `saving`
// flag). While an ffmpeg writes the ring it first waits for that footage
// (`RecorderTuning::footage_wait`).
Result<library::ClipEntry> cut_clip(const host::App& app, const Recorder& recorder, std::uint64_t clip_seconds,
                                    WatermarkState watermark, const std::optional<std::string>& title,
                                    WallTime instant);

// The footage up to `instant` as `wait_for_footage` finds it within the recorder's bound, with one
// log line when it falls short (the capture is behind): `what` names the moment ("the request").
Footage wait_for_recorded(const Recorder& recorder, const fs::path& buffer, WallTime instant, std::string_view what);

// A requested save: the last "clipSeconds" up to `asked` (the instant the hotkey, tray item or
// command arrived), or the span of an automatic clip up to its end. Answers "notRecording" or
// "busy" at once; sends "recorder://status" at its start and end and "recorder://clip-saved" on
// success. A capture being restarted by the watchdog still counts as recording.
Result<library::ClipEntry> save_clip(const host::App& app, const Recorder& recorder,
                                     const std::optional<ClipSpan>& span = std::nullopt,
                                     WallTime asked = std::chrono::system_clock::now());

}  // namespace zentrova::recorder
