#include "recorder/control.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/folders.h"
#include "core/log.h"
#include "platform/child_process.h"
#include "platform/disk_space.h"
#include "platform/monitors.h"
#include "recorder/clips.h"
#include "recorder/encoders.h"
#include "recorder/register.h"

namespace zentrova::recorder {

namespace {

void reapply_hotkeys(const host::App& app, const Recorder& recorder) {
  recorder.links.release_hotkeys(app);
  (void)recorder.links.apply_hotkeys(app, load_settings(app));
}

bool is_running(const Recorder& recorder) {
  std::lock_guard lock(recorder.core->mu);
  return recorder.core->core.capture_child != nullptr;
}

}  // namespace

bool recorder_is_running(const host::App& app) {
  auto rec = app.state<Recorder>();
  return rec && is_running(*rec);
}

bool capture_uses_webcam(const host::App& app) {
  auto rec = app.state<Recorder>();
  if (!rec) return false;
  std::lock_guard lock(rec->core->mu);
  return rec->core->core.capture_child && rec->core->core.uses_webcam;
}

std::optional<std::uint64_t> free_disk_bytes(const Recorder& recorder) {
  if (recorder.tuning.free_disk_bytes) return recorder.tuning.free_disk_bytes();
  std::optional<std::uint64_t> out;
  auto measure = [&out](const Result<fs::path>& folder) {
    if (!folder) return;
    if (auto v = platform::available_bytes(*folder)) out = out ? std::min(*out, *v) : *v;
  };
  measure(app_data_subdir("buffer"));
  measure(clips_root());
  return out;
}

Result<RecorderStatus> start_capture(const host::App& app, const std::shared_ptr<Recorder>& recorder) {
  SharedCore& shared = *recorder->core;
  std::unique_lock transition(shared.transition);
  auto fail = [&](Error why) -> Result<RecorderStatus> {
    std::lock_guard lock(shared.mu);
    shared.core.error = why;
    publish_status(app, *recorder, shared.core);
    return why;
  };
  {
    std::lock_guard lock(shared.mu);
    if (shared.core.capture_child) return build_status(shared.core);
  }
  auto free = free_disk_bytes(*recorder);
  {
    std::lock_guard lock(shared.mu);
    shared.core.free_bytes = free;
  }
  if (free && *free < recorder->tuning.start_min_free) return fail(error(ErrorCode::disk_full));

  auto encoder = probe_encoders(platform::ffmpeg_path(), recorder->tuning.probe_timeout);
  if (!encoder) return fail(std::move(encoder).take_error());

  const RecorderSettings settings = load_settings(app);
  const std::uint64_t clip = settings.clip_seconds;
  const std::uint64_t extra = settings.auto_clip || settings.auto_clip_dota ? 150 : 0;
  auto monitors = recorder->tuning.list_monitors ? recorder->tuning.list_monitors() : platform::list_monitors();

  CaptureConfig config;
  if (settings.webcam.enabled) {
    config.webcam = recorder->links.resolve_webcam(settings.webcam);
    if (!config.webcam) return fail(error(ErrorCode::webcam_unavailable));
    recorder->links.stop_webcam_preview(app);
  }
  config.monitor = platform::pick_monitor(monitors, settings.monitor);
  config.ring_length = std::max<std::uint64_t>((clip + extra + 1) / 2, 1) + 4;
  if (settings.watermark) {
    if (auto assets = app_data_subdir("assets")) config.watermark_png = watermark_png_path(*assets);
  }
  config.encoder = *encoder;
  config.fps = settings.fps;
  config.height = settings.height;
  config.game_audio = settings.game_audio;
  config.microphone = settings.microphone;
  config.call_voices_in_clips = settings.call_voices_in_clips;
  config.capture_cursor = settings.capture_cursor;
  config.games_first = settings.games_first;
  config.quality = settings.quality;
  config.watermark_corner = settings.watermark_place;
  config.display = platform::x_display_name();

  auto buffer = app_data_subdir("buffer");
  if (!buffer) return std::move(buffer).take_error();
  // The last recording's segments go, but for those a save or a session still holds; this one
  // numbers on after them.
  shared.ring.begin_recording(*buffer);
  (void)shared.ring.prune(config.ring_length);
  if (Status st = spawn_capture_ffmpeg(*recorder, *buffer, config); !st) return std::move(st).take_error();

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared.mu);
    RecorderCore& core = shared.core;
    core.uses_webcam = config.webcam.has_value();
    core.watermark = config.watermark_png ? WatermarkState::on(config.watermark_corner) : WatermarkState::off();
    generation = ++core.capture_generation;
    core.encoder = *encoder;
    core.capture_started = std::chrono::steady_clock::now();
    core.clip_seconds = clip;
    core.extra_seconds = extra;
    core.restart_times.clear();
    core.error.reset();
    publish_status(app, *recorder, core);
  }
  transition.unlock();

  recorder->links.release_hotkeys(app);
  auto [save_ok, session_ok] = recorder->links.apply_hotkeys(app, settings);
  {
    std::lock_guard lock(shared.mu);
    shared.core.hotkey_unavailable = !save_ok;
    shared.core.session_hotkey_unavailable = !session_ok;
    publish_status(app, *recorder, shared.core);
  }
  recorder->links.start_game_watchers(app, settings);
  // The watchdog runs on the blocking pool until its capture ends or the runtime shuts down.
  app.tasks().spawn_blocking([app, recorder, generation, config, buffer = *buffer] {
    watch_capture(app, recorder, generation, config, buffer);
  });
  return current_status(*recorder);
}

