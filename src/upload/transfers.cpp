/*
 * Keeps the table of open upload transfers, keyed by id. Each entry is a shared TransferRecord of
 * atomic counters and a cancel token, which part uploads update and progress reports read. The
 * mutex guards only the map: readers copy out shared pointers and read the atomics outside the
 * lock. Quitting cancels every transfer, emits the cleanup event, and then exits either at once,
 * on upload_cleanup_done, or when a watchdog on the blocking pool runs out. build_upload_source
 * turns a clip entry into the JSON description of an upload source.
 */
#include "upload/transfers.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "library/clip_listing.h"

namespace zentrova::upload {

void subtract_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t now = counter.load();
  // compare_exchange_weak reloads `now` on each failure, so concurrent updates are not lost. The
  // result floors at zero: counter 5 minus 8 gives 0.
  while (!counter.compare_exchange_weak(now, now > n ? now - n : 0)) {
  }
}

TransferProgress TransferProgress::of(const std::string& id, const TransferRecord& record) {
  // Each counter is loaded on its own, so the three need not come from one instant; retrying is
  // true while any part is waiting to retry.
  return TransferProgress{id, record.sent_bytes.load(), record.total_bytes.load(), record.retrying_parts.load() != 0};
}

Json TransferProgress::to_json() const {
  Json j = Json::object();
  j["transferId"] = transfer_id;
  j["sentBytes"] = sent_bytes;
  j["totalBytes"] = total_bytes;
  j["retrying"] = retrying;
  return j;
}

std::vector<TransferProgress> Transfers::list() const {
  std::vector<std::pair<std::string, std::shared_ptr<TransferRecord>>> copy;
  {
    std::lock_guard lock(mu_);
    // The entries are copied under the lock and the progress is built outside it.
    copy.assign(records_.begin(), records_.end());
  }
  std::vector<TransferProgress> out;
  out.reserve(copy.size());
  for (const auto& [id, rec] : copy) out.push_back(TransferProgress::of(id, *rec));
  return out;
}

void Transfers::open(const std::string& id) {
  std::lock_guard lock(mu_);
  // try_emplace keeps the existing record and its counters when the id is already open.
  records_.try_emplace(id, std::make_shared<TransferRecord>());
}

void Transfers::cancel(const std::string& id) {
  if (auto rec = lookup(id)) rec->cancel_token.cancel();
}

void Transfers::close(const std::string& id) {
  std::shared_ptr<TransferRecord> rec;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return;
    // The record leaves the map before it is cancelled outside the lock; part tasks still holding
    // the shared pointer keep it alive.
    rec = std::move(it->second);
    records_.erase(it);
  }
  rec->cancel_token.cancel();
}

std::shared_ptr<TransferRecord> Transfers::lookup(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

bool Transfers::any_open() const {
  std::lock_guard lock(mu_);
  return !records_.empty();
}

void Transfers::cancel_all() {
  std::lock_guard lock(mu_);
  // Setting a token only wakes waiters and runs wake-up callbacks; nothing here waits.
  for (auto& [id, rec] : records_) rec->cancel_token.cancel();
}

void register_upload_states(const host::App& app, UploadTimings timings) {
  auto transfers = std::make_shared<Transfers>(timings);
  // The exit hook is added only when manage accepts this table; on exit it ends any watchdog wait
  // early.
  if (!app.manage(transfers)) return;
  app.on_exit([transfers](int) { transfers->watchdog_stop().cancel(); });
}

bool any_transfer_open(const host::App& app) {
  auto t = app.state<Transfers>();
  return t && t->any_open();
}

void begin_upload_cleanup(const host::App& app, bool quit) {
  auto transfers = app.state<Transfers>();
  if (transfers) transfers->cancel_all();
  Json payload = Json::object();
  payload["quit"] = quit;
  app.emit(kCleanupEvent, payload);
  if (!quit) return;
  if (!transfers) {
    app.exit(0);
    return;
  }
  // When claim_watchdog returns false, no further watchdog is started.
  if (!transfers->claim_watchdog()) return;
  // The watchdog runs on the blocking pool (owned and joined by the task runtime); its wait
  // ends early when the application exits by another road.
  try {
    app.tasks().spawn_blocking([app, transfers] {
      // wait_for returns true when the stop token is cancelled; only when quit_watchdog elapses
      // first does the watchdog exit the application.
      if (!transfers->watchdog_stop().wait_for(transfers->timings().quit_watchdog)) app.exit(0);
    });
  } catch (const std::exception&) {
    // No thread for the watchdog: end now rather than never.
    app.exit(0);
  }
}

void upload_cleanup_done(const host::App& app, bool quit) {
  if (quit) app.exit(0);
}

Json build_upload_source(const library::ClipEntry& entry) {
  std::optional<std::string> poster_path;
  std::optional<std::uint64_t> poster_bytes;
  if (entry.poster_path) {
    struct stat st {};
    // The poster is reported only when stat succeeds, and its size comes from stat rather than
    // from the entry.
    if (::stat(entry.poster_path->c_str(), &st) == 0) {
      poster_path = entry.poster_path;
      poster_bytes = static_cast<std::uint64_t>(st.st_size);
    }
  }
  std::uint64_t duration_ms = 0;
  if (entry.duration_seconds) {
    double d = *entry.duration_seconds;
    // NaN and negative durations become 0. Milliseconds at or beyond 2^64, infinity included,
    // saturate; for example 12.5 s becomes 12500.
    if (std::isnan(d) || d < 0) d = 0;
    double ms = d * 1000.0;
    duration_ms = ms >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
  }
  std::string local_id = entry.name;
  // Only a lowercase ".mp4" suffix is removed: "match.mp4" becomes "match", while "x.MP4" is kept
  // whole.
  if (local_id.size() >= 4 && local_id.compare(local_id.size() - 4, 4, ".mp4") == 0) local_id.resize(local_id.size() - 4);

  Json j = Json::object();
  j["localId"] = local_id;
  j["path"] = entry.path;
  j["sizeBytes"] = entry.size_bytes;
  j["posterPath"] = json_or_null(poster_path);
  j["posterBytes"] = json_or_null(poster_bytes);
  j["durationSeconds"] =
      entry.duration_seconds && std::isfinite(*entry.duration_seconds) ? Json(*entry.duration_seconds) : Json(nullptr);
  j["width"] = json_or_null(entry.width);
  j["height"] = json_or_null(entry.height);
  // The recording start is creation minus duration, floored at 0: 100000 minus 12500 gives 87500.
  j["recordedAtMs"] = entry.created_at_ms > duration_ms ? entry.created_at_ms - duration_ms : 0;
  j["session"] = entry.session;
  j["cloudClipId"] = json_or_null(entry.cloud_clip_id);
  j["title"] = json_or_null(entry.title);
  j["game"] = json_or_null(entry.game);
  return j;
}

Result<Json> upload_source(const host::App& app, const std::string& path) {
  auto canon = library::checked_clip_path(path, {"mp4"});
  if (!canon) return std::move(canon).take_error();
  std::optional<library::ClipEntry> entry;
  try {
    // ensure_poster runs through tasks().blocking. A thrown exception's text becomes the error,
    // and an empty entry becomes clipNotFound.
    entry = app.tasks().blocking([clip = *canon] { return library::ensure_poster(clip); });
  } catch (const std::exception& e) {
    return error(e.what());
  }
  if (!entry) return error("clipNotFound");
  return build_upload_source(*entry);
}

}  // namespace zentrova::upload
