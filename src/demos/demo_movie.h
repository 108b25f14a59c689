// DemoMovie: the one state object of the demo library and the movie maker, registered at
// start-up and reached through the application handle. Each field has a mutex of its own
// (`Guarded`); no operation holds two of them at once, and none is held across file, process or
// network work.
//
// Threads: any thread, through `Guarded::with`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "demos/avatar_lookups.h"
#include "demos/summary.h"
#include "demos/valve_runs.h"

namespace zentrova::demos {

// A value behind its own mutex; `with` runs a short function on it under the lock.
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// One registered demo: its 32-hex-digit id and its path exactly as registered.
struct RegistryEntry {
  std::string demo_id;
  std::filesystem::path path;
};

// The last demo link that arrived and was not taken yet.
struct PendingLink {
  std::string name;
  std::string player;  // 17 decimal digits
  std::uint32_t round = 0;
  std::optional<std::string> demo_id;  // absent when the linked file was not found
};

// The summary of the last demo inspected, shared with the movie maker.
struct InspectedDemo {
  std::string demo_id;
  std::shared_ptr<const DemoSummary> summary;
};

// How a downloaded FACEIT demo is stored, from its name's ending.
enum class FaceitArchiveKind : std::uint8_t { plain, zstd, gzip };

struct FaceitListed {
  std::filesystem::path path;
  FaceitArchiveKind kind = FaceitArchiveKind::plain;
};

// What a listing learnt from a file's first bytes, valid while its size and time stay.
struct CachedHeader {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds from the Unix epoch
  std::optional<std::string> map;
};

inline constexpr std::size_t kRegistryCapacity = 16;

class DemoMovie {
 public:
  struct Options {
    // How often an inspection reports how far it has read.
    std::chrono::milliseconds reading_interval{150};
    // The Valve helper: the program started in helper mode (empty: this program's own file),
    // how long it may run and how often it is asked whether it has ended.
    std::filesystem::path helper_program;
    std::chrono::milliseconds helper_wait{60000};
    std::chrono::milliseconds helper_poll{200};
    // The largest replay body, and the largest demo it unpacks to.
    std::uint64_t max_replay_bytes = std::uint64_t{1} << 31;
    // One avatar profile request, from connecting to the end of its body.
    std::chrono::milliseconds avatar_timeout{4000};
  };
  DemoMovie() = default;
  explicit DemoMovie(Options o) : options(o) {}

  const Options options{};

  Guarded<std::deque<RegistryEntry>> demo_registry;  // oldest first, at most 16
  Guarded<std::optional<PendingLink>> pending_link;
  Guarded<std::optional<InspectedDemo>> last_summary;
  Guarded<std::map<std::string, FaceitListed>> faceit_archives;  // key -> listed file
  Guarded<std::map<std::filesystem::path, CachedHeader>> faceit_headers;

  // Match id -> replay URL of the last successful match list.
  Guarded<std::map<std::string, std::string>> valve_urls;
  // The cancel flag of the newest replay download (null before the first one).
  Guarded<std::shared_ptr<std::atomic<bool>>> valve_cancel;
  // Match ids whose replay is downloading now (a second download of one of them is refused).
  Guarded<std::set<std::string>> valve_downloading;
  // The match-list requests: one helper run at a time (they share one result file name), on a
  // thread of its own (valve_matches.h). After `options` and `valve_urls`, which its runs use.
  ValveListRuns valve_lists;
  // SteamID64 -> avatar URL, every one found during this run.
  Guarded<std::map<std::string, std::string>> avatar_cache;
  // The avatar profile requests of every call: at most 8 at once on threads of their own, at most
  // 1024 waiting (avatars.h). After `avatar_cache`, which its replies write: torn down first.
  AvatarLookups avatar_lookups{8, 1024};

  // Serialises archive unpacking, so two openings of one key never write one part file.
  std::mutex unpacking;
  // Raised when the application exits: demo reads in progress stop at their next tick.
  std::atomic<bool> closing{false};
};

}  // namespace zentrova::demos
