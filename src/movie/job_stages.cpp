/*
 * Carries a movie job from its read plan to the finished file. film_movie walks the preparing,
 * skins, launching, recording and encoding stages in order. The two encode helpers then turn the
 * recorded takes into either one round-movie MP4 or a folder of kill-movie shots. A SettingsGuard,
 * built once the game is known to be closed, is handed each thing the job creates as it is made:
 * demo copy, work folder, settings backup, game process, unfinished output. Fields are cleared
 * again once their work is done, so an early return leaves the guard only what still exists.
 * Cancellation is checked between steps and passed into every long wait.
 */
#include "movie/job_stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <variant>

#include "core/folders.h"
#include "core/log.h"
#include "movie/camera_script.h"
#include "movie/ffmpeg_run.h"
#include "movie/movie_encode.h"
#include "movie/movie_filing.h"
#include "movie/take_encoding.h"
#include "movie/video_raise.h"
#include "movie/video_settings.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace zentrova::movie {

namespace {

// Shorthands for the film errors returned on the many early exits below.
JobError cancelled() { return JobError(FilmError::cancelled); }
JobError record_failed() { return JobError(FilmError::record_failed); }
JobError encode_failed() { return JobError(FilmError::encode_failed); }

// The encoders' reports as the job's progress records.
std::function<void(double, std::optional<std::uint32_t>)> encoding_progress(const JobContext& job,
                                                                           const ProgressContext& context) {
  // The lambda keeps job by reference and context by copy, so it must not outlive the job context.
  // Each call becomes an encoding record with a fraction and the remaining seconds.
  return [&job, context](double fraction, std::optional<std::uint32_t> remaining) {
    JobProgress p = stage_progress(context, "encoding");
    p.fraction = fraction;
    p.remaining_seconds = remaining;
    job.report(p);
  };
}

// The round movie: one MP4 in the clips folder, filed as a clip of the library.
JobResult<MovieJobResult> encode_round_movie(const MovieJob& request, const ReadMovie& read, const fs::path& takes,
                                             SettingsGuard& guard, const JobContext& job) {
  const auto& round_request = std::get<RoundMovieRequest>(request.request);
  const bool body_cam = round_request.look == Look::body_cam;
  // The movie is encoded into a part file beside its final name. While unfinished_output names
  // that file, any failure leaves it to the guard. The field is cleared only after filing has
  // moved the file into place.
  const fs::path movie = round_movie_path(read.clips_root, file_stamp());
  const fs::path part = movie_part_path(movie);
  guard.unfinished_output = part;
  const std::optional<MovieWatermark> watermark = round_movie_watermark();
  MovieEncodeHooks hooks;
  hooks.program = job.env.ffmpeg;
  auto sound = encode_movie(takes, round_parts(read.spans), encode_format(request.output, body_cam), watermark, part,
                            job.cancel.token, encoding_progress(job, read.context), hooks);
  if (!sound) return JobError(sound.error());
  // A missing soundtrack still yields the movie, with the noSound warning set below.
  if (!*sound) log_line(kJobArea, "the take had no game sound");
  // The move to the movie's name and the filing; a failure leaves neither the movie nor its sidecars.
  auto clip = file_round_movie(part, movie, read.summary->map, *read.round, read.spans,
                               watermark ? std::optional<recorder::Corner>(watermark->corner) : std::nullopt, body_cam);
  if (!clip) return JobError(clip.error());
  guard.unfinished_output.reset();
  MovieJobResult result;
  result.clip = std::move(clip).value();
  if (!*sound) result.warning = "noSound";
  return result;
}

// The kill movie: a folder of shot files in the clips folder's "movies".
JobResult<MovieJobResult> encode_kill_movie(const MovieJob& request, const ReadMovie& read, const fs::path& takes,
                                            SettingsGuard& guard, std::optional<std::string> warning,
                                            const JobContext& job) {
  const auto& kill = std::get<KillMovieRequest>(request.request);
  // The dated folder is made up front and held by the guard as temp_dir until every shot encodes.
  // A folder that cannot be made, or is not a directory afterwards, gives encodeFailed.
  const fs::path folder = kill_movie_folder(read.clips_root, file_stamp());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) return encode_failed();
  guard.temp_dir = folder;
  const EncodeFormat format = encode_format(request.output, false);
  // An empty ffmpeg in the environment falls back to the platform's path. The same cancel token
  // goes both to encode_takes and to cancellable_ffmpeg.
  const std::string ffmpeg = job.env.ffmpeg.empty() ? platform::ffmpeg_path() : job.env.ffmpeg;
  const auto progress = encoding_progress(job, read.context);
  // The adapter passes the shot encoder's plain remaining seconds into the optional that the
  // shared progress callback takes.
  auto shots = encode_takes(takes, read.plan, read.takes, format, folder, job.cancel.token,
                            cancellable_ffmpeg(ffmpeg, job.cancel.token),
                            [&](double fraction, std::uint32_t remaining) { progress(fraction, remaining); });
  if (!shots) return JobError(shots.error());
  guard.temp_dir.reset();
  Movie movie;
  movie.map = read.summary->map;
  movie.player = std::to_string(kill.player);
  // The id as text is always set; the player's name is filled in only when the demo names them.
  if (auto name = read.summary->names.find(kill.player); name != read.summary->names.end()) movie.player_name = name->second;
  movie.shots = std::move(shots).value();
  bool any_sound = false;
  for (const auto& s : movie.shots) any_sound = any_sound || s.sound;
  MovieJobResult result;
  result.movie = std::move(movie);
  // If no shot has sound, noSound replaces any skins warning; otherwise the warning from the skins
  // pass is kept.
  result.warning = any_sound ? std::move(warning) : std::optional<std::string>("noSound");
  return result;
}

}  // namespace

