/*
 * Builds a round movie's output names from a local-time stamp, moves the encoded part file to a
 * free name and files the result in the clip library. file_round_movie runs finish_movie_file and
 * then save_movie_clip. save_movie_clip makes the poster, rewrites the details under the clip's
 * lock, writes an events sidecar of markers from kill_markers and movie_offset_ms, and last reads
 * back the library entry. Every failing step removes the part file or the clip's files and answers
 * encode_failed, while FilingHooks can replace the clock and run code between steps.
 */
#include "movie/movie_filing.h"

#include <cmath>
#include <ctime>

#include "core/fs.h"
#include "core/log.h"
#include "demos/summary.h"
#include "gsi/events_file.h"
#include "gsi/text.h"
#include "library/clip_listing.h"

namespace zentrova::movie {

namespace fs = std::filesystem;

namespace {

// Strips spaces, tabs, newlines, carriage returns, form feeds and vertical tabs from both ends;
// movie_title uses it only to test whether a map name is blank, so " \t" counts as no map.
std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A time before the epoch gives a negative count, which is clamped to 0 rather than wrapped into a
// huge unsigned value.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string file_stamp(std::chrono::system_clock::time_point at) {
  // to_time_t drops the sub-second part, so two calls within one second give the same stamp.
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}

std::string file_stamp() { return file_stamp(std::chrono::system_clock::now()); }

fs::path round_movie_path(const fs::path& clips_root, std::string_view stamp) {
  return clips_root / ("Zentrova_Demo_" + std::string(stamp) + ".mp4");
}

fs::path movie_part_path(const fs::path& movie) {
  fs::path p = movie;
  // replace_extension swaps only the last extension: "Zentrova_Demo_S.mp4" becomes
  // "Zentrova_Demo_S.mp4.part".
  p.replace_extension(".mp4.part");
  return p;
}

fs::path kill_movie_folder(const fs::path& clips_root, std::string_view stamp) {
  return clips_root / "movies" / ("Zentrova_Movie_" + std::string(stamp));
}

FilmResult<fs::path> finish_movie_file(const fs::path& part, const fs::path& movie) {
  auto filed = library::file_clip_part(part, movie);
  if (filed) return *filed;
  // Reached when no free name could be taken; the error_code form of remove keeps a failed removal
  // from throwing.
  log_line("demo movie", "could not move the movie to a free name beside " + path_text(movie) + ": " + filed.error());
  std::error_code ec;
  fs::remove(part, ec);
  return FilmError::encode_failed;
}

std::string movie_title(const demos::PlayerRound& round, std::string_view map, bool body_cam) {
  std::string name = demos::round_label(round.kills, round.clutch);
  if (body_cam) name = "BodyCam \u00b7 " + name;
  // Only the blank test uses the trimmed map; the display name is looked up from the map as given.
  if (trimmed(map).empty()) return name;
  return name + " \u00b7 " + gsi::map_display_name(map);
}

std::uint64_t movie_offset_ms(const std::vector<TickSpan>& spans, std::uint32_t tick) {
  // Rounds to the nearest millisecond, e.g. 2.5 s into the movie gives 2500.
  return static_cast<std::uint64_t>(std::round(movie_seconds_at(spans, tick) * 1000));
}

gsi::EventHistory kill_markers(const demos::PlayerRound& round, const std::vector<TickSpan>& spans,
                               std::uint64_t clip_ms) {
  gsi::EventHistory markers;
  std::uint32_t count = 0;
  // Five kills give seven markers: kill, kill, then kill plus multiKill for the third and fourth,
  // and kill plus ace for the fifth; headshots are "headshot" instead of "kill", and round_kills
  // is each kill's place in the round.
  for (const auto& kill : round.kills) {
    ++count;
    gsi::GameEvent e;
    e.at_ms = clip_ms + movie_offset_ms(spans, kill.tick);
    e.kind = kill.headshot ? "headshot" : "kill";
    e.round = round.round.number;
    e.round_kills = count;
    if (!kill.weapon.empty()) e.weapon = kill.weapon;
    markers.push_back(e);
    if (count >= 3) {
      // The extra marker is a copy of the kill's marker with only the kind changed, so both share
      // one time.
      e.kind = count >= 5 ? "ace" : "multiKill";
      markers.push_back(e);
    }
  }
  return markers;
}

FilmResult<library::ClipEntry> save_movie_clip(const fs::path& clip, std::string_view map,
                                               const demos::PlayerRound& round, const std::vector<TickSpan>& spans,
                                               std::optional<recorder::Corner> watermark, bool body_cam,
                                               const FilingHooks& hooks) {
  const auto now = [&] { return hooks.now ? hooks.now() : std::chrono::system_clock::now(); };
  // Used when the clip file or its entry cannot be found: the clip goes with its poster and
  // sidecars.
  const auto gone = [&] {
    log_line("demo movie", "the movie is gone: " + path_text(clip));
    library::remove_clip_files(clip);
    return FilmError::encode_failed;
  };
  if (!library::ensure_poster(clip)) return gone();
  {
    // A read, change and write of the details that no other writer of the clip interleaves with.
    auto lock = library::lock_clip_meta(clip);
    // When no details can be read, this starts from a default ClipMeta; fields not set below keep
    // what was read.
    library::ClipMeta meta = library::read_clip_meta(clip).value_or(library::ClipMeta{});
    // Runs with the lock held, so a test can try to write the details between this read and the
    // store.
    if (hooks.details_read) hooks.details_read();
    meta.version = 1;
    meta.title = movie_title(round, map, body_cam);
    meta.game = "cs2";
    meta.watermark = watermark.has_value();
    meta.watermark_corner = watermark ? std::optional<std::string>(recorder::corner_name(*watermark)) : std::nullopt;
    if (!library::store_clip_meta(clip, meta)) {
      log_line("demo movie", "the movie's details could not be written: " + path_text(clip));
      library::remove_clip_files(clip);
      return FilmError::encode_failed;
    }
  }

  // The window opens at the clip time itself, so a kill at the movie's first moment is kept and
  // every marker sits at its offset in the movie.
  const std::uint64_t clip_ms = epoch_ms(now());
  const std::string map_name(map);
  // An empty map becomes an absent field, while the title also treats whitespace as blank.
  const std::optional<std::string> map_field = map_name.empty() ? std::nullopt : std::optional<std::string>(map_name);
  // The match id is "demo:{map}:{clip_ms}", e.g. "demo::1000" for no map at clip time 1000 ms.
  const gsi::MatchHead head{"demo:" + map_name + ":" + std::to_string(clip_ms), clip_ms};
  const gsi::SysTime window_start = gsi::sys_from_ms(clip_ms);
  if (gsi::write_clip_events(clip, "cs2", map_field, head, kill_markers(round, spans, clip_ms), window_start,
                             window_start + std::chrono::hours(24)) == gsi::EventsWrite::failed) {
    // A movie without its kill markers is not what was asked for: nothing of it stays.
    log_line("demo movie", "the movie's kill markers could not be written: " + path_text(clip));
    library::remove_clip_files(clip);
    return FilmError::encode_failed;
  }
  if (hooks.after_sidecars) hooks.after_sidecars();

  auto entry = library::clip_entry(clip);
  if (!entry) return gone();
  return *entry;
}

FilmResult<library::ClipEntry> file_round_movie(const fs::path& part, const fs::path& movie, std::string_view map,
                                                const demos::PlayerRound& round, const std::vector<TickSpan>& spans,
                                                std::optional<recorder::Corner> watermark, bool body_cam,
                                                const FilingHooks& hooks) {
  // A failed move has already removed the part file, so nothing is filed.
  auto name = finish_movie_file(part, movie);
  if (!name) return name.error();
  return save_movie_clip(*name, map, round, spans, watermark, body_cam, hooks);
}

}  // namespace zentrova::movie