RecorderStatus recorder_stop(const host::App& app, const std::shared_ptr<Recorder>& recorder) {
  const WallTime asked = std::chrono::system_clock::now();
  recorder->links.release_hotkeys(app);
  SharedCore& shared = *recorder->core;
  std::optional<RecordingSession> session;
  RecorderStatus result;
  {
    std::lock_guard transition(shared.transition);
    {
      // No save begins once the stop is under way; one begun before it waits for the footage
      // the graceful stop writes out.
      std::lock_guard lock(shared.mu);
      shared.core.capture_started.reset();
    }
    stop_ffmpeg(*recorder);
    std::lock_guard lock(shared.mu);
    shared.core.error.reset();
    session = std::exchange(shared.core.session, std::nullopt);
    if (session) shared.core.session_saving = true;
    publish_status(app, *recorder, shared.core);
    result = build_status(shared.core);
  }
  if (!is_running(*recorder)) reapply_hotkeys(app, *recorder);
  if (session) {
    auto held = std::make_shared<RecordingSession>(std::move(*session));
    app.tasks().spawn_blocking(
        [app, recorder, held, asked] { recorder->links.finish_session(app, std::move(*held), false, asked); });
  }
  return result;
}

void start_at_launch(const host::App& app) {
  auto recorder = app.state<Recorder>();
  if (!recorder) return;
  if (load_settings(app).start_on_launch) {
    auto r = start_capture(app, recorder);
    if (!r) log_line("recorder", "could not start on launch: " + r.error());
  }
  if (!is_running(*recorder)) reapply_hotkeys(app, *recorder);
}

void reapply_hotkeys_if_idle(const host::App& app) {
  auto recorder = app.state<Recorder>();
  if (!recorder || is_running(*recorder)) return;
  reapply_hotkeys(app, *recorder);
}

void shutdown_recorder(const host::App& app, int /*exit_code*/) {
  auto recorder = app.state<Recorder>();
  if (!recorder) return;
  // The graceful stop can take seconds: it runs on the blocking pool, which the shutdown joins
  // while the window's loop goes on, so the exit never holds the main thread for it.
  app.tasks().spawn_blocking([recorder] {
    std::lock_guard transition(recorder->core->transition);
    stop_ffmpeg(*recorder);
    std::optional<RecordingSession> session;
    {
      std::lock_guard lock(recorder->core->mu);
      session = std::exchange(recorder->core->core.session, std::nullopt);
    }
    auto buffer = app_data_subdir("buffer");
    if (session && buffer && !session->copy_failed) {
      (void)recorder->links.copy_session_parts(*buffer, *session, std::nullopt, std::nullopt);
    }
    if (session) recorder->core->ring.release(session->ring_hold);
  });
}

