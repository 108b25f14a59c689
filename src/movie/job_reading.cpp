/*
 * Runs the movie job's checking and reading stages and the arithmetic they depend on.
 * check_machine finds the install, refuses while FACEIT runs, waits out a running game and puts
 * back a left-over settings backup. read_movie takes the demo summary, either the one handed in or
 * a fresh parse. It turns that summary into a kill-movie shot plan or a round clip split into
 * spans. It ends by sizing the film and checking free disk space. Both functions report their
 * stage through JobContext and return JobError values, so later stages only get a ReadMovie that
 * has passed the free-space check.
 */
#include "movie/job_reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>
#include <variant>

#include "core/folders.h"
#include "core/log.h"
#include "movie/director.h"
#include "movie/lines.h"
#include "movie/pacing.h"
#include "movie/video_settings.h"

namespace zentrova::movie {

namespace {

// Formats with one digit after the point, so 12.34 gives "12.3"; snprintf truncates to the 32-byte
// buffer instead of overrunning it.
std::string one_decimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Converts ticks to seconds at 64 ticks a second: 128 ticks give 2.0. An empty or reversed span
// gives 0 instead of wrapping the unsigned subtraction.
double span_seconds(std::uint32_t start, std::uint32_t end) { return end > start ? (end - start) / 64.0 : 0.0; }

// Clamps at UINT64_MAX instead of wrapping, so a huge demo size or total can only over-ask for
// space, never under-ask.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Waits `duration` unless the job is cancelled first; true when it was.
bool cancelled_during(const JobContext& job, Millis duration) { return job.cancel.token.wait_for(duration); }

}  // namespace

// A bare stage record: unlike stage_progress it carries no round, label or map, because reading
// has not fixed them yet.
void JobContext::report_stage(std::string stage) const {
  JobProgress p;
  p.stage = std::move(stage);
  report(p);
}

// Copies the context into the record, so every later stage's progress names the same round, label
// and map.
JobProgress stage_progress(const ProgressContext& context, std::string stage) {
  JobProgress p;
  p.stage = std::move(stage);
  p.round = context.round;
  p.label = context.label;
  p.map = context.map;
  return p;
}

JobResult<demos::Cs2Install> check_machine(const JobContext& job) {
  const JobTimings& t = job.env.timings;
  job.report_stage("checking");
  // The install lookup comes first, so its error (Steam or CS2 missing) wins over the running-game
  // checks.
  auto install = job.env.find_install();
  if (!install) return JobError(install.error());
  if (job.env.faceit_running()) return JobError(kFaceitRunning);
  // The loop waits for the game to close and then to stay closed for game_gone. If the game is
  // back after that pause, the outer loop starts polling again. A cancel during either wait ends
  // the job.
  if (job.env.game_running()) {
    job.report_stage("waiting");
    for (;;) {
      while (job.env.game_running()) {
        if (cancelled_during(job, t.game_poll)) return JobError(FilmError::cancelled);
      }
      // Gone: it must stay gone a little while (the game restarts itself at times).
      if (cancelled_during(job, t.game_gone)) return JobError(FilmError::cancelled);
      if (!job.env.game_running()) break;
    }
    job.report_stage("checking");
  }
  // Launching writes a backup to this same path again, so a left-over one is restored first.
  // Having no place for it, or failing to restore it, stops the job with settingsFailed.
  auto backup = settings_backup_path();
  if (!backup) {
    log_line(kJobArea, "no place for the CS2 settings backup: " + backup.error());
    return JobError(kSettingsFailed);
  }
  if (auto restored = restore_cs2_settings(*backup); !restored) {
    log_line(kJobArea, "could not put back the CS2 settings of an earlier movie: " + restored.error());
    return JobError(kSettingsFailed);
  }
  return std::move(install).value();
}

std::optional<demos::PlayerRound> chosen_round(const demos::DemoSummary& summary, PlayerId player,
                                               std::uint32_t round) {
  // Only the first scored round with that number is looked at. If it has fewer than two kills and
  // no clutch, the answer is empty.
  for (auto& scored : demos::score_rounds(summary, player)) {
    if (scored.round.number != round) continue;
    if (scored.kills.size() >= 2 || scored.clutch) return std::move(scored);
    return std::nullopt;
  }
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> round_clip_span(const demos::PlayerRound& round) {
  const std::uint64_t first = round.kills.empty() ? round.round.start : round.kills.front().tick;
  const std::uint64_t last = round.kills.empty() ? round.round.end : round.kills.back().tick;
  // Example: a round from 500 to 2100 with kills at 1000 and 2000. Start = max(500, 1000-320=680)
  // = 680, and end = min(2000+192, 2100+128) = 2192. The first >= 320 test keeps the subtraction
  // from wrapping below zero. With no kills, the round's own start and end stand in.
  const std::uint64_t start = std::max<std::uint64_t>(round.round.start, first >= 320 ? first - 320 : 0);
  std::uint64_t end = std::min<std::uint64_t>(last + 192, std::uint64_t{round.round.end} + 128);
  // The 64-tick floor keeps the span at least one second long. Working in 64 bits keeps last + 192
  // from wrapping before the final clamp to 32 bits.
  end = std::max(end, start + 64);
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX))};
}

