#include "recorder/sessions.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
#include "recorder/clips.h"

namespace zentrova::recorder {

namespace {

std::string part_name(std::uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "part_%06u.ts", n);
  return buf;
}

void finish_on_thread(const host::App& app, RecordingSession session, WallTime ended) {
  // A pool job must be copyable: the session travels in a shared holder.
  auto held = std::make_shared<RecordingSession>(std::move(session));
  app.tasks().spawn_blocking([app, held, ended] { finish_session(app, std::move(*held), true, ended); });
}

// A part of the session: a hard link to the finished segment, or a copy where links fail.
std::error_code make_part(const fs::path& segment, const fs::path& part) {
  std::error_code ec;
  fs::remove(part, ec);
  ec.clear();
  fs::create_hard_link(segment, part, ec);
  if (!ec) return ec;
  ec.clear();
  fs::copy_file(segment, part, fs::copy_options::overwrite_existing, ec);
  return ec;
}

}  // namespace

Result<std::pair<std::string, fs::path>> make_session_folder(const fs::path& sessions_root, const std::string& stamp) {
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? stamp : stamp + "_" + std::to_string(n);
    fs::path folder = sessions_root / name;
    if (fs::create_directory(folder, ec)) return std::make_pair(name, folder);
    if (ec) return error(ec.message());
  }
  return error(ErrorCode::session_folder_taken);
}

Result<RecorderStatus> recorder_session(const host::App& app, const std::shared_ptr<Recorder>& recorder,
                                        WallTime asked) {
  // A copy of the running session's segments finishes before the session is taken out.
  std::lock_guard copying(recorder->core->session_copy);
  // The ring's newest segment (the one being written), where a session begun now begins.
  std::optional<std::uint64_t> newest;
  if (auto buffer = app_data_subdir("buffer")) {
    const auto listed = list_segments(*buffer);
    if (!listed.empty()) newest = listed.back().number;
  }
  std::unique_lock lock(recorder->core->mu);
  RecorderCore& core = recorder->core->core;
  std::optional<RecordingSession> running = std::move(core.session);
  core.session.reset();
  if (!running) {
    if (!core.capture_child) return error(ErrorCode::not_recording);
    auto root = app_data_subdir("sessions");
    if (!root) return std::move(root).take_error();
    auto made = make_session_folder(*root, clip_file_stamp());
    if (!made) return std::move(made).take_error();
    RecordingSession s;
    s.name = made->first;
    s.folder = made->second;
    s.started = std::chrono::steady_clock::now();
    s.started_at = asked;
    s.copied_until = s.started_at;
    s.parts_copied = 0;
    s.watermark = core.watermark;
    // Every segment finished before now holds pictures from before the session: it begins with
    // the newest (the one being written), which the ring keeps until the session has it.
    SegmentRing& ring = recorder->core->ring;
    s.next_segment = std::max(ring.recording_floor(), newest.value_or(0));
    s.ring_hold = ring.acquire(s.next_segment);
    core.session = std::move(s);
    publish_status(app, *recorder, core);
    return build_status(core);
  }
  core.session_saving = true;
  publish_status(app, *recorder, core);
  RecorderStatus status = build_status(core);
  lock.unlock();
  finish_on_thread(app, std::move(*running), asked);
  return status;
}

Status copy_session_parts(const fs::path& buffer, RecordingSession& session, std::optional<std::uint64_t> writing_from,
                          std::optional<WallTime> until) {
  const std::vector<SegmentEntry> ring = list_segments(buffer);
  const SegmentEntry* open = open_segment(ring, writing_from);
  for (const auto& e : ring) {
    if (e.number < session.next_segment) continue;
    if (&e == open) break;  // the newest: later segments do not exist yet
    // A final segment that holds nothing (a capture that ended as it opened one) is no part.
    if (e.bytes == 0) {
      session.next_segment = e.number + 1;
      continue;
    }
    // A capture that is behind closes segments after the session began that hold pictures from
    // before it, and, while a stop is waited for, segments from after the stop.
    if (auto content = stamped_content(e.path, e.written)) {
      if (content->last < session.started_at) {
        session.next_segment = e.number + 1;
        continue;
      }
      if (until && content->first >= *until) break;
    }
    const std::uint32_t n = session.parts_copied + 1;
    if (auto failed = make_part(e.path, session.folder / part_name(n))) {
      log_line("recorder", "session copy failed: " + failed.message());
      return error(failed.message());
    }
    session.parts_copied = n;
    session.copied_until = e.written;
    session.next_segment = e.number + 1;
  }
  return {};
}

