// The proxy cache: lighter H.264 copies of large studio sources (short side at most 720, at
// most 60 frames per second, a key frame every second) in the bounded folder "studio-proxies"
// of the local data folder, the job queue that makes them, and the status of every source the
// page asked about ("studio://proxy").
//
// A source's proxy is named by the FNV-1a hash of its canonical path, size, modification time
// and "720p60", so a changed source gets a new proxy and the old one waits for the sweep, which
// keeps the folder at most at the cache limit (5 GiB), oldest first, never touching the kept
// proxies or the running job's part file.
//
// Threads: the `Proxies` mutex guards the record and is held only for short steps, never while
// a process, a file (but the sweep's part-file decision) or an event is awaited; a running
// job's ffmpeg sits in its `ChildSlot`, whose mutex is never taken while `Proxies.mu` is held.
// The worker thread and the start-up sweep thread are owned by `Proxies` and joined by
// `shutdown` (an exit handler; tests call it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "platform/child_process.h"

namespace zentrova::studio {

namespace fs = std::filesystem;

inline constexpr const char* kProxyEvent = "studio://proxy";
inline constexpr std::uint64_t kProxyCacheLimitBytes = 5368709120ull;  // 5 GiB

enum class ProxyState { original, queued, paused, preparing, ready, failed, cancelled };
std::string_view proxy_state_text(ProxyState state);

struct ProxyStatus {
  std::string path;  // the path text the page used
  ProxyState state = ProxyState::original;
  double progress = 0.0;                  // 0 to 1
  std::optional<std::string> proxy_path;  // only when ready

  bool operator==(const ProxyStatus&) const = default;
  // {"path", "state", "progress", "proxyPath"} in this order.
  Json to_json() const;
};

// What the probe of a source found; width and height are never 0.
struct SourceProbe {
  std::optional<double> duration;  // seconds
  std::optional<double> fps;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ProxyJob {
  SourceProbe probe;
  std::string path;  // as the page sent it: the key of statuses, cancels and duplicates
  fs::path source;   // canonical, from the access guard
  fs::path proxy;    // from proxy_path
};

// The running ffmpeg of the current job, killable by whoever holds the slot.
struct ChildSlot {
  std::mutex mu;
  std::shared_ptr<const platform::ProcessKiller> process;
  // A cancel that came before ffmpeg was started: the next process stored here is ended at once.
  bool cancelled = false;
};

struct CurrentJob {
  std::string path;
  std::shared_ptr<ChildSlot> slot;
};

// The fixed values and the outside checks of the worker, injectable for tests.
struct ProxyTuning {
  std::uint64_t cache_limit_bytes = kProxyCacheLimitBytes;
  std::chrono::milliseconds game_check_interval{2000};
  std::chrono::milliseconds progress_interval{250};
  std::chrono::milliseconds probe_timeout{60000};
  // Whether a game runs (default: the game detection's process scan).
  std::function<bool()> game_running;
  // Whether the recorder captures (default: the recorder's state).
  std::function<bool(const host::App&)> recorder_capturing;
  // The H.264 encoder to use for an ffmpeg, or an error (default: the recorder's probe).
  std::function<Result<std::string>(const std::string& ffmpeg)> probe_encoders;
  // Called by the sweep between listing the folder and deleting part files (tests only).
  std::function<void()> sweep_listed;
  // Called with a job's path once it is queued, before its "queued" is sent (tests only).
  std::function<void(const std::string&)> job_queued;
};

// The managed state `Proxies`.
class Proxies {
 public:
  explicit Proxies(ProxyTuning tuning = {});
  ~Proxies();  // shutdown()
  Proxies(const Proxies&) = delete;
  Proxies& operator=(const Proxies&) = delete;

  const ProxyTuning& tuning() const { return tuning_; }

  // Held from recording a status to sending it (before `mu`), so the page receives each job's
  // statuses in the order they were recorded.
  std::mutex emit_mu;
  // The record, guarded by `mu`.
  std::mutex mu;
  std::condition_variable wake;
  std::deque<ProxyJob> queue;
  std::optional<CurrentJob> current;
  std::map<std::string, ProxyStatus> statuses;
  std::set<std::string> cancel_requests;
  std::set<fs::path> kept_proxies;
  bool worker_started = false;
  bool stopping = false;  // set once by shutdown

  // Starts the worker thread with `mu` held by the caller; false when stopping.
  bool start_worker_locked(std::function<void()> body);
  // Starts the one-shot start-up sweep thread (once).
  void start_sweep(std::function<void()> body);
  // Stops the worker (its ffmpeg is killed, its part file removed) and joins both threads.
  // Any thread but the worker's; more calls do nothing.
  void shutdown();

 private:
  ProxyTuning tuning_;
  std::mutex threads_mu_;
  std::thread worker_;
  std::thread sweep_;
};

// The proxy folder (created), or the error of its lookup or creation.
Result<fs::path> proxies_dir();
// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The proxy file of a (canonical) source, or the system's error text.
Result<fs::path> proxy_path(const fs::path& source);
// The job's part file: the proxy with the extension "part".
fs::path proxy_part_path(const fs::path& proxy);
// Sets an existing file's modification time to now; failures are ignored.
void touch_file(const fs::path& path);

// Records the status and emits it as "studio://proxy" (takes the locks itself).
void emit_proxy_status(const host::App& app, Proxies& proxies, const ProxyStatus& status);
// Emits `state` for every queued job whose recorded state differs.
void mark_queued_jobs(const host::App& app, Proxies& proxies, ProxyState state);
// The recorded status of a path text; the caller holds the lock.
std::optional<ProxyStatus> find_proxy_status(const Proxies& proxies, const std::string& path);
bool proxy_job_cancelled(Proxies& proxies, const ProxyJob& job);

// Bounds the proxy folder; reports nothing.
void sweep_proxy_cache(Proxies& proxies);
// The same over a given folder.
void sweep_proxy_folder(Proxies& proxies, const fs::path& dir);

// "studio_proxy_status": the recorded statuses of the paths that have one, in request order.
Json proxy_status_command(Proxies& proxies, const std::vector<std::string>& paths);
// "studio_proxy_cancel": removes queued jobs of the path (emitting "cancelled") or stops the
// running one (the worker reports it).
void proxy_cancel_command(const host::App& app, Proxies& proxies, const std::string& path);
// The blocking step of "studio_proxy_keep": the proxies of the paths that pass the guard,
// touched when present.
std::set<fs::path> collect_kept_proxies(const std::vector<std::string>& paths);
// "studio_proxy_keep": replaces the kept set; the file work runs on the blocking pool.
Status proxy_keep_command(const host::App& app, Proxies& proxies, const std::vector<std::string>& paths);

}  // namespace zentrova::studio
