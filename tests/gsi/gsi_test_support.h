// Doubles for the game side's tests: a virtual clock whose delayed jobs run when the test moves
// time on, a recording automatic-clip sink, and an application with the game records.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "gsi/links.h"
#include "gsi/records.h"
#include "host/app.h"
#include "support/temp_home.h"

namespace zentrova::gsi::testing {

using std::chrono::milliseconds;

// Neither time moves on its own: wall and monotonic time advance only through advance and
// advance_to, and run_after only queues work. One mutex guards every field.
class VirtualClock final : public GameClock {
 public:
  // Wall time at the clock's start; at() adds offsets to it to give the times that handlers stamp
  // on events.
  static constexpr std::uint64_t kStartWallMs = 1'760'000'000'000ULL;

  std::uint64_t wall_ms() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime mono() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void run_after(const host::App&, milliseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mu_);
    // The due time is counted on the monotonic clock from the current time, and seq records queue
    // order so that jobs due at the same moment run first come, first served.
    jobs_.push_back(Job{mono_ + delay, seq_++, std::move(work)});
  }

  // Milliseconds since the clock's start.
  std::uint64_t elapsed_ms() {
    std::lock_guard lock(mu_);
    return wall_ - kStartWallMs;
  }

  // Moves time on to `offset_ms` after the start, running every job that falls due on the way
  // at its own time, in order.
  void advance_to(std::uint64_t offset_ms) {
    const MonoTime target = start_mono() + milliseconds(offset_ms);
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mu_);
        // Picks the job due earliest, breaking ties by seq.
        auto due = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        // A job due exactly at the target still runs; the loop stops only when nothing is due at
        // or before it.
        if (due == jobs_.end() || due->due > target) break;
        // The clock moves to the job's due time before the job runs, so the work sees its own
        // moment. The max keeps time from going back when a job is already overdue.
        set_locked(std::max(due->due, mono_));
        work = std::move(due->work);
        jobs_.erase(due);
      }
      // The work runs outside the lock because it may read the clock or call run_after, both of
      // which take the same mutex. Jobs it queues are seen on the next pass.
      work();
    }
    std::lock_guard lock(mu_);
    // A target in the past leaves the time unchanged, so the clock never goes back.
    if (target > mono_) set_locked(target);
  }
  void advance(milliseconds by) { advance_to(elapsed_ms() + static_cast<std::uint64_t>(by.count())); }

  std::size_t pending_jobs() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

 private:
  struct Job {
    MonoTime due;
    std::uint64_t seq;
    std::function<void()> work;
  };
  // Monotonic time starts 1000 hours after MonoTime's zero point.
  static MonoTime start_mono() { return MonoTime{} + std::chrono::hours(1000); }
  void set_locked(MonoTime t) {
    // Wall time moves by the same whole milliseconds as monotonic time, keeping the two in step.
    // Callers pass a t no earlier than mono_.
    wall_ += static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(t - mono_).count());
    mono_ = t;
  }

  std::mutex mu_;
  std::uint64_t wall_ = kStartWallMs;
  MonoTime mono_ = start_mono();
  std::uint64_t seq_ = 0;
  std::vector<Job> jobs_;
};

// Records every hand-over with the clock's time at the moment of the save.
class RecordingSink final : public AutoClipSink {
 public:
  struct Saved {
    AutoClipRequest request;
    std::uint64_t saved_at_offset_ms;
  };
  RecordingSink(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

  Status save_auto_clip(const host::App&, AutoClipRequest request) override {
    std::lock_guard lock(mu_);
    // The request is recorded before the failure check, so a save that answers an error is still
    // listed. The offset is the clock's time at hand-over, or 0 without a clock.
    saved_.push_back({std::move(request), clock_ ? clock_->elapsed_ms() : 0});
    if (!fail_with_.empty()) return error(fail_with_);
    return {};
  }
  std::vector<Saved> saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }
  // A non-empty code makes every later save answer that error; an empty one restores success.
  void fail_with(std::string code) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(code);
  }

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::mutex mu_;
  std::vector<Saved> saved_;
  std::string fail_with_;
};

// An application holding the game records and links driven by the doubles.
struct GameSideApp {
  host::App app = host::App::create(host::App::Options{1, 4});
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(clock);
  std::shared_ptr<Cs2> cs2 = std::make_shared<Cs2>();
  std::shared_ptr<Dota2> dota2 = std::make_shared<Dota2>();
  std::shared_ptr<GameLinks> links = std::make_shared<GameLinks>();
  GameSwitches switches;
  bool recorder_running = false;
  int ace_chimes = 0;

  // With virtual_clock false the links keep their own clock, while the sink and the three
  // callbacks are always set. The callbacks read and change this object's fields.
  explicit GameSideApp(bool virtual_clock = true) {
    app.manage(cs2);
    app.manage(dota2);
    app.manage(links);
    if (virtual_clock) links->set_clock(clock);
    links->set_auto_clip_sink(sink);
    links->set_switches([this] { return switches; });
    links->set_recorder_running([this] { return recorder_running; });
    links->set_ace_chime([this] { ++ace_chimes; });
  }
  // The callbacks capture this, so a copy would leave them working on the original object.
  GameSideApp(const GameSideApp&) = delete;
  GameSideApp& operator=(const GameSideApp&) = delete;
};

inline std::uint64_t at(std::uint64_t offset_ms) { return VirtualClock::kStartWallMs + offset_ms; }

inline fs::path gsi_fixture(const std::string& name) {
  return zentrova::testing::source_dir() / "tests" / "fixtures" / "gsi" / name;
}
inline fs::path real_post(const std::string& name) {
  return zentrova::testing::shared_dir() / "realdata" / "gsi" / name;
}
// A missing file and bad JSON both give a null Json; callers check is_object to catch either.
inline Json load_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Json();
  return parse_json(*text).value_or(Json());
}

}  // namespace zentrova::gsi::testing
