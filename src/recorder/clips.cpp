#include "recorder/clips.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
#include "library/clip_listing.h"
#include "library/media_probe.h"
#include "library/mp4_index.h"
#include "platform/child_process.h"
#include "recorder/capture.h"
#include "recorder/status.h"

namespace zentrova::recorder {

namespace {

WallTime to_wall(const struct timespec& ts) {
  using namespace std::chrono;
  return WallTime(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// a - d, or the epoch when that leaves the clock's range.
WallTime minus_or_epoch(WallTime a, std::chrono::system_clock::duration d) {
  if (a.time_since_epoch() < d) return WallTime{};
  return a - d;
}

// One join at a time per folder of parts: the joins of one folder share its list file
// "concat.txt". Joins of different folders (a clip from the ring beside a long session's join)
// run side by side. A folder's lock lives while some join holds or waits for it.
struct FolderLock {
  std::shared_ptr<std::mutex> mu;  // kept alive by every join holding or waiting for it
  std::unique_lock<std::mutex> held;
};

class FolderLocks {
 public:
  FolderLock lock(const fs::path& folder) {
    std::shared_ptr<std::mutex> mu;
    {
      std::lock_guard guard(mu_);
      std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
      std::error_code ec;
      fs::path key = fs::weakly_canonical(folder, ec);
      if (ec) key = folder.lexically_normal();
      auto& slot = locks_[key.string()];
      mu = slot.lock();
      if (!mu) {
        mu = std::make_shared<std::mutex>();
        slot = mu;
      }
    }
    std::unique_lock held(*mu);
    return {std::move(mu), std::move(held)};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

FolderLocks& join_locks() {
  static FolderLocks locks;
  return locks;
}

std::string trim(std::string s) {
  auto ws = [](unsigned char c) { return std::isspace(c); };
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

std::optional<SegmentContent> stamped_content(const fs::path& file, WallTime written, TsRead how) {
  using namespace std::chrono;
  TsTimes t = read_ts_times(file, how);
  if (!t.origin_us || !t.first_pts) return std::nullopt;
  const WallTime origin{duration_cast<system_clock::duration>(microseconds(*t.origin_us))};
  // The counter runs in 33 bits from the origin (plus the muxer's offset) and wraps after about
  // 26.5 hours: take the count of wraps that puts the first picture nearest to the write time.
  const std::int64_t wrap = static_cast<std::int64_t>(kPtsWrap);
  const std::int64_t expected =
      duration_cast<PtsTicks>(written - origin).count() + static_cast<std::int64_t>(kTsMuxOffsetTicks);
  std::int64_t first = static_cast<std::int64_t>(*t.first_pts);
  if (expected > first) first += (expected - first + wrap / 2) / wrap * wrap;
  const std::int64_t since_origin = first - static_cast<std::int64_t>(kTsMuxOffsetTicks);
  auto ticks = [](std::int64_t n) { return duration_cast<system_clock::duration>(PtsTicks(n)); };
  SegmentContent c;
  c.first = origin + ticks(since_origin);
  c.last = c.first + ticks(static_cast<std::int64_t>(t.last_offset_ticks.value_or(0)));
  return c;
}

std::optional<SegmentContent> stamped_content(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return stamped_content(file, to_wall(st.st_mtim));
}

SegmentContent segment_content(const SegmentEntry& entry) {
  if (auto c = stamped_content(entry.path, entry.written)) return *c;
  return {minus_or_epoch(entry.written, std::chrono::seconds(2)), entry.written};
}

namespace {

// Content reads of one wait, by path and write time: a finished segment is read once.
class ContentCache {
 public:
  SegmentContent of(const SegmentEntry& e) {
    auto it = seen_.find(e.path);
    if (it != seen_.end() && it->second.first == e.written) return it->second.second;
    SegmentContent c = segment_content(e);
    seen_[e.path] = {e.written, c};
    return c;
  }

 private:
  std::map<fs::path, std::pair<WallTime, SegmentContent>> seen_;
};

}  // namespace

Footage wait_for_footage(const fs::path& folder, WallTime instant, std::chrono::milliseconds limit,
                         std::chrono::milliseconds poll, const WritingRun& writing_from) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ContentCache contents;
  for (;;) {
    // Asked on both sides of the listing: a run that begins or ends in between is seen on the
    // next round, so the open segment is always the writing run's own.
    const std::optional<std::uint64_t> writing = writing_from();
    Footage f;
    f.finished = list_segments(folder);
    if (writing_from() != writing) continue;
    std::optional<SegmentEntry> open;
    if (const SegmentEntry* o = open_segment(f.finished, writing)) {
      open = *o;
      f.finished.pop_back();
    }
    // A run that ended as it opened a segment (a crash, a kill) leaves it empty: no footage.
    std::erase_if(f.finished, [](const SegmentEntry& e) { return e.bytes == 0; });
    if (!f.finished.empty()) {
      f.reaches = contents.of(f.finished.back()).last;
      f.complete = *f.reaches >= instant;
    }
    if (!f.complete && open) {
      // The segment being written begins after the instant: the finished ones hold it all.
      auto begun = stamped_content(open->path, open->written, TsRead::head);
      f.complete = begun && begun->first >= instant;
    }
    if (f.complete || !writing || std::chrono::steady_clock::now() >= deadline) return f;
    std::this_thread::sleep_for(poll);
  }
}

std::vector<TimedSegment> select_last_seconds(const std::vector<SegmentEntry>& finished, WallTime instant,
                                              std::uint64_t clip_seconds) {
  std::vector<TimedSegment> out;
  std::optional<WallTime> end;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    SegmentContent c = segment_content(*it);
    if (!end) {
      if (c.first >= instant) continue;  // wholly after the moment asked for
      end = c.last;
    } else if (c.last <= minus_or_epoch(*end, std::chrono::seconds(clip_seconds))) {
      break;
    } else if (c.first >= out.back().content.first) {
      // Recorded before the segment that follows it, yet its pictures come later: the clock
      // stepped back in between. What was recorded before the step is left out.
      break;
    }
    out.push_back({it->path, c, it->number});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<TimedSegment> select_span_segments(const std::vector<SegmentEntry>& finished, WallTime span_start,
                                               WallTime span_end) {
  std::vector<TimedSegment> out;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    SegmentContent c = segment_content(*it);
    if (c.last <= span_start) break;  // older segments hold older pictures still
    if (c.first < span_end) out.push_back({it->path, c, it->number});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string clip_file_stamp() { return local_stamp_now(); }

Result<fs::path> reserve_clip_path(const fs::path& root, const std::string& stem) {
  for (int n = 1; n < 1000; ++n) {
    std::string name = stem + (n == 1 ? "" : "_" + std::to_string(n)) + ".mp4";
    fs::path clip = root / name;
    fs::path part = clip;
    part += ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return error(errno_text(errno));
    }
    ::close(fd);
    std::error_code ec;
    if (fs::exists(clip, ec)) {
      ::unlink(part.c_str());
      continue;
    }
    return clip;
  }
  return error(ErrorCode::save_failed);
}

bool join_output_reports_failure(std::string_view error_output) {
  // ffmpeg's own failures start a line with "Error " (writing the trailer, closing the file,
  // muxing a packet); a failed write names the system's reason. A demuxer's complaint about one
  // input ("[concat @ ...] ...") is neither.
  static constexpr std::string_view reasons[] = {"No space left on device", "File too large", "Disk quota exceeded",
                                                 "Input/output error"};
  std::size_t pos = 0;
  while (pos < error_output.size()) {
    std::size_t end = error_output.find('\n', pos);
    if (end == std::string_view::npos) end = error_output.size();
    std::string_view line = error_output.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("Error ")) return true;
    for (auto reason : reasons) {
      if (line.find(reason) != std::string_view::npos) return true;
    }
  }
  return false;
}

Result<library::MediaInfo> join_segments(const fs::path& folder, const std::vector<fs::path>& parts,
                                         const fs::path& output, std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds probe_timeout) {
  fs::path part = output;
  part += ".part";
  auto discard = [&] {
    std::error_code ec;
    fs::remove(part, ec);
  };
  FolderLock lock = join_locks().lock(folder);
  auto unlock = [&] {
    if (lock.held.owns_lock()) lock.held.unlock();
  };
  fs::path list = folder / "concat.txt";
  if (!write_file(list, concat_list_text(parts))) {
    unlock();
    discard();
    return error(ErrorCode::save_failed);
  }
  auto run = platform::run_child({platform::ffmpeg_path(), "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe",
                                  "0", "-i", path_text(list), "-c", "copy", "-avoid_negative_ts", "make_zero",
                                  "-movflags", "+faststart", "-f", "mp4", "-y", path_text(part)},
                                 timeout);
  std::error_code ec;
  fs::remove(list, ec);
  unlock();
  if (!run) {
    log_line("recorder", "could not run ffmpeg to join the parts: " + run.error());
    discard();
    return error(ErrorCode::save_failed);
  }
  if (run->timed_out || run->exit_code != 0 || join_output_reports_failure(run->error_output)) {
    std::string status = run->timed_out ? std::string("timed out") : "exit code: " + std::to_string(run->exit_code);
    log_line("recorder", "joining " + std::to_string(parts.size()) + " parts failed (" + status +
                             "): " + trim(run->error_output));
    discard();
    return error(ErrorCode::save_failed);
  }
  // A clip that cannot be read back (cut short, no index) is no clip. The index is read here
  // (a few small reads); ffmpeg's own probe decides only when this reader cannot follow it.
  library::Mp4Index index = library::read_mp4_index(part);
  library::MediaInfo info = index.info;
  if (index.status == library::Mp4Index::Status::unknown) info = library::probe_media(part, probe_timeout);
  if (index.status == library::Mp4Index::Status::damaged || !info.duration_seconds) {
    log_line("recorder", "joining " + std::to_string(parts.size()) + " parts failed: the result has no duration");
    discard();
    return error(ErrorCode::save_failed);
  }
  // Into place without replacing anything: the reserved name is ours alone.
  if (::link(part.c_str(), output.c_str()) != 0) {
    log_line("recorder", "could not keep the clip " + path_text(output) + ": " + errno_text(errno));
    discard();
    return error(ErrorCode::save_failed);
  }
  discard();
  return info;
}

namespace {

// The clip's poster, made from the first part while the parts are joined: the clip's frame half
// a second in is the first part's, and the part is a finished file. The picture goes to
// "<clip>.jpg.part" and becomes "<clip>.jpg" only with the clip.
class BesidePoster {
 public:
  BesidePoster(const fs::path& first_part, const fs::path& clip)
      : part_(library::sidecar_path(clip, "jpg").string() + ".part"), target_(library::sidecar_path(clip, "jpg")) {
    worker_ = std::thread([this, first_part] { made_ = library::write_poster(first_part, part_); });
  }
  BesidePoster(const BesidePoster&) = delete;
  BesidePoster& operator=(const BesidePoster&) = delete;
  ~BesidePoster() { finish(false); }

  // Waits for the poster; keeps it as the clip's when `keep`, else removes it. True when kept.
  bool finish(bool keep) {
    if (worker_.joinable()) worker_.join();
    bool kept = keep && made_ && ::rename(part_.c_str(), target_.c_str()) == 0;
    if (!kept) ::unlink(part_.c_str());
    made_ = false;
    return kept;
  }

 private:
  fs::path part_;
  fs::path target_;
  bool made_ = false;  // written by the worker, read after it was joined
  std::thread worker_;
};

}  // namespace

Result<JoinedClip> join_clip(const fs::path& folder, const std::vector<fs::path>& parts, const fs::path& output,
                             std::chrono::milliseconds timeout, std::chrono::milliseconds probe_timeout) {
  if (parts.empty()) return error(ErrorCode::save_failed);
  BesidePoster poster(parts.front(), output);
  auto info = join_segments(folder, parts, output, timeout, probe_timeout);
  bool has_poster = poster.finish(info.ok());
  if (!info) return std::move(info).take_error();
  return JoinedClip{*info, has_poster};
}

Result<library::ClipEntry> finalize_clip(const host::App& app, const Recorder& recorder, const fs::path& clip,
                                         WallTime end, std::uint64_t fallback_seconds, WatermarkState watermark,
                                         const std::optional<std::string>& title,
                                         std::optional<library::MediaInfo> probed, bool has_poster) {
  std::optional<std::string> game = recorder.links.foreground_game();
  // The poster and the probe read the finished file independently: run them side by side.
  std::future<void> poster;
  if (!has_poster) poster = std::async(std::launch::async, [&clip] { library::make_poster(clip); });
  library::MediaInfo info = probed ? *probed : library::probe_media(clip, recorder.tuning.probe_timeout);
  if (poster.valid()) poster.wait();
  library::ClipMeta meta;
  meta.version = 1;
  meta.duration_seconds = info.duration_seconds;
  meta.width = info.width;
  meta.height = info.height;
  meta.title = title;
  meta.game = game;
  if (watermark.kind == WatermarkState::Kind::off) {
    meta.watermark = false;
  } else if (watermark.kind == WatermarkState::Kind::on) {
    meta.watermark = true;
    meta.watermark_corner = std::string(corner_name(watermark.corner));
  }
  if (!library::store_clip_meta(clip, meta)) {
    library::remove_clip_files(clip);
    return error(ErrorCode::save_failed);
  }
  auto entry = library::clip_entry(clip);
  if (!entry) return error(ErrorCode::save_failed);
  double d = info.duration_seconds.value_or(static_cast<double>(fallback_seconds));
  if (d < 0) d = 0;
  WallTime start = minus_or_epoch(end, std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                           std::chrono::duration<double>(d)));
  if (!recorder.links.write_game_events(app, EventsGame::cs2, clip, start, end)) {
    recorder.links.write_game_events(app, EventsGame::dota2, clip, start, end);
  }
  return *entry;
}

namespace {

Result<library::ClipEntry> join_and_finalize(const host::App& app, const Recorder& recorder, const fs::path& buffer,
                                             const std::vector<TimedSegment>& chosen, WatermarkState watermark,
                                             const std::optional<std::string>& title) {
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  auto output = reserve_clip_path(*root, "Zentrova_" + clip_file_stamp());
  if (!output) return std::move(output).take_error();
  std::vector<fs::path> paths;
  for (const auto& c : chosen) paths.push_back(c.path);
  auto joined = join_clip(buffer, paths, *output, recorder.tuning.join_timeout, recorder.tuning.probe_timeout);
  if (!joined) return error(ErrorCode::save_failed);
  // The events window ends where the clip's pictures end.
  return finalize_clip(app, recorder, *output, chosen.back().content.last, 2 * chosen.size(), watermark, title,
                       joined->info, joined->has_poster);
}

std::string seconds_text(std::chrono::system_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

Footage wait_for_recorded(const Recorder& recorder, const fs::path& buffer, WallTime instant, std::string_view what) {
  const SegmentRing& ring = recorder.core->ring;
  Footage f = wait_for_footage(buffer, instant, recorder.tuning.footage_wait, recorder.tuning.footage_poll,
                               [&ring] { return ring.writing_from(); });
  if (!f.complete && f.reaches && *f.reaches < instant) {
    log_line("recorder", "the footage ends " + seconds_text(instant - *f.reaches) + " s before " + std::string(what) +
                             ": the capture is behind");
  }
  return f;
}

namespace {

// What one save covers: the last seconds up to an instant, or an automatic clip's span.
struct SaveAsk {
  std::uint64_t clip_seconds = 0;
  std::uint64_t extra_seconds = 0;
  WatermarkState watermark;
  std::optional<ClipSpan> span;
  std::optional<std::string> title;
  WallTime instant;
};

// Waits for the footage, chooses the segments of the recording that begins at `floor` and joins
// them. `hold` keeps that recording's segments from the start; once chosen, only those chosen.
Result<library::ClipEntry> save_held(const host::App& app, const Recorder& recorder, const SaveAsk& ask,
                                     std::uint64_t floor, SegmentRing::Hold& hold) {
  using std::chrono::seconds;
  auto buffer = app_data_subdir("buffer");
  if (!buffer) return std::move(buffer).take_error();
  const WallTime until = ask.span ? ask.span->end : ask.instant;
  Footage footage =
      wait_for_recorded(recorder, *buffer, until, ask.span ? "the highlight's end" : "the moment asked for");
  // Segments an earlier recording left (held by a save of its own) are not this one's footage.
  std::erase_if(footage.finished, [floor](const SegmentEntry& e) { return e.number < floor; });
  std::vector<TimedSegment> chosen;
  if (!ask.span) {
    chosen = select_last_seconds(footage.finished, ask.instant, ask.clip_seconds);
  } else {
    WallTime a = minus_or_epoch(ask.span->end, seconds(ask.clip_seconds + ask.extra_seconds));
    WallTime b = minus_or_epoch(ask.span->end, seconds(ask.clip_seconds));
    WallTime c = minus_or_epoch(ask.span->start, seconds(3));
    chosen = select_span_segments(footage.finished, std::max(a, std::min(b, c)), ask.span->end);
  }
  if (chosen.empty()) return error(ErrorCode::no_footage);
  hold.narrow(chosen.front().number, chosen.back().number);
  return join_and_finalize(app, recorder, *buffer, chosen, ask.watermark, ask.title);
}

}  // namespace

Result<library::ClipEntry> cut_clip(const host::App& app, const Recorder& recorder, std::uint64_t clip_seconds,
                                    WatermarkState watermark, const std::optional<std::string>& title,
                                    WallTime instant) {
  SegmentRing& ring = recorder.core->ring;
  const std::uint64_t floor = ring.recording_floor();
  SegmentRing::Hold hold = ring.hold_from(floor);
  SaveAsk ask;
  ask.clip_seconds = clip_seconds;
  ask.watermark = watermark;
  ask.title = title;
  ask.instant = instant;
  return save_held(app, recorder, ask, floor, hold);
}

Result<library::ClipEntry> save_clip(const host::App& app, const Recorder& recorder, const std::optional<ClipSpan>& span,
                                     WallTime asked) {
  SaveAsk ask;
  ask.span = span;
  if (span) ask.title = span->title;
  ask.instant = asked;
  std::uint64_t floor = 0;
  SegmentRing::Hold hold;
  {
    std::lock_guard lock(recorder.core->mu);
    RecorderCore& core = recorder.core->core;
    // A capture the watchdog is restarting has no child for a moment, but is still recording.
    if (!core.capture_child && !core.capture_started) return error(ErrorCode::not_recording);
    if (core.saving) return error(ErrorCode::busy);
    core.saving = true;
    publish_status(app, recorder, core);
    ask.clip_seconds = core.clip_seconds;
    ask.extra_seconds = core.extra_seconds;
    ask.watermark = core.watermark;
    // From here on nothing of this recording's ring goes until the save has chosen.
    floor = recorder.core->ring.recording_floor();
    hold = recorder.core->ring.hold_from(floor);
  }
  if (!span && load_settings(app).sound_effects) recorder.links.play_save_chime();

  Result<library::ClipEntry> result = save_held(app, recorder, ask, floor, hold);
  hold.release();
  {
    std::lock_guard lock(recorder.core->mu);
    recorder.core->core.saving = false;
    publish_status(app, recorder, recorder.core->core);
  }
  recorder.core->save_done.notify_all();
  if (result) app.emit("recorder://clip-saved", result->to_json());
  return result;
}

}  // namespace zentrova::recorder