Result<RecorderSettings> recorder_set_settings(const host::App& app, SettingsStore& store, RecorderSettings settings) {
  settings = sanitize_settings(std::move(settings));
  if (recorder_is_running(app)) settings.webcam = load_settings(app).webcam;
  if (Status st = store.save(settings); !st) return std::move(st).take_error();
  if (auto recorder = app.state<Recorder>()) {
    recorder->links.start_game_watchers(app, settings);
    reapply_hotkeys_if_idle(app);
  }
  return settings;
}

// ---- the watchdog ------------------------------------------------------------------------------

namespace {

// Waits `time` unless the runtime shuts down first; answers whether it did.
bool wait_or_stop(const std::stop_token& stop, std::chrono::milliseconds time) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, time, [] { return false; });
  return stop.stop_requested();
}

void give_up(const host::App& app, const std::shared_ptr<Recorder>& recorder, std::unique_lock<std::mutex>& transition,
             const Error& why) {
  SharedCore& shared = *recorder->core;
  std::optional<RecordingSession> session;
  std::uint64_t clip_seconds = 0;
  WatermarkState watermark;
  {
    std::lock_guard lock(shared.mu);
    shared.core.capture_started.reset();
    shared.core.error = why;
    session = std::exchange(shared.core.session, std::nullopt);
    if (session) shared.core.session_saving = true;
    clip_seconds = shared.core.clip_seconds;
    watermark = shared.core.watermark;
    publish_status(app, *recorder, shared.core);
  }
  transition.unlock();
  if (!is_running(*recorder)) reapply_hotkeys(app, *recorder);
  if (session) {
    recorder->links.finish_session(app, std::move(*session), false, std::chrono::system_clock::now());
  } else if (why.code == ErrorCode::webcam_disconnected) {
    // The capture has ended: every segment it wrote is finished, nothing is waited for.
    auto clip = cut_clip(app, *recorder, clip_seconds, watermark, std::nullopt, std::chrono::system_clock::now());
    if (clip) {
      app.emit("recorder://clip-saved", clip->to_json());
    } else {
      log_line("recorder", "could not keep the buffer: " + clip.error());
    }
  }
}

// Starts the capture's ffmpeg again after the old one was stopped, and publishes the status; when
// it cannot be started, gives the capture up (false).
bool respawn_capture(const host::App& app, const std::shared_ptr<Recorder>& recorder,
                     std::unique_lock<std::mutex>& transition, const CaptureConfig& config, const fs::path& buffer) {
  if (Status st = spawn_capture_ffmpeg(*recorder, buffer, config); !st) {
    give_up(app, recorder, transition, std::move(st).take_error());
    return false;
  }
  std::lock_guard lock(recorder->core->mu);
  publish_status(app, *recorder, recorder->core->core);
  return true;
}

// How far the wall clock has moved against the monotonic clock since the capture's ffmpeg
// began; nothing while none runs. Under `mu`.
std::optional<std::chrono::system_clock::duration> clock_drift(const RecorderCore& core, const RecorderTuning& tuning) {
  if (!core.capture_origins) return std::nullopt;
  const auto wall = wall_now(tuning) - core.capture_origins->first;
  const auto steady = std::chrono::steady_clock::now() - core.capture_origins->second;
  return wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady);
}

std::string signed_seconds(std::chrono::system_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f", std::chrono::duration<double>(d).count());
  return buf;
}

// The wall clock jumped while the capture ran (a suspend and resume, the clock stepped): its
// pictures are stamped by the wall clock and its sound by the monotonic one, so they have parted
// by the jump. The capture is restarted at once (not counted against the restart budget), and
// what the stopped run wrote from `unsure_from` on goes: it may hold pictures or sound from both
// sides of the jump, and a clip of it would last as long as the jump. A running session's start
// moves with the clock, so that its footage from after the jump still counts as its own. False
// when the capture had to be given up.
bool restart_after_clock_jump(const host::App& app, const std::shared_ptr<Recorder>& recorder,
                              std::unique_lock<std::mutex>& transition, const CaptureConfig& config,
                              const fs::path& buffer, std::chrono::system_clock::duration jump,
                              std::uint64_t unsure_from) {
  SharedCore& shared = *recorder->core;
  log_line("recorder", "the clock jumped by " + signed_seconds(jump) + " s: restarting capture");
  stop_ffmpeg(*recorder);
  (void)shared.ring.discard_from(unsure_from);
  {
    std::lock_guard copying(shared.session_copy);
    std::lock_guard lock(shared.mu);
    if (shared.core.session) shared.core.session->started_at += jump;
  }
  return respawn_capture(app, recorder, transition, config, buffer);
}

}  // namespace

