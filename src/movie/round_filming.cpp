/*
 * Films a round movie and reports its progress. film_round first sends the setup, spectator, voice
 * and every scheduled span command. It then seeks to just before the first span, resumes playback
 * and polls the demo tick until it sees the finish marker, a failure, the deadline or
 * cancellation. movie_seconds_at and round_fraction place a demo tick on the movie's own timeline,
 * and RemainingEstimate turns that into the reported fraction and seconds left.
 */
#include "movie/round_filming.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/log.h"

namespace zentrova::movie {
namespace {

using Clock = std::chrono::steady_clock;
// The first SteamID64; account_id subtracts it to get the id that spec_lock_to_accountid takes.
constexpr PlayerId kFirstSteamId = 76561197960265728ull;

}  // namespace

std::optional<std::pair<double, std::optional<std::uint32_t>>> RemainingEstimate::next(double fraction,
                                                                                       double elapsed) {
  const double x = std::clamp(fraction, 0.0, 1.0);
  // Readings that do not grow are dropped, and last_ starts at 0, so a fraction of 0 is never
  // reported.
  if (x <= last_) return std::nullopt;
  last_ = x;
  if (!baseline_) {
    baseline_ = {elapsed, x};
    return std::make_pair(x, std::optional<std::uint32_t>());
  }
  const double dt = std::max(elapsed - baseline_->first, 0.0);
  const double dx = x - baseline_->second;
  if (dx >= 0.05 && dt >= 5) {
    // Linear extrapolation from the baseline: baseline (10 s, 0.1) and now (20 s, 0.3) give dt 10,
    // dx 0.2 and ceil(0.7 × 10 / 0.2) = 35 seconds left.
    const double left = std::ceil((1 - x) * dt / dx);
    return std::make_pair(x, std::optional<std::uint32_t>(static_cast<std::uint32_t>(std::clamp(left, 0.0, 4294967295.0))));
  }
  return std::make_pair(x, std::optional<std::uint32_t>());
}

double movie_seconds_at(const std::vector<TickSpan>& spans, std::uint32_t tick) {
  double seconds = 0;
  for (const auto& s : spans) {
    // Needs ascending spans; a tick in a gap counts as the end of the span before it. With spans
    // [100,164] and [300,428], tick 332 gives 64/64 + 32/64 = 1.5 s.
    if (s.start > tick) break;
    if (tick <= s.end) return seconds + (tick - s.start) / 64.0;
    seconds += (s.end - s.start) / 64.0;
  }
  return seconds;
}

double round_fraction(const std::vector<TickSpan>& spans, std::uint32_t tick) {
  if (spans.empty()) return 0;
  if (tick >= spans.back().end) return 1;
  // The 0.001 floor keeps spans of zero total length from dividing by zero.
  return movie_seconds_at(spans, tick) / std::max(movie_seconds_at(spans, spans.back().end), 0.001);
}

std::uint64_t account_id(PlayerId steam_id) { return steam_id < kFirstSteamId ? 0 : steam_id - kFirstSteamId; }

FilmStatus film_round(ConsoleConnection& console, PlayerId player, const SlotTable& slots,
                      const std::vector<TickSpan>& spans, const std::filesystem::path& takes_folder, Voice voice,
                      bool body_cam, const std::filesystem::path& camera_script, const CancelToken& cancel,
                      const FilmHooks& hooks) {
  if (spans.empty()) return FilmError::nothing_to_film;
  const FilmTimings& tm = hooks.timings;
  const auto slot = slots.find(player);
  const bool has_slot = slot != slots.end();
  // The camera script needs the player's slot; without one, the account-id lock with spec_mode 2
  // is used even when a body cam was asked for.
  const bool cam = body_cam && has_slot;
  const std::string spectator =
      has_slot ? "spec_player " + std::to_string(slot->second) + (body_cam ? "; spec_mode 4" : "; spec_mode 2")
               : "spec_lock_to_accountid " + std::to_string(account_id(player)) + "; spec_mode 2";

  auto recording = recording_setup_commands(takes_folder);
  if (!recording) return recording.error();
  std::vector<std::string> setup = common_setup_commands();
  setup.push_back(spectator);
  setup.insert(setup.end(), recording->begin(), recording->end());
  setup.emplace_back("mirv_cmd clear");
  if (cam) {
    const auto script = console_quoted(camera_script.string());
    if (!script) {
      log_line("demo movie", "the camera script cannot be named on the game console");
      return FilmError::record_failed;
    }
    setup.insert(setup.end(), {"cl_drawhud 0", "r_drawviewmodel 0", "mirv_script_load " + *script,
                               "mirv_script_exec zvaCam(1, " + std::to_string(slot->second) + ")"});
  }
  // The voice commands take the slot as a zero-based index: slot 1 gives 0, and slot 0 is held at
  // 0.
  const auto voices = voice_commands(voice, has_slot, has_slot ? std::max<std::uint32_t>(slot->second, 1) - 1 : 0);
  std::string voice_text;
  for (std::size_t i = 0; i < voices.size(); ++i) voice_text += (i ? "; " : "") + voices[i];

  TickSchedule schedule;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // Between spans the jump lands 96 ticks (1.5 s at 64 ticks a second) before the next span,
    // clamped at tick 0. After the last span the demo pauses and the finish marker is echoed.
    const std::string end =
        i + 1 < spans.size()
            ? "mirv_streams record end; demo_gototick " +
                  std::to_string(spans[i + 1].start > 96 ? spans[i + 1].start - 96 : 0)
            : "mirv_streams record end; demo_pause; echo " + std::string(kMovieFinished);
    add_recording_schedule(schedule, spans[i].start, spans[i].end, voice_text, end);
  }
  std::vector<std::string> all = setup;
  all.insert(all.end(), voices.begin(), voices.end());
  for (auto& c : schedule_commands(schedule)) all.push_back(std::move(c));
  if (auto sent = send_all_commands(console, all, cancel); !sent) return sent;

