/*
 * Keeps the ring's numbering, its run and recording markers and its holds under one mutex, and
 * lists and removes segment files. begin_run and begin_recording both move next_ past every number
 * handed out and every file on disk, so numbers only grow. end_run clears the writing marker and
 * moves next_ past what that run wrote. Holds are inclusive ranges kept by id; Hold is a move-only
 * handle that gives its id back when destroyed. prune and discard_from list the folder afresh on
 * each call and decide by number alone.
 */
#include "recorder/ring.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace zentrova::recorder {

namespace {

constexpr std::string_view kSegmentPrefix = "seg_";
constexpr std::string_view kSegmentSuffix = ".ts";

// Turns stat's modification time into a system_clock point.
WallTime wall_of(const struct timespec& ts) {
  using namespace std::chrono;
  return WallTime(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// The number after the highest segment number in the folder (0 for none).
std::uint64_t after_last(const fs::path& folder) {
  auto ring = list_segments(folder);
  return ring.empty() ? 0 : ring.back().number + 1;
}

}  // namespace

std::optional<std::uint64_t> segment_number(std::string_view name) {
  if (!name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  name.remove_prefix(kSegmentPrefix.size());
  name.remove_suffix(kSegmentSuffix.size());
  // An empty number or one longer than 19 characters is rejected. from_chars must consume the
  // whole rest, so "seg_12a.ts" gives nothing, while leading zeros are accepted.
  if (name.empty() || name.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

std::vector<SegmentEntry> list_segments(const fs::path& folder) {
  std::vector<SegmentEntry> out;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list; an error during iteration stops the
  // listing with what was read so far.
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto number = segment_number(name);
    if (!number) continue;
    fs::path p = folder / name;
    struct stat st {};
    // Entries that cannot be stat'ed, or that are not regular files (a folder named like a
    // segment), are left out.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({p, wall_of(st.st_mtim), *number, static_cast<std::uint64_t>(st.st_size)});
  }
  // Directory order is unspecified, so the list is sorted by number.
  std::sort(out.begin(), out.end(), [](const SegmentEntry& a, const SegmentEntry& b) { return a.number < b.number; });
  return out;
}

const SegmentEntry* open_segment(const std::vector<SegmentEntry>& ring, std::optional<std::uint64_t> writing_from) {
  // Example: with writing_from 10 and a newest segment of 9, the run has not opened a segment yet,
  // so nothing is open.
  if (!writing_from || ring.empty() || ring.back().number < *writing_from) return nullptr;
  return &ring.back();
}

SegmentRing::Hold& SegmentRing::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Releases its own hold before taking the other's, so the hold it replaces is not left in
    // holds_.
    release();
    ring_ = std::exchange(other.ring_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void SegmentRing::Hold::narrow(std::uint64_t from, std::uint64_t to) {
  if (ring_) ring_->move(id_, from, to);
}

void SegmentRing::Hold::release() {
  // Clearing ring_ first makes a second release, or the destructor after it, do nothing.
  if (ring_) std::exchange(ring_, nullptr)->release(id_);
}

std::optional<fs::path> SegmentRing::folder() const {
  std::lock_guard lock(mu_);
  return folder_;
}

void SegmentRing::begin_recording(const fs::path& folder) {
  std::lock_guard lock(mu_);
  folder_ = folder;
  // Example: next_ is 5 but the folder holds up to seg_12 from an earlier process, so numbering
  // goes on at 13.
  next_ = std::max(next_, after_last(folder));
  // Everything below the floor counts as an earlier recording, which prune removes once nothing
  // holds it.
  floor_ = next_;
}

std::uint64_t SegmentRing::recording_floor() const {
  std::lock_guard lock(mu_);
  return floor_;
}

std::uint64_t SegmentRing::begin_run(const fs::path& folder) {
  std::lock_guard lock(mu_);
  folder_ = folder;
  next_ = std::max(next_, after_last(folder));
  // next_ is not advanced here; end_run moves it past what this run wrote.
  writing_from_ = next_;
  return next_;
}

void SegmentRing::end_run() {
  std::lock_guard lock(mu_);
  writing_from_.reset();
  // Moves past the run's files so the next run cannot reuse their numbers.
  if (folder_) next_ = std::max(next_, after_last(*folder_));
}

std::optional<std::uint64_t> SegmentRing::writing_from() const {
  std::lock_guard lock(mu_);
  return writing_from_;
}

SegmentRing::Hold SegmentRing::hold_from(std::uint64_t from) { return Hold(this, acquire(from)); }

std::uint64_t SegmentRing::acquire(std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(mu_);
  // Ids start at 1, so 0 never names a hold; moving or releasing an unknown id does nothing.
  const std::uint64_t id = next_hold_++;
  holds_[id] = {from, to};
  return id;
}

void SegmentRing::move(std::uint64_t id, std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(id);
  if (it != holds_.end()) it->second = {from, to};
}

void SegmentRing::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  holds_.erase(id);
}

bool SegmentRing::held(std::uint64_t number) const {
  // Ranges are inclusive; with kNoEnd a hold covers everything from its start on.
  return std::any_of(holds_.begin(), holds_.end(),
                     [number](const auto& h) { return number >= h.second.first && number <= h.second.second; });
}

std::size_t SegmentRing::prune(std::size_t keep) {
  std::lock_guard lock(mu_);
  if (!folder_) return 0;
  const auto ring = list_segments(*folder_);
  const SegmentEntry* open = open_segment(ring, writing_from_);
  // Only segments of the current recording count toward keep.
  const std::size_t current = static_cast<std::size_t>(std::count_if(
      ring.begin(), ring.end(), [this](const SegmentEntry& e) { return e.number >= floor_; }));
  // Example: floor 10, earlier segments 3 and 4, current 10 to 19, keep 6: current is 10 and
  // beyond is 4, so 3, 4 and 10 to 13 are removed and the loop stops at 14. A held or open one
  // among them still uses up its turn.
  std::size_t beyond = current > keep ? current - keep : 0;  // the oldest of this recording to go
  std::size_t removed = 0;
  for (const auto& e : ring) {
    const bool earlier = e.number < floor_;
    if (!earlier) {
      // The listing is sorted, so once beyond reaches zero every later segment is among the newest
      // keep.
      if (beyond == 0) break;
      --beyond;
    }
    if (&e == open || held(e.number)) continue;
    std::error_code ec;
    // A removal that fails is not counted, and that file stays for the next prune.
    if (fs::remove(e.path, ec)) ++removed;
  }
  return removed;
}

std::size_t SegmentRing::discard_from(std::uint64_t from) {
  std::lock_guard lock(mu_);
  if (!folder_) return 0;
  std::size_t removed = 0;
  for (const auto& e : list_segments(*folder_)) {
    std::error_code ec;
    // Held segments go as well.
    if (e.number >= from && fs::remove(e.path, ec)) ++removed;
  }
  return removed;
}

}  // namespace zentrova::recorder