std::string random_movie_name() { return "zentrova_movie_" + platform::random_hex(12); }

bool cosmetics_empty(const Cosmetics& c) {
  // Gloves count as a change only with a nonzero paint kit; a gloves entry without one is treated
  // as empty.
  const auto painted = [](const std::optional<ItemSkin>& gloves) { return gloves && gloves->paint_kit != 0; };
  return c.weapons.empty() && !c.knife_ct && !c.knife_t && !c.agent_ct && !c.agent_t && !painted(c.gloves_ct) &&
         !painted(c.gloves_t);
}

std::vector<std::pair<double, double>> ticks_to_seconds(const std::vector<TickSpan>& spans) {
  std::vector<std::pair<double, double>> out;
  // Each pair starts at 0 because every take file begins at its span's start. At 64 ticks a
  // second, [640, 1280] gives (0, 10.0).
  for (const auto& s : spans) out.emplace_back(0.0, s.end > s.start ? (s.end - s.start) / 64.0 : 0.0);
  return out;
}

WindowSize job_window_size(const OutputOptions& output) {
  const std::uint32_t height = output.quality == Quality::q1440 ? 1440 : 1080;
  // The 4:3 window is used for both classic_4x3 and stretch; every other shape gets 16:9.
  return hlae_window_size(height, output.shape == Shape::classic_4x3 || output.shape == Shape::stretch);
}

JobStatus copy_demo(const fs::path& demo, const fs::path& copy, const JobCancel& cancel, bool& created) {
  // A new file only: an existing file of that name is someone else's.
  platform::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.get() < 0) {
    log_line(kJobArea, "could not create the demo copy: " + std::string(std::strerror(errno)));
    return record_failed();
  }
  // Set before the source is opened, so the caller's guard removes the new copy even when reading
  // the demo fails.
  created = true;
  platform::UniqueFd in(::open(demo.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return record_failed();
  std::vector<char> buf(1 << 20);
  for (;;) {
    // Cancellation is checked once per 1 MiB chunk.
    if (cancel.cancelled()) return cancelled();
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // Interrupted reads and writes are retried. Any other read error is reported as disk_full,
    // like a failed write.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return JobError(demos::DemoError::disk_full);
    if (n == 0) break;
    // Writes can be short, so each chunk is written until done reaches n. A zero-byte write counts
    // as a failure, which keeps the loop from spinning forever.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return JobError(demos::DemoError::disk_full);
      done += w;
    }
  }
  // release hands the descriptor over so UniqueFd does not close it a second time. close is
  // checked because a failed flush can surface only there.
  if (::close(out.release()) != 0) return JobError(demos::DemoError::disk_full);
  return {};
}

