// The transfer registry: one record per open upload (its cancellation token and progress
// counters), the registry commands, the upload source of a library clip and the quit clean-up
// (every transfer cancelled, the page told with "upload://cleanup", the process ended when the
// page answers or when the watchdog fires).
//
// Threads: the registry is safe from any thread; its lock is held for one map operation only.
// The counters of a record are atomic and change without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/clip_records.h"

namespace zentrova::upload {

inline constexpr const char* kProgressEvent = "upload://progress";
inline constexpr const char* kCleanupEvent = "upload://cleanup";

// The times the upload side keeps; tests shorten them.
struct UploadTimings {
  std::chrono::milliseconds quit_watchdog{7000};
  std::chrono::milliseconds retry_waits[2] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)};
  std::chrono::milliseconds stall_limit{45000};
  std::chrono::milliseconds stall_check_every{3000};
  std::chrono::milliseconds progress_every{250};
};

struct TransferRecord {
  CancelToken cancel_token;
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> retrying_parts{0};
};

// Takes `n` from the counter without going below 0.
void subtract_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n);

struct TransferProgress {
  std::string transfer_id;
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool retrying = false;

  static TransferProgress of(const std::string& id, const TransferRecord& record);
  Json to_json() const;
};

class Transfers {
 public:
  explicit Transfers(UploadTimings timings = {}) : timings_(timings) {}

  std::vector<TransferProgress> list() const;
  // A new record for an unknown id; a known id keeps its record.
  void open(const std::string& id);
  // Sets the token; the record stays listed. Unknown ids are ignored.
  void cancel(const std::string& id);
  // Removes the record and sets its token. Unknown ids are ignored.
  void close(const std::string& id);
  std::shared_ptr<TransferRecord> lookup(const std::string& id) const;
  bool any_open() const;
  // Sets the token of every record (they stay registered).
  void cancel_all();

  const UploadTimings& timings() const { return timings_; }

  // The quit watchdog: started at most once; `watchdog_stop` ends its wait (at exit).
  bool claim_watchdog() { return !watchdog_started_.exchange(true); }
  const CancelToken& watchdog_stop() const { return watchdog_stop_; }

 private:
  UploadTimings timings_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TransferRecord>> records_;
  std::atomic<bool> watchdog_started_{false};
  CancelToken watchdog_stop_;
};

// Registers an empty registry and stops its watchdog when the application exits.
void register_upload_states(const host::App& app, UploadTimings timings = {});

bool any_transfer_open(const host::App& app);

// Cancels every transfer and tells the page ("upload://cleanup" {"quit": quit}); with quit,
// the watchdog ends the process after the watchdog time unless the page answers first.
// Returns at once.
void begin_upload_cleanup(const host::App& app, bool quit);

// "upload_cleanup_done": with quit the application exits with code 0.
void upload_cleanup_done(const host::App& app, bool quit);

// The description of a library clip for the page's upload request (13 members).
Json build_upload_source(const library::ClipEntry& entry);

// "recorder_upload_source": guard, poster and details on the blocking pool, the description.
Result<Json> upload_source(const host::App& app, const std::string& path);

}  // namespace zentrova::upload