// Spans must come in tick order, because each is merged only with the last kept one. Example:
// [100,200] then [250,400] become [100,400], since 250 <= 200 + 96. A later span starting at 300
// would stay separate, since 300 > 296.
std::vector<TickSpan> keep_seek_gap(std::vector<TickSpan> spans) {
  std::vector<TickSpan> out;
  for (const TickSpan& s : spans) {
    if (!out.empty() && std::uint64_t{s.start} <= std::uint64_t{out.back().end} + kSpanSeekLead) {
      out.back().end = std::max(out.back().end, s.end);
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<SpaceNeed> film_space_needs(const fs::path& csgo, std::uint64_t demo_bytes, const fs::path& clips,
                                        double seconds, Quality quality) {
  constexpr std::uint64_t kGiB = 1073741824;
  // Seconds below 1 count as 1 and fractions round up, so 30.2 s gives 31. At 1080 (f = 100), 30 s
  // needs 1 GiB + demo + 30 * 20 MiB = 600 MiB in the game folder, and 1 GiB + 90 MiB for clips.
  // At 1440 both per-second terms scale by 1.78. Multiplying before dividing by 100 keeps the
  // fraction.
  const std::uint64_t s = static_cast<std::uint64_t>(std::ceil(std::max(seconds, 1.0)));
  const std::uint64_t f = quality == Quality::q1440 ? 178 : 100;
  return {{csgo, saturating_add(kGiB + demo_bytes, s * f * 20971520 / 100)}, {clips, kGiB + s * f * 3145728 / 100}};
}

bool check_free_space(const std::vector<SpaceNeed>& needs, const AvailableBytes& available) {
  struct Volume {
    fs::path path;
    std::uint64_t bytes = 0;
  };
  // Keyed by device id, so needs on one file system are added together before it is asked once.
  // The first path seen for a device is the one passed to available.
  std::map<dev_t, Volume> volumes;
  for (const auto& need : needs) {
    // The nearest folder that exists tells the file system.
    fs::path p = need.path;
    struct stat st {};
    bool found = true;
    // Climbs until stat succeeds, so a clips folder not yet created is judged by its parent.
    // Reaching the root without success skips that need entirely.
    while (::stat(p.c_str(), &st) != 0) {
      if (!p.has_parent_path() || p.parent_path() == p) {
        found = false;
        break;
      }
      p = p.parent_path();
    }
    if (!found) continue;
    Volume& v = volumes[st.st_dev];
    if (v.path.empty()) v.path = p;
    v.bytes = saturating_add(v.bytes, need.bytes);
  }
  for (const auto& [dev, v] : volumes) {
    const auto free = available(v.path);
    // An unanswered query (nullopt) counts as room; only a known shortfall fails.
    if (free && *free < v.bytes) return false;
  }
  return true;
}

JobResult<ReadMovie> read_movie(const MovieJob& request, const demos::Cs2Install& install, const JobContext& job) {
  job.report_stage("reading");
  ReadMovie out;
  // A summary handed in is shared rather than parsed again.
  if (request.summary) {
    out.summary = request.summary;
  } else {
    std::atomic<std::uint64_t> bytes{0};  // nobody follows this read
    auto read = demos::parse_demo(request.demo_path, job.cancel.flag, bytes);
    if (!read) return JobError(read.error());
    out.summary = std::make_shared<const demos::DemoSummary>(std::move(read).value());
  }
  const demos::DemoSummary& summary = *out.summary;
  const std::optional<std::uint64_t> account = job.env.local_account();

  // For a kill movie, the player must be named in the demo, and missing kill lines fall back to an
  // empty static set. No takes after planning means nothing to film.
  if (const auto* kill = std::get_if<KillMovieRequest>(&request.request)) {
    if (!summary.names.contains(kill->player)) return JobError(demos::DemoError::player_not_in_demo);
    static const KillLines kNoLines;
    auto kills = attach_kill_lines(collect_kills(summary, kill->player), summary, kill->lines ? *kill->lines : kNoLines);
    out.plan = plan_shots(summary, kill->player, kills, kill->choices, kill->direction);
    out.takes = shot_takes(out.plan, summary.slots);
    if (out.takes.empty()) return JobError(demos::DemoError::nothing_to_film);
  } else {
    const auto& round_request = std::get<RoundMovieRequest>(request.request);
    // A chosen round is looked up only for a player in the demo. An unknown player and an
    // unqualified round both end as nothing_to_film, not player_not_in_demo.
    if (round_request.choice) {
      if (summary.names.contains(round_request.choice->player)) {
        out.round = chosen_round(summary, round_request.choice->player, round_request.choice->round);
      }
      if (!out.round) return JobError(demos::DemoError::nothing_to_film);
    } else {
      // Without a choice, the local account's best round is used, held to the same
      // two-kills-or-clutch rule as chosen_round.
      if (!account || !summary.names.contains(*account)) return JobError(demos::DemoError::player_not_in_demo);
      out.round = demos::best_round(summary, *account);
      if (!out.round || (out.round->kills.size() < 2 && !out.round->clutch)) {
        return JobError(demos::DemoError::nothing_to_film);
      }
    }
    const auto [from, to] = round_clip_span(*out.round);
    static const std::vector<std::uint32_t> kNoActivity;
    const auto activity = summary.activity.find(out.round->player);
    std::vector<TickSpan> spans;
    // A player with no activity entry gets an empty activity list. The resulting parts are then
    // joined wherever they sit within the seek lead.
    for (const auto& [a, b] : split_take_parts(from, to, activity == summary.activity.end() ? kNoActivity : activity->second)) {
      spans.push_back({a, b});
    }
    out.spans = keep_seek_gap(std::move(spans));
  }
  // Both movie kinds need the account but it is checked only here, so a kill movie without Steam
  // still plans its shots before failing with steam_missing.
  if (!account) return JobError(demos::DemoError::steam_missing);
  out.account = *account;

  out.context.map = summary.map;
  if (out.round) {
    // A round movie's length is the full clip span before the quiet parts are cut, so the space
    // estimate covers the uncut take; the cut length is only logged.
    out.film_seconds = span_seconds(round_clip_span(*out.round).first, round_clip_span(*out.round).second);
    double cut = 0;
    for (const auto& s : out.spans) cut += span_seconds(s.start, s.end);
    log_line(kJobArea, "take " + one_decimal(out.film_seconds) + " s, movie " + one_decimal(cut) + " s after the quiet cuts");
    out.context.round = out.round->round.number;
    out.context.label = demos::round_label(out.round->kills, out.round->clutch);
  } else {
    // A kill movie sums the lengths of its takes, and its label carries the take count.
    for (const auto& t : out.takes) out.film_seconds += span_seconds(t.start_tick, t.end_tick);
    out.context.label = "AI \u00b7 " + std::to_string(out.takes.size());
  }

  auto clips = clips_root();
  if (!clips) {
    log_line(kJobArea, "no clips folder: " + clips.error());
    return JobError(FilmError::encode_failed);
  }
  out.clips_root = *clips;
  std::error_code ec;
  // A demo whose size cannot be read adds nothing to the game folder's need, rather than failing
  // the job.
  const std::uintmax_t demo_size = fs::file_size(request.demo_path, ec);
  const auto needs = film_space_needs(install.content_dir, ec ? 0 : demo_size, out.clips_root, out.film_seconds,
                                      request.output.quality);
  if (!check_free_space(needs, job.env.available_bytes)) return JobError(demos::DemoError::disk_full);
  // A last cancel check, so a job cancelled during reading does not move on to filming.
  if (job.cancel.cancelled()) return JobError(FilmError::cancelled);
  return out;
}

}  // namespace zentrova::movie
