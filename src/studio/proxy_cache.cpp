/*
 * Keeps the studio's cache of proxy videos in the "studio-proxies" data folder, one file per
 * source named by an FNV-1a hash of the source's path, size and modification second, with a
 * ".part" sibling for work in progress. `mu` guards the shared state: statuses, queue, current
 * job, cancel requests and the kept set. `emit_mu` makes status events go out in the order the
 * statuses are stored. Cancel marks the running child's slot and kills its process. The sweep
 * deletes the oldest proxies not in the kept set until the folder fits the cache limit, and
 * shutdown stops and joins both threads.
 */
#include "studio/proxy_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/folders.h"
#include "core/fs.h"
#include "gsi/detection.h"
#include "recorder/encoders.h"
#include "recorder/state.h"
#include "studio/media_access.h"

namespace zentrova::studio {

namespace {

// Whole seconds since 1970 of a file's modification time; 0 before 1970.
std::uint64_t mtime_seconds(const struct stat& st) {
  // A file dated at or before 1970 gets 0 and so sorts first in the sweep.
  return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

}  // namespace

std::string_view proxy_state_text(ProxyState state) {
  switch (state) {
    case ProxyState::original: return "original";
    case ProxyState::queued: return "queued";
    case ProxyState::paused: return "paused";
    case ProxyState::preparing: return "preparing";
    case ProxyState::ready: return "ready";
    case ProxyState::failed: return "failed";
    case ProxyState::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumerators, which is reported as failed.
  return "failed";
}

Json ProxyStatus::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["state"] = std::string(proxy_state_text(state));
  j["progress"] = progress;
  j["proxyPath"] = json_or_null(proxy_path);
  return j;
}

Proxies::Proxies(ProxyTuning tuning) : tuning_(std::move(tuning)) {
  // Only hooks left empty get the defaults, so a hook given in the tuning is kept.
  if (!tuning_.game_running) tuning_.game_running = [] { return gsi::game_running().has_value(); };
  if (!tuning_.recorder_capturing) {
    tuning_.recorder_capturing = [](const host::App& app) { return recorder::recorder_is_running(app); };
  }
  if (!tuning_.probe_encoders) {
    tuning_.probe_encoders = [](const std::string& ffmpeg) { return recorder::probe_encoders(ffmpeg); };
  }
}

Proxies::~Proxies() { shutdown(); }

bool Proxies::start_worker_locked(std::function<void()> body) {
  if (stopping) return false;
  std::lock_guard t(threads_mu_);
  worker_ = std::thread(std::move(body));
  return true;
}

void Proxies::start_sweep(std::function<void()> body) {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
  }
  std::lock_guard t(threads_mu_);
  // Once a sweep thread has been started, sweep_ stays joinable until shutdown joins it, so later
  // calls start nothing.
  if (sweep_.joinable()) return;
  sweep_ = std::thread(std::move(body));
}

void Proxies::shutdown() {
  std::shared_ptr<ChildSlot> slot;
  {
    std::lock_guard lock(mu);
    stopping = true;
    if (current) slot = current->slot;
  }
  wake.notify_all();
  // The slot is marked and its process killed after `mu` is released, so a worker waiting on its
  // child can finish before the join below.
  if (slot) {
    std::lock_guard s(slot->mu);
    slot->cancelled = true;
    if (slot->process) (void)slot->process->kill();
  }
  std::lock_guard t(threads_mu_);
  if (worker_.joinable()) worker_.join();
  if (sweep_.joinable()) sweep_.join();
}

Result<fs::path> proxies_dir() { return app_data_subdir("studio-proxies"); }

std::uint64_t fnv1a64(std::string_view bytes) {
  // The standard 64-bit FNV-1a offset basis and prime.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Result<fs::path> proxy_path(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return error(errno_text(errno));
  auto dir = proxies_dir();
  if (!dir) return std::move(dir).take_error();
  // For a 1000-byte source modified at second 42 the key is "<path>|1000|42|720p60"; a change of
  // size or time gives a new name, so a changed source never reuses an old proxy.
  const std::string key = path_text(source) + "|" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + "|" +
                          std::to_string(mtime_seconds(st)) + "|720p60";
  char name[32];
  // Sixteen hex digits plus ".mp4" and the terminator fit in the 32 bytes.
  std::snprintf(name, sizeof name, "%016llx.mp4", static_cast<unsigned long long>(fnv1a64(key)));
  return *dir / name;
}

fs::path proxy_part_path(const fs::path& proxy) {
  fs::path part = proxy;
  part.replace_extension("part");
  return part;
}

void touch_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Only the modification time becomes now and the access time is left as it is; the sweep orders
  // by that time, so a touched proxy is deleted last. Failures are ignored.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

void emit_proxy_status(const host::App& app, Proxies& proxies, const ProxyStatus& status) {
  // Held over both the store and the emit, so events leave in the order statuses change; `mu` is
  // released before the emit.
  std::lock_guard order(proxies.emit_mu);
  {
    std::lock_guard lock(proxies.mu);
    proxies.statuses.insert_or_assign(status.path, status);
  }
  app.emit(kProxyEvent, status.to_json());
}

void mark_queued_jobs(const host::App& app, Proxies& proxies, ProxyState state) {
  std::lock_guard order(proxies.emit_mu);
  std::vector<ProxyStatus> changed;
  {
    std::lock_guard lock(proxies.mu);
    for (const auto& job : proxies.queue) {
      auto it = proxies.statuses.find(job.path);
      // Jobs already in the target state are skipped, so only real changes are stored and emitted,
      // each with progress 0 and no proxy path.
      if (it != proxies.statuses.end() && it->second.state == state) continue;
      changed.push_back(ProxyStatus{job.path, state, 0.0, std::nullopt});
      proxies.statuses.insert_or_assign(job.path, changed.back());
    }
  }
  for (const auto& s : changed) app.emit(kProxyEvent, s.to_json());
}

// Takes no lock; proxy_status_command calls it with `mu` held.
std::optional<ProxyStatus> find_proxy_status(const Proxies& proxies, const std::string& path) {
  auto it = proxies.statuses.find(path);
  if (it == proxies.statuses.end()) return std::nullopt;
  return it->second;
}

bool proxy_job_cancelled(Proxies& proxies, const ProxyJob& job) {
  std::lock_guard lock(proxies.mu);
  return proxies.cancel_requests.count(job.path) > 0;
}

void sweep_proxy_folder(Proxies& proxies, const fs::path& dir) {
  std::set<fs::path> kept;
  {
    std::lock_guard lock(proxies.mu);
    // A copy of the kept set, so the folder listing below runs without `mu`.
    kept = proxies.kept_proxies;
  }
  struct Noted {
    fs::path path;
    std::uint64_t size;
    std::uint64_t mtime;
  };
  std::vector<Noted> proxies_found;
  std::vector<fs::path> parts;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while listing ends the sweep before anything is removed.
    if (ec) return;
    const fs::path& p = it->path();
    const std::string ext = p.has_extension() ? p.extension().string() : std::string();
    if (ext == ".part") {
      parts.push_back(p);
    } else if (ext == ".mp4") {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      proxies_found.push_back({p, static_cast<std::uint64_t>(st.st_size), mtime_seconds(st)});
    }
  }
  if (proxies.tuning().sweep_listed) proxies.tuning().sweep_listed();
  {
    // Decided and done under the lock: a job that starts meanwhile cannot lose its part file.
    std::lock_guard lock(proxies.mu);
    if (!proxies.current) {
      for (const auto& p : parts) fs::remove(p, ec);
    }
  }
  std::uint64_t total = 0;
  for (const auto& n : proxies_found) total += n.size;
  // Oldest first, with equal seconds left in listing order. Kept proxies count toward the total
  // but are never deleted: with limit 100 and unkept files of 60 (oldest), 50 and 40, only the 60
  // goes and 90 remains.
  std::stable_sort(proxies_found.begin(), proxies_found.end(),
                   [](const Noted& a, const Noted& b) { return a.mtime < b.mtime; });
  std::vector<fs::path> doomed;
  for (const auto& n : proxies_found) {
    if (total <= proxies.tuning().cache_limit_bytes) break;
    if (kept.count(n.path)) continue;
    doomed.push_back(n.path);
    total -= std::min(total, n.size);
  }
  for (const auto& p : doomed) fs::remove(p, ec);
}