void copy_running_session(const host::App& app, const std::shared_ptr<Recorder>& recorder, const fs::path& buffer) {
  SharedCore& shared = *recorder->core;
  std::lock_guard copying(shared.session_copy);
  std::optional<RecordingSession> snapshot;
  {
    std::lock_guard lock(shared.mu);
    snapshot = shared.core.session;
  }
  if (!snapshot) return;
  Status copied = recorder->links.copy_session_parts(buffer, *snapshot, shared.ring.writing_from(), std::nullopt);
  snapshot->copy_failures = copied ? 0 : snapshot->copy_failures + 1;
  // A part that still cannot be made after a few ticks (the folder is gone, the disk is full)
  // ends the session's copying: holding the ring for it would grow the ring without end.
  const bool ending = snapshot->copy_failures >= std::max<std::uint32_t>(recorder->tuning.session_copy_tries, 1);
  if (!ending) shared.ring.move(snapshot->ring_hold, snapshot->next_segment);
  std::optional<RecordingSession> ended;
  {
    std::lock_guard lock(shared.mu);
    // Whoever ends the session takes it out under `session_copy`, so it is still this one.
    if (shared.core.session && shared.core.session->name == snapshot->name) {
      RecordingSession& running = *shared.core.session;
      running.copied_until = snapshot->copied_until;
      running.parts_copied = snapshot->parts_copied;
      running.next_segment = snapshot->next_segment;
      running.copy_failures = snapshot->copy_failures;
      if (ending) {
        ended = std::exchange(shared.core.session, std::nullopt);
        ended->copy_failed = true;
        shared.core.session_saving = true;
        shared.core.error = error(ErrorCode::save_failed);
        publish_status(app, *recorder, shared.core);
      }
    }
  }
  if (!ended) return;
  log_line("recorder", "session " + ended->name + " ended: its parts cannot be made: " + copied.error());
  shared.ring.release(ended->ring_hold);
  auto held = std::make_shared<RecordingSession>(std::move(*ended));
  const WallTime now = std::chrono::system_clock::now();
  app.tasks().spawn_blocking(
      [app, recorder, held, now] { recorder->links.finish_session(app, std::move(*held), true, now); });
}

