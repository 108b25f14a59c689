/*
 * Turns planned shots into takes (camera, spectator and frame-rate settings for the game console)
 * and drives the console to film them one after another. film_kill_movie sends the one-time setup:
 * HUD, recording encoder, blur sampler, camera script and voice. It then hands the takes to
 * film_shots. For each take, film_shots clears and re-arms a schedule of addAtTick commands, seeks
 * before the start, waits for the seek line, resumes playback and polls the demo tick for progress
 * until the shot's end line arrives. Both waits compare counts of watched console lines,
 * registered once before the first take, and the waits check the cancel token.
 */
#include "movie/filming.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/log.h"
#include "platform/foreground_window.h"

namespace zentrova::movie {
namespace {

using Clock = std::chrono::steady_clock;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Waits `duration` in the cancel token's steps; a token set at the end cancels too.
FilmStatus settle(Millis duration, const CancelToken& cancel) {
  if (cancel.wait_for(duration) || cancel.cancelled()) return FilmError::cancelled;
  return {};
}

// The commands of a scripted (third-person) shot and their counterparts afterwards.
const std::vector<std::string> kScriptedOn = {"sv_cheats 1",        "cl_drawhud 0",    "cl_draw_only_deathnotices 1",
                                              "cl_drawhud_force_deathnotices -1", "r_nearz 1", "r_drawviewmodel 0",
                                              "spec_show_xray 0"};
// Sent after each third-person take; besides undoing most of kScriptedOn it runs zvaCam(0, 0),
// which film_shots also sends once after the last take.
const std::vector<std::string> kScriptedOff = {"r_nearz -1",  "cl_drawhud_force_deathnotices 0", "cl_draw_only_deathnotices 0",
                                               "cl_drawhud 1", "sv_cheats 0", "r_drawviewmodel 1",
                                               "mirv_script_exec zvaCam(0, 0)"};

}  // namespace

// Answers nothing when the shot's subject has no slot. The bullet camera (spectator mode 4) is
// used only when the shot asks for it, its target has a slot and a kill tick is set; otherwise the
// take films the subject's eyes (mode 2). The end tick is raised to the start when earlier, so end
// minus start never wraps in film_shots.
std::optional<ShotTake> shot_take(const PlannedShot& shot, std::size_t index, const SlotTable& slots) {
  const auto subject = slots.find(shot.subject);
  if (subject == slots.end()) return std::nullopt;
  const std::string slot = std::to_string(subject->second);
  ShotTake t;
  t.index = index;
  t.start_tick = shot.start_tick;
  t.end_tick = std::max(shot.start_tick, shot.end_tick);
  const auto target = shot.target ? slots.find(*shot.target) : slots.end();
  if (shot.camera == ShotCamera::bullet && target != slots.end() && shot.kill_tick) {
    // zvaCam mode 2 gets subject slot, target slot, start tick, kill tick and aim with two
    // decimals, e.g. slot 3, target 7, start 984, kill 1000, aim 0.75 gives zvaCam(2, 3, 7, 984,
    // 1000, 0.75).
    t.camera_command = "mirv_script_exec zvaCam(2, " + slot + ", " + std::to_string(target->second) + ", " +
                       std::to_string(shot.start_tick) + ", " + std::to_string(*shot.kill_tick) + ", " +
                       two_decimals(shot.aim) + ")";
    t.spectator_command = "spec_player " + slot + "; spec_mode 4";
    t.first_person = false;
  } else {
    t.camera_command = "mirv_script_exec zvaCam(0, " + slot + ")";
    t.spectator_command = "spec_player " + slot + "; spec_mode 2";
    t.first_person = true;
  }
  // The frame rate follows the strongest slow step: a shot with a 4x step records at 240 fps, so
  // at 60 fps playback it runs four times slower; a shot without steps records at 60.
  std::uint32_t slow = 1;
  for (const auto& step : shot.steps) slow = std::max(slow, step.slow);
  t.frame_rate = 60 * slow;
  return t;
}

// Each take keeps its position in the plan as its index, so shots dropped for a missing slot leave
// gaps rather than renumbering the rest.
std::vector<ShotTake> shot_takes(const std::vector<PlannedShot>& plan, const SlotTable& slots) {
  std::vector<ShotTake> out;
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (auto t = shot_take(plan[i], i, slots)) out.push_back(std::move(*t));
  return out;
}

// Weight of one tick for progress and the time allowance: a 60 fps take is drawn at 720 fps for
// the blur sampler, hence 12; other rates give rate / 60, e.g. 240 fps gives 4.
double frame_factor(std::uint32_t frame_rate) { return frame_rate == 60 ? 12.0 : frame_rate / 60.0; }

// The repeat command goes at 80 and 24 ticks before the start, at the start and 8 after, then
// every 24 ticks from start + 32 while more than 4 ticks remain; negative ticks fold to 0. E.g.
// start 100, end 180 repeats at 20, 76, 100, 108, 132 and 156, then 180 gets the end command.
void add_recording_schedule(TickSchedule& schedule, std::uint32_t start, std::uint32_t end, std::string_view repeat,
                            std::string_view end_command) {
  const std::int64_t s = start;
  const std::int64_t e = end;
  const auto add = [&](std::int64_t tick, std::string_view text) {
    schedule[static_cast<std::uint32_t>(std::max<std::int64_t>(tick, 0))].emplace_back(text);
  };
  for (std::int64_t t : {s - 80, s - 24, s, s + 8}) add(t, repeat);
  for (std::int64_t t = s + 32; t + 4 < e; t += 24) add(t, repeat);
  // Added after the repeats, so at the start tick the spectator command comes before recording
  // starts.
  add(s, "mirv_streams record start");
  add(e, end_command);
}

// One addAtTick per scheduled tick with its commands joined by "; " inside double quotes, e.g.
// mirv_cmd addAtTick 100 "spec_player 3; spec_mode 2; mirv_streams record start".
std::vector<std::string> schedule_commands(const TickSchedule& schedule) {
  std::vector<std::string> out;
  for (const auto& [tick, commands] : schedule)
    out.push_back("mirv_cmd addAtTick " + std::to_string(tick) + " \"" + join(commands, "; ") + "\"");
  return out;
}

// All sets every bit of both masks; player sets one bit, in the low mask for 0 to 31 or the high
// one for 32 to 63, and none when there is no slot or the bit is 64 or more. Masks print as signed
// 32-bit numbers, so all bits give -1. voice_enable 1 is sent unless voice is off, and off leaves
// both masks 0.
std::vector<std::string> voice_commands(Voice voice, bool has_slot, std::uint32_t bit) {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  if (voice == Voice::all) {
    low = high = 0xFFFFFFFFu;
  } else if (voice == Voice::player && has_slot) {
    if (bit < 32) low = 1u << bit;
    else if (bit < 64) high = 1u << (bit - 32);
  }
  std::vector<std::string> out;
  if (voice != Voice::off) out.emplace_back("voice_enable 1");
  out.push_back("tv_listen_voice_indices " + std::to_string(static_cast<std::int32_t>(low)));
  out.push_back("tv_listen_voice_indices_h " + std::to_string(static_cast<std::int32_t>(high)));
  return out;
}

std::vector<std::string> common_setup_commands() {
  return {"demoui",
          "demo_ui_mode 0",
          "cl_trueview_show_status 0",
          "r_show_build_info 0",
          "cl_draw_only_deathnotices 0",
          "cl_show_observer_crosshair 2",
          "cl_hud_telemetry_frametime_show 0",
          "cl_hud_telemetry_ping_show 0",
          "cl_hud_telemetry_net_misdelivery_show 0",
          "r_drawviewmodel 1",
          "snd_mute_losefocus 0",
          "volume 1"};
}

// Fails with record_failed when the folder cannot be quoted for the console. It answers exactly
// five commands; film_kill_movie splits them after the third (name, zentrovaRaw encoder,
// zentrovaRaw made default) to fit the blur sampler in.
FilmResult<std::vector<std::string>> recording_setup_commands(const std::filesystem::path& takes) {
  const auto folder = console_quoted(takes.string());
  if (!folder) {
    log_line("demo movie", "the takes folder cannot be named on the game console");
    return FilmError::record_failed;
  }
  return std::vector<std::string>{
      "mirv_streams record name " + *folder,
      "mirv_streams settings add ffmpeg zentrovaRaw \"-c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p "
      "{QUOTE}{AFX_OUTPUT_FILE}{QUOTE}\"",
      "mirv_streams settings edit afxDefault settings zentrovaRaw",
      "mirv_streams record screen enabled 1",
      "mirv_streams record fps 60",
  };
}

// A sampler fed from zentrovaRaw at 60 fps; film_shots selects it only for 60 fps takes, which
// record at 720 fps.
std::vector<std::string> motion_blur_commands() {
  return {"mirv_streams settings add sampler zentrovaBlur", "mirv_streams settings edit zentrovaBlur settings zentrovaRaw",
          "mirv_streams settings edit zentrovaBlur fps 60", "mirv_streams settings edit zentrovaBlur method trapezoid",
          "mirv_streams settings edit zentrovaBlur exposure 0.5", "mirv_streams settings edit zentrovaBlur strength 1"};
}

// Checks the token before each command and stops at the first failed send with its error; commands
// already sent stay applied.
FilmStatus send_all_commands(ConsoleConnection& console, const std::vector<std::string>& commands,
                             const CancelToken& cancel) {
  for (const auto& c : commands) {
    if (cancel.cancelled()) return FilmError::cancelled;
    if (auto sent = console.send(c); !sent) return sent;
  }
  return {};
}

// A failure to find or activate the window is ignored.
void focus_game_window() { (void)platform::activate_window_of_class("SDL_app"); }

// Both paths are checked for console quoting before anything is sent. The sampler commands come
// after zentrovaRaw is added because they refer to it. Voice here is all or off, never one player,
// and its command text is passed on so each shot repeats it with the spectator command.
FilmStatus film_kill_movie(ConsoleConnection& console, const std::vector<ShotTake>& takes,
                           const std::filesystem::path& takes_folder, const std::filesystem::path& camera_script,
                           bool voice, const CancelToken& cancel, const FilmHooks& hooks) {
  auto recording = recording_setup_commands(takes_folder);
  if (!recording) return recording.error();
  const auto script = console_quoted(camera_script.string());
  if (!script) {
    log_line("demo movie", "the camera script cannot be named on the game console");
    return FilmError::record_failed;
  }
  std::vector<std::string> setup = common_setup_commands();
  setup.insert(setup.end(), recording->begin(), recording->begin() + 3);
  for (auto& c : motion_blur_commands()) setup.push_back(std::move(c));
  setup.insert(setup.end(), recording->begin() + 3, recording->end());
  setup.push_back("mirv_script_load " + *script);
  if (auto sent = send_all_commands(console, setup, cancel); !sent) return sent;

  const auto voices = voice_commands(voice ? Voice::all : Voice::off, false, 0);
  for (const auto& c : voices)
    if (auto sent = console.send(c); !sent) return sent;
  std::string voice_text;
  for (std::size_t i = 0; i < voices.size(); ++i) voice_text += (i ? "; " : "") + voices[i];
  return film_shots(console, takes, voice_text, cancel, hooks);
}

// A focus hook, when set, replaces the default window activation.
void FilmHooks::bring_game_forward() const {
  if (focus) focus();
  else focus_game_window();
}

// Progress weighs each take by its ticks times frame_factor, so 64 ticks at 60 fps count 768 and
// at 240 fps 256. The total is kept at least 1 so the fraction never divides by zero. The watches
// are set before any send so the line counts below include lines read by other waits.
FilmStatus film_shots(ConsoleConnection& console, const std::vector<ShotTake>& takes, std::string_view voice_text,
                      const CancelToken& cancel, const FilmHooks& hooks) {
  const FilmTimings& tm = hooks.timings;
  double total = 0;
  for (const auto& t : takes) total += (t.end_tick - t.start_tick) * frame_factor(t.frame_rate);
  total = std::max(total, 1.0);
  const auto started = Clock::now();
  double done = 0;
  console.watch(kSeekDone);
  console.watch(kShotDone);
  hooks.report(0, std::nullopt);

  for (std::size_t i = 0; i < takes.size(); ++i) {
    const ShotTake& t = takes[i];
    if (cancel.cancelled()) return FilmError::cancelled;
    const double factor = frame_factor(t.frame_rate);
    const std::uint32_t s = t.start_tick;
    const std::uint32_t e = t.end_tick;

    // The previous take's schedule is cleared first; a 60 fps take selects the blur sampler and
    // records at 720 fps, any other records raw at its own rate.
    std::vector<std::string> list{"mirv_cmd clear",
                                  std::string("mirv_streams settings edit afxDefault settings ") +
                                      (t.frame_rate == 60 ? "zentrovaBlur" : "zentrovaRaw"),
                                  "mirv_streams record fps " + std::to_string(t.frame_rate == 60 ? 720 : t.frame_rate)};
    if (!t.first_person) list.insert(list.end(), kScriptedOn.begin(), kScriptedOn.end());
    list.push_back(t.camera_command);
    list.push_back(t.spectator_command);
    TickSchedule schedule;
    const std::string repeat =
        voice_text.empty() ? t.spectator_command : t.spectator_command + "; " + std::string(voice_text);
    // The end tick stops recording, pauses the demo and echoes kShotDone, whose count ends the
    // shot wait below.
    add_recording_schedule(schedule, s, e, repeat, "mirv_streams record end; demo_pause; echo " + std::string(kShotDone));
    for (auto& c : schedule_commands(schedule)) list.push_back(std::move(c));
    // Seeking 96 ticks early (or to 0 when the start is 96 or less) puts the schedule's start - 80
    // and start - 24 ticks after the seek point.
    const std::string seek = "demo_gototick " + std::to_string(s > 96 ? s - 96 : 0);
    for (const auto& c : list)
      if (auto sent = console.send(c); !sent) return sent;

    // The seek, confirmed by the game's line (counted even while another wait reads).
    const std::uint32_t seeks = console.watched_count(kSeekDone);
    if (auto sent = console.send(seek); !sent) return sent;
    const auto seek_deadline = Clock::now() + tm.seek_deadline;
    // The count is taken before the seek is sent, so a confirmation read early still ends the
    // loop; an error from wait_line ends the take with that error.
    while (console.watched_count(kSeekDone) == seeks) {
      if (Clock::now() > seek_deadline) return FilmError::record_failed;
      auto seen = console.wait_line(kSeekDone, tm.seek_line_wait, cancel);
      if (!seen) return seen.error();
    }
    if (auto ok = settle(tm.settle, cancel); !ok) return ok;
    hooks.bring_game_forward();
    if (auto sent = console.send("demo_resume"); !sent) return sent;

    // Real seconds at 64 ticks per second times shot_allowance and the frame factor, plus
    // shot_extra; e.g. 320 ticks at 60 fps with shot_allowance 1 allow 5 × 12 = 60 s.
    const auto allowance = std::chrono::duration<double>((e - s) / 64.0 * tm.shot_allowance * factor);
    const auto shot_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(allowance) + tm.shot_extra;
    const std::uint32_t ends = console.watched_count(kShotDone);
    while (console.watched_count(kShotDone) == ends) {
      if (cancel.cancelled()) return FilmError::cancelled;
      if (Clock::now() > shot_deadline) return FilmError::record_timed_out;
      // A reply that is neither failed nor lines, or lines without a readable tick, only skips
      // this progress report.
      ConsoleReply r = console.request("mirv_campath print", tm.tick_query, cancel);
      if (r.kind == ConsoleReply::Kind::failed) return r.error;
      if (r.kind == ConsoleReply::Kind::lines) {
        if (const auto tick = current_tick(r.lines)) {
          // The tick is clamped into the take and weighted like the total, e.g. done 768, 32 ticks
          // into a 240 fps take (factor 4), total 1024 gives (768 + 128) / 1024 = 0.875.
          const double at = std::clamp<double>(*tick, s, e) - s;
          const double fraction = (done + at * factor) / total;
          const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
          std::optional<std::uint32_t> remaining;
          // Seconds left are estimated only past 5% and 5 seconds, as elapsed / fraction × (1 −
          // fraction), e.g. 30 s at 0.25 leaves 90 s.
          if (fraction > 0.05 && elapsed > 5) {
            const double left = std::round(elapsed / fraction * (1 - fraction));
            remaining = static_cast<std::uint32_t>(std::clamp(left, 0.0, 4294967295.0));
          }
          hooks.report(std::min(fraction, 1.0), remaining);
        }
      }
      hooks.bring_game_forward();
      if (auto ok = settle(tm.poll, cancel); !ok) return ok;
    }
    if (!t.first_person)
      for (const auto& c : kScriptedOff)
        if (auto sent = console.send(c); !sent) return sent;
    std::string line = "shot " + std::to_string(i + 1) + " of " + std::to_string(takes.size()) + " filmed at " +
                       std::to_string(t.frame_rate) + " fps";
    if (t.frame_rate == 60) line += " (720 drawn)";
    log_line("demo movie", line);
    // The whole take's weight is added, so the next take's progress starts from its full share.
    done += (e - s) * factor;
  }
  // After the last take the camera script is reset and progress is reported as complete with 0
  // seconds left.
  if (auto sent = console.send("mirv_script_exec zvaCam(0, 0)"); !sent) return sent;
  hooks.report(1, 0);
  return {};
}

}  // namespace zentrova::movie