void wait_for_cs2_exit(const JobEnvironment& env) {
  // Bounded by game_exit. The wait returns quietly either way, so the caller does not learn
  // whether the game really closed.
  const auto deadline = std::chrono::steady_clock::now() + env.timings.game_exit;
  while (env.game_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(env.timings.game_exit_poll);
  }
}

JobResult<MovieJobResult> film_movie(const MovieJob& request, const demos::Cs2Install& install, const ReadMovie& read,
                                     const JobContext& job) {
  const JobEnvironment& env = job.env;
  const JobTimings& t = env.timings;
  const CancelToken& token = job.cancel.token;
  const ProgressContext& context = read.context;
  const auto* kill = std::get_if<KillMovieRequest>(&request.request);

  // ---- preparing
  job.report(stage_progress(context, "preparing"));
  // HLAE is installed before anything is created, so a failure here leaves nothing to undo.
  auto hlae = env.install_hlae(token);
  if (!hlae) return JobError(hlae.error());
  if (job.cancel.cancelled()) return cancelled();
  // The game may have started again since check_machine. This check comes before the guard exists,
  // so leaving here touches nothing.
  if (env.game_running()) return JobError(kCs2Running);

  // From here on every way out goes through the guard.
  SettingsGuard guard(t.guard, env.game_running);
  guard.demo_dir = install.content_dir;
  // The random name keeps the demo copy and the work folder from clashing with files already in
  // the game's content folder.
  guard.movie_name = random_movie_name();
  if (!env.steam_running()) {
    // Steam is started only when it is not running. The child goes to keep_steam when both exist,
    // and the fixed steam_start wait can be cut short by a cancel.
    if (auto steam = env.start_steam(install.steam_exe); steam && job.keep_steam) job.keep_steam(std::move(steam));
    if (!sleep_cancellable(t.steam_start, token)) return cancelled();
  }
  const fs::path copy = install.content_dir / (guard.movie_name + ".dem");
  std::optional<std::string> warning;
  if (kill && !cosmetics_empty(kill->cosmetics)) {
    // The skins pass writes the copy itself, once the new file has claimed its name.
    {
      // The empty file claims the name with the same exclusive flags as copy_demo and is closed at
      // the end of this scope. rewrite_demo_skins then writes to that path. demo_copied lets the
      // guard delete it on any later failure.
      platform::UniqueFd claim(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (claim.get() < 0) return record_failed();
      guard.demo_copied = true;
    }
    job.report(stage_progress(context, "skins"));
    SkinsRequest skins_request{request.demo_path, copy, kill->player, kill->cosmetics, &job.cancel.flag};
    const SkinsResult skins = rewrite_demo_skins(skins_request);
    if (job.cancel.cancelled()) return cancelled();
    if (!skins.ok()) return JobError(skins.error);
    log_line(kJobArea, "skins on " + std::to_string(skins.outcome->applied) + " weapons, " +
                        std::to_string(skins.outcome->unchanged) + " without a finish to change");
    // Skins that changed no weapon still let the film go on, with a skinsNotApplied warning.
    if (skins.outcome->applied == 0) warning = "skinsNotApplied";
  } else {
    bool created = false;
    const JobStatus copied = copy_demo(request.demo_path, copy, job.cancel, created);
    // demo_copied follows created rather than success, so a half-written copy is still removed.
    guard.demo_copied = created;
    if (!copied) return copied.error();
  }

  // ---- launching
  const fs::path work = install.content_dir / guard.movie_name;
  // mkdir fails if the folder exists, so the work folder under the random name is this job's own.
  // takes_created lets the guard remove it along with its contents.
  if (::mkdir(work.c_str(), 0755) != 0) return record_failed();
  guard.takes_created = true;
  const fs::path takes = work / "takes";
  if (::mkdir(takes.c_str(), 0755) != 0) return record_failed();
  // The shortened path is what the filming is given for the takes; the long one is used only to
  // create the folder.
  const fs::path takes_short = short_path(takes);
  job.report(stage_progress(context, "launching"));
  if (job.cancel.cancelled()) return cancelled();
  const auto port = env.free_port();
  if (!port) return record_failed();
  const auto cfg = cs2_cfg_dir(read.account);
  if (!cfg) return JobError(kSettingsFailed);
  const auto backup = settings_backup_path();
  if (!backup) return JobError(kSettingsFailed);
  // The settings are backed up before they are raised. backup_path is set only after the copy
  // succeeds, so the guard never restores from a backup that was not written.
  if (auto saved = backup_cs2_settings(*cfg, *backup); !saved) {
    log_line(kJobArea, "could not copy the CS2 settings: " + saved.error());
    return JobError(kSettingsFailed);
  }
  guard.backup_path = *backup;
  // Raising the picture settings is best effort: a failure is logged and the film goes on with the
  // player's own settings.
  if (request.output.graphics == Graphics::high) {
    if (auto raised = write_raised_video_config(*cfg); !raised) {
      log_line(kJobArea, "could not raise the picture settings: " + raised.error());
    }
  }
  auto game = env.launch_hlae(*hlae, install.cs2_exe, guard.movie_name, *port, job_window_size(request.output));
  if (!game) return JobError(game.error());
  // From here the guard owns the game process, so every failed exit below leaves it to the guard.
  guard.game = std::move(game).value();

  auto connected = connect_console(*port, t.console_connect, token, t.console);
  if (!connected) return JobError(connected.error());
  std::unique_ptr<ConsoleConnection> console = std::move(connected).value();
  // The demo must be playing before it is paused, and the settings are read only after the pause.
  if (auto playing = wait_demo_playing(*console, token); !playing) return JobError(playing.error());
  if (auto paused = console->send("demo_pause"); !paused) return JobError(paused.error());
  SavedConsoleSettings saved(*console);
  for (std::string_view name : kSavedConsoleSettings) {
    auto reply = console->command(name, t.setting_query, token);
    if (!reply) return JobError(reply.error());
    // Only settings whose reply yields a value are kept; a failed query ends the job.
    if (auto value = cvar_value(*reply)) saved.keep(name, *value);
  }
  const fs::path camera = work / "camera.js";
  if (!write_camera_script(camera)) return record_failed();
  const fs::path camera_short = short_path(camera);

  // ---- recording
  FilmHooks hooks;
  hooks.timings = t.film;
  hooks.focus = env.focus;
  // The same shape as encoding_progress, but stamped with the recording stage.
  hooks.progress = [&job, context](double fraction, std::optional<std::uint32_t> remaining) {
    JobProgress p = stage_progress(context, "recording");
    p.fraction = fraction;
    p.remaining_seconds = remaining;
    job.report(p);
  };
  FilmStatus filmed;
  if (kill) {
    filmed = film_kill_movie(*console, read.takes, takes_short, camera_short, request.output.voice != Voice::off, token,
                             hooks);
  } else {
    const auto& round_request = std::get<RoundMovieRequest>(request.request);
    filmed = film_round(*console, read.round->player, read.summary->slots, read.spans, takes_short,
                        request.output.voice, round_request.look == Look::body_cam, camera_short, token, hooks);
  }
  // The console settings go back before the film result is checked, so a failed filming still
  // restores them.
  saved.put_back();
  if (!filmed) return JobError(filmed.error());
  const auto release_deadline = std::chrono::steady_clock::now() + t.takes_release;
  // Polls until the takes folder is readable or takes_release has passed. Timing out is not an
  // error, and the job goes on to quit the game.
  while (!takes_readable(takes_short) && std::chrono::steady_clock::now() < release_deadline) {
    if (!sleep_cancellable(t.takes_step, token)) return cancelled();
  }
  (void)console->send("quit");
  // The connection ends here; the game closes by itself.
  console.reset();
  wait_for_cs2_exit(env);
  // The guard's after-game step comes only once the console is gone and the exit wait is over, and
  // before any encoding starts.
  guard.finish_after_game();

  // ---- encoding
  job.report(stage_progress(context, "encoding"));
  // Kill and round movies part here. The skins warning reaches only the kill movie, since only
  // that path runs the skins pass.
  if (kill) return encode_kill_movie(request, read, takes_short, guard, std::move(warning), job);
  return encode_round_movie(request, read, takes_short, guard, job);
}

}  // namespace zentrova::movie
