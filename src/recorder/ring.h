// The segment ring: the capture's 2-second MPEG-TS segments "seg_<n>.ts" in the buffer folder,
// numbered on across every ffmpeg run of the process, so a name never comes back within a
// recording and a restarted capture never writes over what the run before it left. The ring's
// length is kept by the recorder, not by the muxer: `SegmentRing::prune` removes what lies beyond
// it, except what a save or a session still holds and the segment being written.
//
// The ring also knows which ffmpeg run is writing: the segments it numbered are its own, and the
// newest of them is open until that ffmpeg has exited; every other segment is final. A stop
// keeps its run marked as writing until the process is gone, so a save that waits for footage
// meanwhile takes the segment the graceful stop writes out.
//
// Threads: every member may be called from any thread; the ring's lock is taken last (nothing
// else is locked while it is held) and held only for bookkeeping and file removals.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrova::recorder {

namespace fs = std::filesystem;
using WallTime = std::chrono::system_clock::time_point;

// A ring segment as listed.
struct SegmentEntry {
  fs::path path;
  WallTime written;  // last-write time from the listing
  std::uint64_t number = 0;
  std::uint64_t bytes = 0;  // its size at the listing
};

// The number in a ring segment's name ("seg_042.ts": 42), nothing for any other name.
std::optional<std::uint64_t> segment_number(std::string_view file_name);

// Every ring segment of the folder ("seg_<n>.ts"), in the order they were written: by number.
std::vector<SegmentEntry> list_segments(const fs::path& folder);

// The writing run's open segment within a listing: the newest segment numbered from
// `writing_from`, when a run writes and has opened one.
const SegmentEntry* open_segment(const std::vector<SegmentEntry>& ring, std::optional<std::uint64_t> writing_from);

class SegmentRing {
 public:
  // A hold keeps segments from being removed: those numbered from `from` to `to` (inclusive).
  // Released when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(SegmentRing* ring, std::uint64_t id) : ring_(ring), id_(id) {}
    Hold(Hold&& other) noexcept : ring_(std::exchange(other.ring_, nullptr)), id_(other.id_) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Keeps only the segments numbered from `from` to `to`.
    void narrow(std::uint64_t from, std::uint64_t to);
    void release();
    std::uint64_t id() const { return id_; }

   private:
    SegmentRing* ring_ = nullptr;
    std::uint64_t id_ = 0;
  };

  static constexpr std::uint64_t kNoEnd = UINT64_MAX;

  // The folder the ring lives in; set by the first run or recording.
  std::optional<fs::path> folder() const;

  // A new recording in `folder`: segments numbered before the next number belong to earlier
  // recordings and are pruned once nothing holds them.
  void begin_recording(const fs::path& folder);
  // The first number of the current recording.
  std::uint64_t recording_floor() const;

  // A new ffmpeg run in `folder` (the previous one has exited): the number it starts its segments
  // at (after every segment there and every number handed out before), marked as writing.
  std::uint64_t begin_run(const fs::path& folder);
  // The run's ffmpeg has exited: every segment is final.
  void end_run();
  // The first number of the run that is writing; nothing when no ffmpeg writes.
  std::optional<std::uint64_t> writing_from() const;

  // Holds segments numbered from `from` on (narrowed once the holder knows what it needs).
  Hold hold_from(std::uint64_t from);
  // The same by id, for holders that are plain records (a session): 0 is no hold.
  std::uint64_t acquire(std::uint64_t from, std::uint64_t to = kNoEnd);
  void move(std::uint64_t id, std::uint64_t from, std::uint64_t to = kNoEnd);
  void release(std::uint64_t id);

  // Removes the segments of earlier recordings and all but the newest `keep` of the current
  // one, passing over held segments and the open one. Answers the number removed.
  std::size_t prune(std::size_t keep);

  // Removes every segment numbered `from` or later, held or not: footage whose times cannot be
  // trusted (the clock jumped while it was written). Called while no run writes. Answers the
  // number removed.
  std::size_t discard_from(std::uint64_t from);

 private:
  bool held(std::uint64_t number) const;  // under mu_

  mutable std::mutex mu_;
  std::optional<fs::path> folder_;
  std::uint64_t next_ = 0;   // the number after every one handed out so far
  std::uint64_t floor_ = 0;  // the current recording's first number
  std::optional<std::uint64_t> writing_from_;
  std::uint64_t next_hold_ = 1;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> holds_;
};

}  // namespace zentrova::recorder
