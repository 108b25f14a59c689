/*
 * Builds the ffmpeg arguments of a proxy transcode and runs the proxy queue. `enqueue_proxy` adds
 * a job under `Proxies.mu` and starts the worker once. `run_proxy_queue` waits for work, pauses
 * queued jobs while a game runs, and takes the front job as `current` with a fresh `ChildSlot`. It
 * then picks an encoder and calls `transcode_proxy`, which follows ffmpeg's progress and may stop
 * it. The outcome decides a libx264 retry, a requeue at the front, the final status and a cache
 * sweep.
 */
#include "studio/proxy_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/fs.h"
#include "core/log.h"
#include "media/ffmpeg_input.h"
#include "media/ffmpeg_runner.h"
#include "recorder/encoders.h"
#include "recorder/settings.h"

namespace zentrova::studio {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = TranscodeOutcome::Kind;

constexpr const char* kSoftwareEncoder = "libx264";

TranscodeOutcome failed(std::string text) { return TranscodeOutcome{Kind::failed, std::move(text)}; }

bool fps_above(const SourceProbe& probe, double limit) { return probe.fps && *probe.fps > limit; }

}  // namespace

// Landscape or square sources keep the height at most 720 with an even width (-2), portrait ones
// the reverse: 3840x2160 becomes 1280x720, 1080x1920 becomes 720x1280; 59.94 fps gets no fps
// filter, 120 fps is cut to 60.
std::string proxy_video_filter(const SourceProbe& probe, const std::string& encoder) {
  std::string f = "scale='if(gte(iw,ih),-2,min(720,iw))':'if(gte(iw,ih),min(720,ih),-2)'";
  if (fps_above(probe, 60.5)) f += ",fps=60";
  f += encoder == kSoftwareEncoder ? ",format=yuv420p" : ",format=nv12";
  return f;
}

// E.g. 59.94 gives 60, 120 is capped to 60, 23.976 gives 24, 0.4 rounds to 0 and is raised to 1.
std::uint32_t proxy_keyframe_interval(const SourceProbe& probe) {
  if (!probe.fps) return 60;
  double r = std::round(std::min(*probe.fps, 60.0));
  return r < 1.0 ? 1u : static_cast<std::uint32_t>(r);
}

std::vector<std::string> proxy_transcode_args(const ProxyJob& job, const std::string& encoder, const fs::path& part) {
  const bool x264 = encoder == kSoftwareEncoder;
  // -y lets a leftover part file, or the first attempt's before the libx264 retry, be overwritten.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  if (x264) a.insert(a.end(), {"-threads", "2"});
  auto input = media::file_input(path_text(job.source), media::kStudioDemuxers);
  a.insert(a.end(), input.begin(), input.end());
  // "0:a:0?" makes audio optional, so a silent source still transcodes.
  a.insert(a.end(), {"-copyts", "-start_at_zero", "-map", "0:v:0", "-map", "0:a:0?",
                     "-vf", proxy_video_filter(job.probe, encoder), "-c:v", encoder});
  auto enc = recorder::encoder_args(encoder, static_cast<recorder::CaptureQuality>(1), 6000);
  a.insert(a.end(), enc.begin(), enc.end());
  if (x264) a.insert(a.end(), {"-threads", "2", "-filter_threads", "1"});
  a.insert(a.end(), {"-g", std::to_string(proxy_keyframe_interval(job.probe)), "-force_key_frames",
                     "expr:gte(t,n_forced*1)"});
  if (encoder == "h264_nvenc") a.insert(a.end(), {"-forced-idr", "1"});
  if (encoder == "h264_qsv") a.insert(a.end(), {"-idr_interval", "0", "-forced_idr", "1"});
  // The part file's extension names no format, hence "-f mp4"; "-progress pipe:1" sends progress
  // to the piped stdout that transcode_proxy follows.
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-movflags", "+faststart", "-progress", "pipe:1",
                     "-nostats", "-f", "mp4", path_text(part)});
  return a;
}