  // Both markers are watched before the seek is sent, so lines that arrive right after it are
  // counted.
  console.watch(kSeekDone);
  console.watch(kMovieFinished);
  const std::uint32_t first = spans.front().start;
  if (auto sent = console.send("demo_gototick " + std::to_string(first > 96 ? first - 96 : 0)); !sent) return sent;
  auto seen = console.wait_line(kSeekDone, tm.round_seek_wait, cancel);
  if (!seen) return seen.error();
  if (!*seen) return FilmError::record_failed;
  if (auto slept = sleep_cancellable(tm.round_settle, cancel); !slept) return slept;
  hooks.bring_game_forward();
  if (auto sent = console.send("demo_resume"); !sent) return sent;

  const auto started = Clock::now();
  double total = 0;
  for (const auto& s : spans) total += (s.end - s.start) / 64.0;
  // Allows six times the movie's length plus fixed slack: spans totalling 40 s give 240 s plus
  // round_extra plus round_per_span for each span.
  const auto deadline = started +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(6 * total)) +
                        tm.round_extra + tm.round_per_span * static_cast<int>(spans.size());
  RemainingEstimate estimate;
  hooks.report(0, std::nullopt);
  for (;;) {
    if (console.watched_count(kMovieFinished) != 0) {
      hooks.report(1, 0);
      return {};
    }
    if (cancel.cancelled()) return FilmError::cancelled;
    // More seek markers than one per span plus one ends the filming as a failed recording.
    if (console.watched_count(kSeekDone) > spans.size() + 1) return FilmError::record_failed;
    if (Clock::now() > deadline) return FilmError::record_timed_out;
    // Replies that are neither failed nor lines only skip this tick reading; the loop polls again
    // after round_poll.
    ConsoleReply r = console.request("mirv_campath print", tm.tick_query, cancel);
    if (r.kind == ConsoleReply::Kind::failed) return r.error;
    if (r.kind == ConsoleReply::Kind::lines) {
      if (const auto tick = current_tick(r.lines)) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        if (auto next = estimate.next(round_fraction(spans, *tick), elapsed)) hooks.report(next->first, next->second);
      }
    }
    hooks.bring_game_forward();
    if (auto slept = sleep_cancellable(tm.round_poll, cancel); !slept) return slept;
  }
}

}  // namespace zentrova::movie