void watch_capture(host::App app, std::shared_ptr<Recorder> recorder, std::uint64_t generation, CaptureConfig config,
                   std::filesystem::path buffer) {
  using namespace std::chrono;
  SharedCore& shared = *recorder->core;
  const RecorderTuning& tuning = recorder->tuning;
  const std::stop_token stop = app.tasks().stop_token();
  // ffmpeg's progress (the seconds of footage it has written) as last seen, and when it last
  // moved: a capture short of processor time writes slowly but moves; a stuck one does not.
  std::optional<SteadyTime> watched;  // the spawn of the ffmpeg watched
  std::optional<double> seen;
  SteadyTime moved_at{};
  // The first segment that may hold footage from after a jump of the clock not yet noticed: the
  // newest one listed before the last look that found the clock steady (the one open then);
  // every segment before it was finished by then. Nothing: the writing run's first.
  std::optional<std::uint64_t> unsure_from;
  for (std::uint64_t tick = 1;; ++tick) {
    if (wait_or_stop(stop, tuning.tick)) return;
    {
      std::lock_guard lock(shared.mu);
      if (shared.core.capture_generation != generation || !shared.core.capture_child) return;
    }
    const bool measure = tuning.free_space_every_ticks != 0 && tick % tuning.free_space_every_ticks == 0;
    std::optional<std::uint64_t> free = measure ? free_disk_bytes(*recorder) : std::nullopt;

    std::unique_lock transition(shared.transition);
    // The clock is looked at before anything of this tick is copied, and the ring is listed
    // before the clock is looked at.
    const std::optional<std::uint64_t> writing = shared.ring.writing_from();
    const auto listed = list_segments(buffer);
    const std::uint64_t newest = std::max(listed.empty() ? 0 : listed.back().number, writing.value_or(0));
    std::optional<system_clock::duration> jump;
    {
      std::lock_guard lock(shared.mu);
      if (shared.core.capture_generation != generation || !shared.core.capture_child) return;
      const auto drift = clock_drift(shared.core, tuning);
      if (drift && (*drift > tuning.clock_jump_limit || -*drift > tuning.clock_jump_limit)) jump = drift;
    }
    if (jump) {
      const std::uint64_t from = unsure_from.value_or(writing.value_or(newest));
      if (!restart_after_clock_jump(app, recorder, transition, config, buffer, *jump, from)) return;
      unsure_from = shared.ring.writing_from();
      continue;
    }
    unsure_from = newest;
    copy_running_session(app, recorder, buffer);
    // The ring's length is the recorder's to keep: what lies beyond it goes, but for what a save
    // or a session holds.
    (void)shared.ring.prune(config.ring_length);
    bool exited = false, stalled = false;
    std::shared_ptr<ErrorLine> error_line;
    {
      std::lock_guard lock(shared.mu);
      RecorderCore& core = shared.core;
      if (core.capture_generation != generation || !core.capture_child) return;
      exited = core.capture_child->try_wait().has_value();
      const auto now = steady_clock::now();
      if (core.progress && core.ffmpeg_spawned) {
        if (watched != core.ffmpeg_spawned) {  // a new ffmpeg: its stall limit runs from its spawn
          watched = core.ffmpeg_spawned;
          seen.reset();
          moved_at = *core.ffmpeg_spawned;
        }
        if (auto written = core.progress->cell()->seconds(); written && written != seen) {
          seen = written;
          moved_at = now;
        }
      }
      stalled = !exited && core.ffmpeg_spawned && now - std::max(*core.ffmpeg_spawned, moved_at) > tuning.stall_limit;
      error_line = core.ffmpeg_error_line;
      if (!exited && !stalled) {
        if (free) core.free_bytes = free;
        if (!free || *free >= tuning.stop_below_free) {
          publish_status(app, *recorder, core);
          continue;
        }
      }
    }
    if (!exited && !stalled) {
      // Free space below the limit.
      log_line("recorder", "stopped, " + std::to_string(*free) + " bytes free");
      stop_ffmpeg(*recorder);
      give_up(app, recorder, transition, error(ErrorCode::disk_full));
      return;
    }
    std::string text;
    {
      std::lock_guard lock(error_line->mu);
      text = error_line->text;
    }
    log_line("recorder", std::string("ffmpeg ") + (exited ? "stopped" : "is stuck") + ": " + text);
    stop_ffmpeg(*recorder);
    if (!platform::display_reachable()) {
      // Restarts cannot help: end the capture, keep the ring and finish the session.
      log_line("recorder", "the display was lost");
      give_up(app, recorder, transition, error(ErrorCode::capture_failed));
      return;
    }
    if (config.webcam && !recorder->links.webcam_present(config.webcam->device_id)) {
      log_line("recorder", "the webcam was disconnected");
      give_up(app, recorder, transition, error(ErrorCode::webcam_disconnected));
      return;
    }
    const auto now = steady_clock::now();
    bool budget_left = false;
    {
      std::lock_guard lock(shared.mu);
      auto& times = shared.core.restart_times;
      times.erase(std::remove_if(times.begin(), times.end(),
                                 [&](SteadyTime t) { return duration_cast<seconds>(now - t) >= tuning.restart_window; }),
                  times.end());
      budget_left = times.size() < tuning.max_restarts;
      if (budget_left) times.push_back(now);
    }
    if (!budget_left) {
      give_up(app, recorder, transition, error(ErrorCode::capture_failed));
      return;
    }
    log_line("recorder", "restarting capture");
    if (!respawn_capture(app, recorder, transition, config, buffer)) return;
    unsure_from = shared.ring.writing_from();
  }
}

}  // namespace zentrova::recorder