void enqueue_proxy(const host::App& app, Proxies& proxies, ProxyJob job) {
  // "queued" is sent before anything the worker says of the job: the worker's statuses wait for
  // this lock, so a job that fails at once is never shown as waiting.
  std::lock_guard order(proxies.emit_mu);
  const ProxyStatus queued{job.path, ProxyState::queued, 0.0, std::nullopt};
  {
    std::lock_guard lock(proxies.mu);
    const bool known = std::any_of(proxies.queue.begin(), proxies.queue.end(),
                                   [&](const ProxyJob& j) { return j.path == job.path; });
    // Only path text is compared, so two texts for one source make two jobs.
    if (known || (proxies.current && proxies.current->path == job.path)) return;
    // A leftover cancel of this path would otherwise cancel the new job.
    proxies.cancel_requests.erase(job.path);
    proxies.statuses.insert_or_assign(job.path, queued);
    proxies.queue.push_back(std::move(job));
    if (!proxies.worker_started) {
      // False while stopping, so the flag stays unset and no thread runs the queue.
      proxies.worker_started = proxies.start_worker_locked([app, p = &proxies] { run_proxy_queue(app, *p); });
    }
  }
  proxies.wake.notify_one();
  if (proxies.tuning().job_queued) proxies.tuning().job_queued(queued.path);
  app.emit(kProxyEvent, queued.to_json());
}

TranscodeOutcome transcode_proxy(const host::App& app, Proxies& proxies, const ProxyJob& job, const std::string& ffmpeg,
                                 const std::string& encoder, const fs::path& part,
                                 const std::shared_ptr<ChildSlot>& slot) {
  const ProxyTuning& t = proxies.tuning();
  media::FfmpegCommand cmd;
  cmd.program = ffmpeg;
  cmd.args = proxy_transcode_args(job, encoder, part);
  cmd.priority = media::Priority::lowered;
  cmd.stdout_pipe = true;
  auto started = media::FfmpegProcess::start(cmd);
  if (!started) return failed(started.error());
  media::FfmpegProcess& proc = **started;
  {
    std::lock_guard s(slot->mu);
    slot->process = proc.killer();
    // A cancel (or shutdown) that came before the start ends this run at once.
    if (slot->cancelled) proc.kill();
  }
  emit_proxy_status(app, proxies, ProxyStatus{job.path, ProxyState::preparing, 0.0, std::nullopt});
  auto last_progress = Clock::now();
  auto last_game_check = Clock::now();
  std::optional<Kind> stopped_for;
  proc.follow_progress([&](double written) {
    // A negative value, or any line when the duration is unknown, skips the recorder, game and
    // progress checks alike.
    if (written < 0 || !job.probe.duration) return media::Flow::go_on;
    if (encoder != kSoftwareEncoder && t.recorder_capturing(app)) {
      stopped_for = Kind::recording_began;
      return media::Flow::stop;
    }
    const auto now = Clock::now();
    if (now - last_game_check >= t.game_check_interval) {
      last_game_check = now;
      if (t.game_running()) {
        stopped_for = Kind::game_started;
        return media::Flow::stop;
      }
    }
    const double duration = *job.probe.duration;
    if (now - last_progress >= t.progress_interval && duration > 0) {
      last_progress = now;
      // E.g. 30 s written of 120 s gives 0.25; capped at 0.99 so 1.0 comes only with "ready".
      const double share = std::clamp(written / duration, 0.0, 0.99);
      emit_proxy_status(app, proxies, ProxyStatus{job.path, ProxyState::preparing, share, std::nullopt});
    }
    return media::Flow::go_on;
  });
  bool held;
  {
    std::lock_guard s(slot->mu);
    // If the slot was already emptied while ffmpeg ran, `held` is false: the run is killed here
    // and reported as failed whatever its exit code.
    if (stopped_for && slot->process) (void)slot->process->kill();
    held = slot->process != nullptr;
    slot->process.reset();
  }
  if (!held) proc.kill();
  const int code = proc.wait();
  if (stopped_for) return TranscodeOutcome{*stopped_for, {}};
  if (code != 0 || !held) return failed("ffmpeg failed");
  return TranscodeOutcome{Kind::finished, {}};
}

