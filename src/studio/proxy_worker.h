// The proxy worker: one thread, started by the first queued job and owned by `Proxies`, runs
// the jobs one at a time. It picks an encoder, runs ffmpeg at a lowered priority into the
// job's part file, reports progress (at most every 250 ms), falls back to "libx264" when a
// hardware encoder fails or the recorder starts capturing, steps aside while a game runs
// (checking every 2 s), and renames the finished part file to the proxy.
//
// Threads: `enqueue_proxy` from any thread; `run_proxy_queue` is the worker's body;
// `transcode_proxy` runs on the worker; `allow_proxies_dir` once at start-up.
#pragma once

#include <string>
#include <vector>

#include "host/app.h"
#include "studio/proxy_cache.h"

namespace zentrova::studio {

struct TranscodeOutcome {
  enum class Kind { finished, recording_began, game_started, failed };
  Kind kind = Kind::failed;
  std::string text;  // for failed
};

// The video filter: scaled so the short side is at most 720 (even other side), ",fps=60" for a
// known frame rate above 60.5, then the encoder's pixel format.
std::string proxy_video_filter(const SourceProbe& probe, const std::string& encoder);
// The key-frame interval: the known frame rate, at most 60, rounded, at least 1; else 60.
std::uint32_t proxy_keyframe_interval(const SourceProbe& probe);
// ffmpeg's arguments (without the program) for one transcode.
std::vector<std::string> proxy_transcode_args(const ProxyJob& job, const std::string& encoder, const fs::path& part);

// Queues a job unless one for the same path text waits or runs, and sends its "queued" ahead of
// anything the worker says of it; starts the worker once.
void enqueue_proxy(const host::App& app, Proxies& proxies, ProxyJob job);

// The worker's body; returns when `Proxies` is shut down.
void run_proxy_queue(const host::App& app, Proxies& proxies);

// One ffmpeg run of a job into `part`.
TranscodeOutcome transcode_proxy(const host::App& app, Proxies& proxies, const ProxyJob& job, const std::string& ffmpeg,
                                 const std::string& encoder, const fs::path& part,
                                 const std::shared_ptr<ChildSlot>& slot);

// Start-up: opens the proxy folder to the asset scope (and so to the media server) and sweeps
// the cache once on a thread that `Proxies` owns.
void allow_proxies_dir(const host::App& app);

}  // namespace zentrova::studio