Result<library::ClipEntry> join_session(const host::App& app, const Recorder& recorder, const fs::path& folder,
                                        const std::string& name, std::optional<WallTime> start,
                                        WatermarkState watermark) {
  std::error_code ec;
  std::vector<fs::path> parts;
  fs::directory_iterator it(folder, ec);
  if (ec) return error(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!p.has_extension() || p.extension() != ".ts") continue;
    // An empty part (a segment copied as it was opened) holds nothing and would fail the join.
    std::error_code size_ec;
    if (fs::file_size(p, size_ec) == 0 || size_ec) continue;
    parts.push_back(p);
  }
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) {
    fs::remove_all(folder, ec);
    return error(ErrorCode::no_footage);
  }
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  auto output = reserve_clip_path(*root, "Zentrova_Session_" + name);
  if (!output) return std::move(output).take_error();
  auto joined = join_clip(folder, parts, *output, recorder.tuning.join_timeout, recorder.tuning.probe_timeout);
  if (!joined) return error(ErrorCode::save_failed);
  const std::uint64_t seconds = 2 * parts.size();
  // The events window ends where the pictures of the last part end; parts without time stamps
  // count two seconds each from the start.
  WallTime end = start ? *start + std::chrono::seconds(seconds) : std::chrono::system_clock::now();
  if (auto content = stamped_content(parts.back())) end = content->last;
  auto entry = finalize_clip(app, recorder, *output, end, seconds, watermark, std::nullopt, joined->info,
                             joined->has_poster);
  if (!entry) return entry;
  fs::remove_all(folder, ec);
  return entry;
}

void finish_session(const host::App& app, RecordingSession session, bool still_recording, WallTime ended) {
  auto recorder = app.state<Recorder>();
  if (!recorder) return;
  SegmentRing& ring = recorder->core->ring;
  // A session whose copying failed keeps what it has: its parts could not be made.
  auto buffer = app_data_subdir("buffer");
  if (buffer && !session.copy_failed) {
    // The session's footage up to its end is waited for while the capture goes on (a capture
    // that is behind closes the segment holding that moment late; a restart under way finishes
    // the old run's last segment); a stopped capture has finished every segment already. What
    // follows the end is not copied (a new recording may have begun meanwhile).
    if (still_recording) (void)wait_for_recorded(*recorder, *buffer, ended, "the session's end");
    (void)copy_session_parts(*buffer, session, ring.writing_from(), ended);
  }
  ring.release(session.ring_hold);
  auto result = join_session(app, *recorder, session.folder, session.name, session.started_at, session.watermark);
  if (!result) {
    log_line("recorder", "session not saved: " + result.error());
  } else {
    app.emit("recorder://clip-saved", result->to_json());
  }
  std::lock_guard lock(recorder->core->mu);
  recorder->core->core.session_saving = false;
  // The user learns that the session was not saved (a session stopped before it had footage is
  // no failure).
  if (!result && result.code() != ErrorCode::no_footage) recorder->core->core.error = error(ErrorCode::save_failed);
  publish_status(app, *recorder, recorder->core->core);
}

void recover_sessions(const host::App& app) {
  auto recorder = app.state<Recorder>();
  if (!recorder) return;
  auto root = app_data_subdir("sessions");
  if (!root) return;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return;
  std::vector<fs::path> folders;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) folders.push_back(it->path());
  }
  for (const auto& folder : folders) {
    std::string name = path_text(folder.filename());
    auto result = join_session(app, *recorder, folder, name, std::nullopt, WatermarkState::absent());
    if (!result) {
      log_line("recorder", "could not recover session " + name + ": " + result.error());
      continue;
    }
    log_line("recorder", "recovered session " + name);
    app.emit("recorder://clip-saved", result->to_json());
  }
}

}  // namespace zentrova::recorder