void run_proxy_queue(const host::App& app, Proxies& proxies) {
  const ProxyTuning& t = proxies.tuning();
  for (;;) {
    {
      std::unique_lock lock(proxies.mu);
      proxies.wake.wait(lock, [&] { return proxies.stopping || !proxies.queue.empty(); });
      if (proxies.stopping) return;
    }
    // While a game runs, queued jobs show as paused and the worker sleeps one check interval,
    // woken early by a new job or shutdown.
    if (t.game_running()) {
      mark_queued_jobs(app, proxies, ProxyState::paused);
      std::unique_lock lock(proxies.mu);
      if (proxies.stopping) return;
      proxies.wake.wait_for(lock, t.game_check_interval);
      continue;
    }
    mark_queued_jobs(app, proxies, ProxyState::queued);
    ProxyJob job;
    auto slot = std::make_shared<ChildSlot>();
    {
      std::lock_guard lock(proxies.mu);
      if (proxies.stopping) return;
      // A cancel may have emptied the queue since the wait released the lock.
      if (proxies.queue.empty()) continue;
      job = std::move(proxies.queue.front());
      proxies.queue.pop_front();
      proxies.current = CurrentJob{job.path, slot};
    }
    const std::string ffmpeg = platform::ffmpeg_path();
    const fs::path part = proxy_part_path(job.proxy);
    std::string encoder;
    TranscodeOutcome outcome;
    // While the recorder captures, libx264 is used without a hardware probe; a failed probe leaves
    // the encoder empty and the job fails without a transcode.
    if (t.recorder_capturing(app)) {
      encoder = kSoftwareEncoder;
    } else if (auto probed = t.probe_encoders(ffmpeg)) {
      encoder = *probed;
    } else {
      outcome = failed(probed.error());
    }
    auto stopping = [&] {
      std::lock_guard lock(proxies.mu);
      return proxies.stopping;
    };
    std::error_code ec;
    if (!encoder.empty()) {
      outcome = transcode_proxy(app, proxies, job, ffmpeg, encoder, part, slot);
      if (outcome.kind != Kind::finished) {
        // Retried with libx264 only after a hardware encoder failed or met the recorder, never
        // when stopping, cancelled or stepping aside for a game.
        if (!stopping() && !proxy_job_cancelled(proxies, job) && outcome.kind != Kind::game_started &&
            encoder != kSoftwareEncoder) {
          if (outcome.kind == Kind::recording_began) {
            log_line("studio proxy", std::string("recording began, going on with ") + kSoftwareEncoder);
          } else {
            log_line("studio proxy", encoder + " failed, trying " + kSoftwareEncoder);
          }
          outcome = transcode_proxy(app, proxies, job, ffmpeg, kSoftwareEncoder, part, slot);
        }
        // No part file survives a stop, so a job paused for a game restarts from the beginning.
        if (outcome.kind != Kind::finished) fs::remove(part, ec);
      }
      if (outcome.kind == Kind::finished) {
        if (!proxy_job_cancelled(proxies, job)) {
          fs::rename(part, job.proxy, ec);
          if (ec) outcome = failed(ec.message());
        } else {
          fs::remove(part, ec);
          outcome = failed("cancelled");
        }
      }
    }
    bool was_cancelled = false;
    bool shutting_down = false;
    {
      std::lock_guard lock(proxies.mu);
      proxies.current.reset();
      // Consumed whatever the outcome, so it cannot cancel a later job of the same path.
      was_cancelled = proxies.cancel_requests.erase(job.path) > 0;
      shutting_down = proxies.stopping;
      // A job paused for a game goes back to the front and runs first once the game closes.
      if (outcome.kind == Kind::game_started && !was_cancelled && !shutting_down) proxies.queue.push_front(job);
    }
    if (shutting_down) {
      fs::remove(part, ec);
      return;
    }
    if (was_cancelled) {
      emit_proxy_status(app, proxies, ProxyStatus{job.path, ProxyState::cancelled, 0.0, std::nullopt});
      // Every outcome but a game pause sweeps, so a new proxy can push older ones out.
      sweep_proxy_cache(proxies);
    } else if (outcome.kind == Kind::finished) {
      emit_proxy_status(app, proxies, ProxyStatus{job.path, ProxyState::ready, 1.0, path_text(job.proxy)});
      sweep_proxy_cache(proxies);
    } else if (outcome.kind == Kind::game_started) {
      log_line("studio proxy", "a game started, copies wait for it to close");
      emit_proxy_status(app, proxies, ProxyStatus{job.path, ProxyState::paused, 0.0, std::nullopt});
    } else {
      emit_proxy_status(app, proxies, ProxyStatus{job.path, ProxyState::failed, 0.0, std::nullopt});
      sweep_proxy_cache(proxies);
    }
  }
}

void allow_proxies_dir(const host::App& app) {
  // The sweep runs even when the folder lookup fails, but not at all without a `Proxies` state.
  if (auto dir = proxies_dir()) app.asset_scope().allow_directory(*dir, true);
  auto proxies = app.state<Proxies>();
  if (!proxies) return;
  proxies->start_sweep([p = proxies.get()] { sweep_proxy_cache(*p); });
}

}  // namespace zentrova::studio
