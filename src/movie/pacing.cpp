/*
 * Splits a tick span at quiet gaps: the in-span marks are sorted and deduplicated, and every gap
 * of at least kQuietTicks between neighbouring marks ends the last part kKeepAfterTicks after the
 * earlier mark and starts a new one kKeepBeforeTicks before the later.
 */
#include "movie/pacing.h"

#include <algorithm>

namespace zentrova::movie {

namespace {

constexpr std::int64_t kQuietTicks = 321;     // a gap of more than 5 seconds
constexpr std::int64_t kKeepAfterTicks = 96;  // 1.5 seconds after the last action
constexpr std::int64_t kKeepBeforeTicks = 128;  // 2 seconds before the next action

}  // namespace

std::vector<TakePart> split_take_parts(std::uint32_t from, std::uint32_t to, const std::vector<std::uint32_t>& markers) {
  std::vector<std::uint32_t> marks;
  for (std::uint32_t m : markers) {
    if (m >= from && m <= to) marks.push_back(m);
  }
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());

  std::vector<TakePart> parts{{from, to}};
  for (std::size_t i = 1; i < marks.size(); ++i) {
    const std::int64_t e = marks[i - 1], f = marks[i];
    if (f - e < kQuietTicks) continue;
    TakePart& last = parts.back();
    const std::int64_t cut_end = e + kKeepAfterTicks, resume = f - kKeepBeforeTicks;
    // E.g. span 0..2000 with marks 100 and 600: the 500-tick gap cuts at 196 and resumes at 472,
    // giving (0,196) and (472,2000).
    if (cut_end > last.first && resume < last.second) {
      const std::uint32_t old_end = last.second;
      last.second = static_cast<std::uint32_t>(cut_end);
      parts.emplace_back(static_cast<std::uint32_t>(resume), old_end);
    }
  }
  return parts;
}

}  // namespace zentrova::movie