void sweep_proxy_cache(Proxies& proxies) {
  auto dir = proxies_dir();
  if (!dir) return;
  sweep_proxy_folder(proxies, *dir);
}

Json proxy_status_command(Proxies& proxies, const std::vector<std::string>& paths) {
  Json out = Json::array();
  std::lock_guard lock(proxies.mu);
  for (const auto& p : paths) {
    if (auto s = find_proxy_status(proxies, p)) out.push_back(s->to_json());
  }
  return out;
}

void proxy_cancel_command(const host::App& app, Proxies& proxies, const std::string& path) {
  std::shared_ptr<ChildSlot> slot;
  {
    std::lock_guard order(proxies.emit_mu);
    const ProxyStatus cancelled{path, ProxyState::cancelled, 0.0, std::nullopt};
    bool removed = false;
    {
      std::lock_guard lock(proxies.mu);
      const auto before = proxies.queue.size();
      // Queued jobs for the path are dropped and reported cancelled here; a running job gets a
      // cancel request and its child killed, and its status is not emitted here.
      std::erase_if(proxies.queue, [&](const ProxyJob& j) { return j.path == path; });
      removed = proxies.queue.size() != before;
      if (removed) proxies.statuses.insert_or_assign(path, cancelled);
      if (proxies.current && proxies.current->path == path) {
        slot = proxies.current->slot;
        proxies.cancel_requests.insert(path);
      }
    }
    if (removed) app.emit(kProxyEvent, cancelled.to_json());
  }
  if (!slot) return;
  std::lock_guard s(slot->mu);
  slot->cancelled = true;
  if (slot->process) (void)slot->process->kill();
}

std::set<fs::path> collect_kept_proxies(const std::vector<std::string>& paths) {
  std::set<fs::path> kept;
  for (const auto& p : paths) {
    // Each path passes the access guard first. A proxy's path is kept even before the file exists,
    // and an existing proxy is touched so it sorts as newest.
    auto source = checked_studio_path(p);
    if (!source) continue;
    auto proxy = proxy_path(*source);
    if (!proxy) continue;
    std::error_code ec;
    if (fs::is_regular_file(*proxy, ec)) touch_file(*proxy);
    kept.insert(*proxy);
  }
  return kept;
}

Status proxy_keep_command(const host::App& app, Proxies& proxies, const std::vector<std::string>& paths) {
  std::set<fs::path> kept;
  try {
    kept = app.tasks().blocking([paths] { return collect_kept_proxies(paths); });
  } catch (const std::exception& e) {
    return error(e.what());
  }
  std::lock_guard lock(proxies.mu);
  // Replaces the whole kept set, so a proxy whose source is left out of a later call loses its
  // protection.
  proxies.kept_proxies = std::move(kept);
  return {};
}

}  // namespace zentrova::studio
