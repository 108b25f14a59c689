// The application's command table: every command the page can invoke, with how it runs and
// where its body lives. A command joins this table when its body is built.
#include <array>
#include <chrono>

#include "demos/avatars.h"
#include "demos/faceit.h"
#include "demos/inspect.h"
#include "demos/sources.h"
#include "demos/steam_install.h"
#include "demos/valve_download.h"
#include "demos/valve_matches.h"
#include "gsi/setup.h"
#include "library/clip_commands.h"
#include "library/cloud_download.h"
#include "movie/hlae_pin.h"
#include "movie/job.h"
#include "movie/planning.h"
#include "recorder/control.h"
#include "recorder/register.h"
#include "recorder/settings.h"
#include "recorder/sessions.h"
#include "recorder/webcam/preview.h"
#include "shell/dispatcher.h"
#include "shell/launch_at_login.h"
#include "shell/movie_args.h"
#include "shell/oauth.h"
#include "shell/session_token.h"
#include "shell/tray.h"
#include "shell/upload_args.h"
#include "studio/audio_extract.h"
#include "studio/export_stream.h"
#include "studio/media_import.h"
#include "studio/proxy_cache.h"
#include "studio/proxy_prepare.h"
#include "studio/studio_media.h"
#include "upload/part_upload.h"
#include "upload/transfers.h"

namespace zentrova::shell {

namespace {

// ---- application shell --------------------------------------------------------------------

host::Answer open_screen_settings(CommandCall&) { return host::Answer::fail_text("unsupported"); }

// Page is decoded through its own from_json. A missing or malformed "page" ends the command before
// any listener is opened. A failed listen answers with its error text; otherwise the answer is the
// port value.
host::Answer oauth_listen_cmd(CommandCall& c) {
  auto page = c.arg<Page>("page");
  auto port = oauth_listen(c.app(), std::move(page));
  if (!port) return host::Answer::fail_text(port.error());
  return host::Answer::ok(*port);
}

// The read gives a Result holding an optional string. A read failure answers with the error text.
// No stored token answers null rather than failing, so the page can tell "nothing stored" apart
// from "could not read".
host::Answer session_token_get_cmd(CommandCall&) {
  auto token = session_token_get();
  if (!token) return host::Answer::fail_text(token.error());
  return host::Answer::ok(*token ? Json(**token) : Json(nullptr));
}

host::Answer session_token_set_cmd(CommandCall& c) {
  // `token` is optional: absent and null both delete the stored token.
  return answer(session_token_set(c.opt<std::string>("token")));
}

// Takes no arguments. A failed check answers with its error text; otherwise the answer is a JSON
// boolean.
host::Answer autostart_enabled_cmd(CommandCall&) {
  auto on = app_autostart().is_enabled();
  if (!on) return host::Answer::fail_text(on.error());
  return host::Answer::ok(*on);
}

// The answer is the boolean autostart_set returns. A body of {"enabled": "yes"} fails before
// autostart_set runs, with "invalid args `enabled` for command `autostart_set`: invalid type:
// string \"yes\", expected a boolean".
host::Answer autostart_set_cmd(CommandCall& c) {
  auto on = autostart_set(c.arg<bool>("enabled"));
  if (!on) return host::Answer::fail_text(on.error());
  return host::Answer::ok(*on);
}

// The tray state is taken before the labels are read. An app without a managed Tray therefore
// fails with the state text even when the labels are also bad. TrayLabels is read through its
// from_json.
host::Answer tray_set_labels_cmd(CommandCall& c) {
  auto tray = c.state<Tray>("tray");
  auto labels = c.arg<TrayLabels>("labels");
  tray_set_labels(c.app(), *tray, labels);
  return host::Answer::ok(nullptr);
}

// ---- game state integration ---------------------------------------------------------------

host::Answer cs2_status(CommandCall& c) { return host::Answer::ok(Json(gsi::cs2_status(c.app()))); }
// Like cs2_status, this takes no state and no arguments, so it has no failure path. It wraps what
// the integration reports in a Json value.
host::Answer dota2_status(CommandCall& c) { return host::Answer::ok(Json(gsi::dota2_status(c.app()))); }

// ---- recorder -----------------------------------------------------------------------------

host::Answer recorder_start(CommandCall& c) {
  // The recorder is fetched only as a check, and the same check opens stop, status and save_clip.
  // If none was managed, the command ends here with "state not managed for field `recorder` on
  // command ...". The work itself goes through the app handle.
  c.state<recorder::Recorder>("recorder");
  return answer(recorder::command_start(c.app()));
}
host::Answer recorder_stop(CommandCall& c) {
  c.state<recorder::Recorder>("recorder");
  return host::Answer::ok(recorder::command_stop(c.app()));
}
host::Answer recorder_status(CommandCall& c) {
  c.state<recorder::Recorder>("recorder");
  return host::Answer::ok(recorder::command_status(c.app()));
}
host::Answer recorder_save_clip(CommandCall& c) {
  c.state<recorder::Recorder>("recorder");
  return answer(recorder::command_save_clip(c.app(), c.request().received));
}
host::Answer recorder_settings(CommandCall& c) { return host::Answer::ok(recorder::command_settings(c.app())); }
// The store is checked before the settings argument is decoded. The answer is the stored result's
// to_json, or the store's error text.
host::Answer recorder_set_settings(CommandCall& c) {
  auto store = c.state<recorder::SettingsStore>("store");
  auto settings = c.arg<recorder::RecorderSettings>("settings");
  auto stored = recorder::recorder_set_settings(c.app(), *store, std::move(settings));
  if (!stored) return host::Answer::fail_text(stored.error());
  return host::Answer::ok(stored->to_json());
}
host::Answer recorder_monitors(CommandCall& c) { return host::Answer::ok(recorder::command_monitors(c.app())); }
// Unlike the recorder commands above, this passes the recorder pointer itself on, together with
// the request's received value.
host::Answer recorder_session(CommandCall& c) {
  auto rec = c.state<recorder::Recorder>("recorder");
  auto status = recorder::recorder_session(c.app(), rec, c.request().received);
  if (!status) return host::Answer::fail_text(status.error());
  return host::Answer::ok(status->to_json());
}
host::Answer recorder_webcams(CommandCall& c) { return host::Answer::ok(recorder::webcams_command(c.app())); }
// The preview state is only checked for presence. "on" must be a JSON boolean, so 1 or "true" fail
// with an invalid type text.
host::Answer recorder_webcam_preview(CommandCall& c) {
  c.state<recorder::WebcamPreview>("preview");
  auto on = c.arg<bool>("on");
  return answer(recorder::webcam_preview_command(c.app(), on));
}

// ---- clip library -------------------------------------------------------------------------

host::Answer recorder_clips(CommandCall&) { return answer(recorder::command_clips()); }

// An absent or null "path" hands reveal_clip an empty optional; the command does not fail.
host::Answer recorder_reveal(CommandCall& c) {
  auto path = c.opt<std::string>("path");
  return answer(library::reveal_clip(path));
}
host::Answer recorder_delete_clip(CommandCall& c) {
  auto path = c.arg<std::string>("path");
  return answer(library::delete_clip(c.app(), path));
}
// "path" is required. Leaving "title" out and sending "title": null both give set_clip_title an
// empty optional.
host::Answer recorder_set_clip_title(CommandCall& c) {
  auto path = c.arg<std::string>("path");
  auto title = c.opt<std::string>("title");
  return answer(library::set_clip_title(path, title));
}
host::Answer recorder_mark_uploaded(CommandCall& c) {
  auto path = c.arg<std::string>("path");
  auto clip_id = c.arg<std::string>("clipId");
  return answer(library::mark_uploaded(path, clip_id));
}
// The four keys are read in this order, and the first that is missing or not a string names
// itself. A body without "clipId" fails with "invalid args `clipId` for command
// `recorder_download_clip`: command recorder_download_clip missing required key clipId".
host::Answer recorder_download_clip(CommandCall& c) {
  auto url = c.arg<std::string>("url");
  auto local_id = c.arg<std::string>("localId");
  auto clip_id = c.arg<std::string>("clipId");
  auto title = c.opt<std::string>("title");
  return answer(library::download_cloud_clip(url, local_id, clip_id, title));
}

// ---- studio media -------------------------------------------------------------------------

host::Answer studio_proxy_status(CommandCall& c) {
  // "paths" must be an array of strings, and one bad element fails the whole argument. For ["a",
  // 3] the failure ends in "invalid type: integer `3`, expected a string".
  auto proxies = c.state<studio::Proxies>("proxies");
  auto paths = c.arg<std::vector<std::string>>("paths");
  return host::Answer::ok(studio::proxy_status_command(*proxies, paths));
}
// Answers null. Only the state check and the "path" argument can make it fail.
host::Answer studio_proxy_cancel(CommandCall& c) {
  auto proxies = c.state<studio::Proxies>("proxies");
  auto path = c.arg<std::string>("path");
  studio::proxy_cancel_command(c.app(), *proxies, path);
  return host::Answer::ok(nullptr);
}
host::Answer studio_proxy_keep(CommandCall& c) {
  auto proxies = c.state<studio::Proxies>("proxies");
  auto paths = c.arg<std::vector<std::string>>("paths");
  return answer(studio::proxy_keep_command(c.app(), *proxies, paths));
}
// Answers with the prepare status's to_json, or with the error text.
host::Answer studio_proxy_prepare(CommandCall& c) {
  auto proxies = c.state<studio::Proxies>("proxies");
  auto path = c.arg<std::string>("path");
  auto status = studio::proxy_prepare_command(c.app(), *proxies, path);
  if (!status) return host::Answer::fail_text(status.error());
  return host::Answer::ok(status->to_json());
}

// Shared by both import commands. An import error becomes the failure text. Otherwise each
// imported file's to_json is appended to one array, in the order returned.
host::Answer imported(Result<std::vector<ImportedMedia>> files) {
  if (!files) return host::Answer::fail_text(files.error());
  Json out = Json::array();
  for (const auto& f : *files) out.push_back(f.to_json());
  return host::Answer::ok(std::move(out));
}
// The two import commands differ only in the kind they pass, audio here and video below. Neither
// reads an argument.
host::Answer studio_import_audio(CommandCall& c) {
  auto media = c.state<studio::StudioMedia>("media");
  return imported(studio::import_media_files(c.app(), *media, studio::audio_import_kind()));
}
host::Answer studio_import_media(CommandCall& c) {
  auto media = c.state<studio::StudioMedia>("media");
  return imported(studio::import_media_files(c.app(), *media, studio::video_import_kind()));
}

// Fields are filled in reading order, so a bad "from" is reported before "to" is looked at. "from"
// and "to" accept any JSON number, integers included.
host::Answer studio_audio_extract(CommandCall& c) {
  auto media = c.state<studio::StudioMedia>("media");
  studio::AudioRequest r;
  r.path = c.arg<std::string>("path");
  r.from = c.arg<double>("from");
  r.to = c.arg<double>("to");
  // The unsigned reader takes 44100. A value of -1 gives "invalid value: integer `-1`, expected
  // u32", and a floating point value gives an invalid type text.
  r.sample_rate = c.arg<std::uint32_t>("sampleRate");
  r.channels = c.arg<std::uint32_t>("channels");
  auto samples = studio::audio_extract_command(c.app(), *media, r);
  if (!samples) return host::Answer::fail_text(samples.error());
  // On success the samples are answered as raw bytes, not as JSON.
  return host::Answer::bytes(std::move(samples).value());
}

// The watermark corner of a finish: a corner name, or an object whose only key is one.
struct CornerArg {
  // Holds the name that corner_name gives for the parsed corner. deserialize_corner decides which
  // forms are accepted. Its error is passed up, and convert then wraps it with the key.
  std::string name;
  static Result<CornerArg> from_json(const Json& j) {
    auto corner = recorder::deserialize_corner(j);
    if (!corner) return std::move(corner).take_error();
    return CornerArg{std::string(recorder::corner_name(*corner))};
  }
};

// Answers {"id": n}. Abort and finish later take that id back as their "id" argument.
host::Answer studio_export_open(CommandCall& c) {
  auto exports = c.state<studio::StudioExports>("exports");
  auto id = studio::export_open(*exports);
  if (!id) return host::Answer::fail_text(id.error());
  return host::Answer::ok(Json{{"id", *id}});
}
// Hands the whole request to export_write; no argument is read here.
host::Answer studio_export_write(CommandCall& c) {
  auto exports = c.state<studio::StudioExports>("exports");
  return answer(studio::export_write(*exports, c.request()));
}
// "id" is read as u32. Abort answers null and has no failure of its own.
host::Answer studio_export_abort(CommandCall& c) {
  auto exports = c.state<studio::StudioExports>("exports");
  studio::export_abort(*exports, c.arg<std::uint32_t>("id"));
  return host::Answer::ok(nullptr);
}
// All required fields are read before the optional corner. When "watermarkCorner" is absent or
// null, f.watermark_corner keeps the value ExportFinish starts with.
host::Answer studio_export_finish(CommandCall& c) {
  auto exports = c.state<studio::StudioExports>("exports");
  studio::ExportFinish f;
  f.id = c.arg<std::uint32_t>("id");
  f.duration_seconds = c.arg<double>("durationSeconds");
  f.width = c.arg<std::uint32_t>("width");
  f.height = c.arg<std::uint32_t>("height");
  f.watermark = c.arg<bool>("watermark");
  if (auto corner = c.opt<CornerArg>("watermarkCorner")) f.watermark_corner = corner->name;
  auto entry = studio::export_finish(c.app(), *exports, f);
  if (!entry) return host::Answer::fail_text(entry.error());
  return host::Answer::ok(entry->to_json());
}

// ---- cloud upload -------------------------------------------------------------------------

host::Answer upload_transfers(CommandCall& c) {
  // The list is built fresh on each call, one to_json per transfer.
  auto transfers = c.state<upload::Transfers>("transfers");
  Json list = Json::array();
  for (const auto& p : transfers->list()) list.push_back(p.to_json());
  return host::Answer::ok(std::move(list));
}
// Open, cancel and close each read only "transferId" and answer null. The page gets no result from
// the transfer call itself.
host::Answer upload_transfer_open(CommandCall& c) {
  auto transfers = c.state<upload::Transfers>("transfers");
  transfers->open(c.arg<std::string>("transferId"));
  return host::Answer::ok(nullptr);
}
host::Answer upload_transfer_cancel(CommandCall& c) {
  auto transfers = c.state<upload::Transfers>("transfers");
  transfers->cancel(c.arg<std::string>("transferId"));
  return host::Answer::ok(nullptr);
}
host::Answer upload_transfer_close(CommandCall& c) {
  auto transfers = c.state<upload::Transfers>("transfers");
  transfers->close(c.arg<std::string>("transferId"));
  return host::Answer::ok(nullptr);
}
// The "quit" flag is passed straight on, and no state is checked.
host::Answer upload_cleanup_done(CommandCall& c) {
  upload::upload_cleanup_done(c.app(), c.arg<bool>("quit"));
  return host::Answer::ok(nullptr);
}
host::Answer recorder_upload_source(CommandCall& c) {
  auto path = c.arg<std::string>("path");
  return answer(upload::upload_source(c.app(), path));
}
// Each element of "parts" is decoded through PartTarget::from_json, and the first bad element
// fails the argument. "report" must be a boolean. The answer is an array of each sent entry's
// to_json.
host::Answer upload_transfer_send(CommandCall& c) {
  auto transfers = c.state<upload::Transfers>("transfers");
  auto transfer_id = c.arg<std::string>("transferId");
  auto path = c.arg<std::string>("path");
  auto parts = c.arg<std::vector<upload::PartTarget>>("parts");
  auto report = c.arg<bool>("report");
  auto sent = upload::upload_transfer_send(c.app(), *transfers, transfer_id, path, parts, report);
  if (!sent) return host::Answer::fail_text(sent.error());
  Json list = Json::array();
  for (const auto& p : *sent) list.push_back(p.to_json());
  return host::Answer::ok(std::move(list));
}

// ---- demo library -------------------------------------------------------------------------

// A demo library answer: the value as JSON, or the error's camelCase code.
template <class T, class ToJson>
host::Answer demo_answer(demos::DemoResult<T> result, ToJson to_json) {
  // result.value() is read only after the error branch, so to_json never sees a failed result.
  if (!result) return host::Answer::fail_text(std::string(demos::error_code(result.error())));
  return host::Answer::ok(to_json(result.value()));
}

// The pick runs through tasks().blocking, and its result is mapped here. An empty optional
// (nothing picked) answers null, not a failure.
host::Answer demo_movie_pick(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto picked = c.app().tasks().blocking([&] { return demos::pick_demo(c.app(), *movie); });
  return demo_answer(std::move(picked), [](const std::optional<demos::DemoEntry>& e) {
    return e ? e->to_json() : Json(nullptr);
  });
}

// "size" goes through the u64 reader, so a negative or fractional size fails before any search
// starts. The directories come from dropped_search_dirs on each call.
host::Answer demo_movie_open_dropped(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto name = c.arg<std::string>("name");
  auto size = c.arg<std::uint64_t>("size");
  // The search reads the Steam folder and file metadata: off the main thread.
  auto found = c.app().tasks().blocking(
      [&] { return demos::open_dropped_demo(*movie, name, size, demos::dropped_search_dirs()); });
  return demo_answer(std::move(found), [](const demos::DemoEntry& e) { return e.to_json(); });
}

// Answers the result of take_demo_link as it is, with no failure branch.
host::Answer demo_movie_take_link(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  return host::Answer::ok(demos::take_demo_link(*movie));
}

host::Answer demo_movie_inspect(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto demo_id = c.arg<std::string>("demoId");
  return demo_answer(demos::inspect_demo(c.app(), *movie, demo_id),
                     [](const demos::DemoOverview& o) { return o.to_json(); });
}

// Takes no state or argument. The check runs through tasks().blocking, and its value is answered
// directly.
host::Answer demo_movie_game_running(CommandCall& c) {
  return host::Answer::ok(c.app().tasks().blocking([] { return demos::cs2_running(); }));
}

// Has no failure branch. The listing is given the downloads dir and the current time, and each
// entry's to_json goes into the answer array.
host::Answer demo_movie_faceit_demos(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto demos_found = c.app().tasks().blocking([&] {
    return demos::list_faceit_demos(*movie, demos::downloads_dir(), std::chrono::system_clock::now());
  });
  Json list = Json::array();
  for (const auto& d : demos_found) list.push_back(d.to_json());
  return host::Answer::ok(std::move(list));
}

host::Answer demo_movie_faceit_open(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto key = c.arg<std::string>("key");
  return demo_answer(demos::open_faceit_demo(c.app(), *movie, key), [](const demos::DemoEntry& e) { return e.to_json(); });
}

// ---- movie maker --------------------------------------------------------------------------

host::Answer demo_movie_set_hlae_pin(CommandCall& c) {
  // All three strings are required and moved into the slot from HlaePinSlot::process(). The answer
  // is whatever set returns.
  auto version = c.arg<std::string>("version");
  auto url = c.arg<std::string>("url");
  auto sha256 = c.arg<std::string>("sha256");
  return host::Answer::ok(movie::HlaePinSlot::process().set({std::move(version), std::move(url), std::move(sha256)}));
}

// Answered from the state's match-list thread: the wait for the helper holds no task thread.
host::Answer demo_movie_valve_matches(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  // later() is called while the capture is built, before valve_matches runs. The body's own null
  // answer is therefore ignored. The callback answers with the mapped match list or with the error
  // code.
  demos::valve_matches(*movie, [responder = c.later()](const demos::ValveListRuns::Listed& listed) {
    responder.respond(demo_answer(listed, [](const std::vector<demos::ValveMatch>& list) {
      Json out = Json::array();
      for (const auto& m : list) out.push_back(m.to_json());
      return out;
    }));
  });
  // Ignored, because later() was already asked for above.
  return host::Answer::ok(nullptr);
}

host::Answer demo_movie_valve_download(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto match_id = c.arg<std::string>("matchId");
  // The transfer waits on the network and the disk: the command runs on the blocking pool.
  auto entry = demos::valve_download(c.app(), *movie, match_id);
  return demo_answer(std::move(entry), [](const demos::DemoEntry& e) { return e.to_json(); });
}

host::Answer demo_movie_valve_cancel(CommandCall& c) {
  // Reads no argument; only the state check can make it fail.
  demos::valve_cancel(*c.state<demos::DemoMovie>("state"));
  return host::Answer::ok(nullptr);
}

// Answered by the avatar lookups (at the latest when the profile time-out has passed): the
// requests hold no task thread, and the body waits for none of them.
host::Answer demo_movie_avatars(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto ids = c.arg<std::vector<std::string>>("steamIds");
  // The responder is taken before the lookups start. The callback turns the delivered map into a
  // JSON object from id to URL, and the body then returns without waiting.
  demos::fetch_avatars(*movie, ids, [responder = c.later()](std::map<std::string, std::string> found) {
    Json out = Json::object();
    for (const auto& [id, url] : found) out[id] = url;
    responder.respond(host::Answer::ok(std::move(out)));
  });
  return host::Answer::ok(nullptr);
}

// ---- movie planning -----------------------------------------------------------------------

// The first request for a demo reads its kill lines: the work runs on the blocking pool.
host::Answer demo_movie_kills(CommandCall& c) {
  // Both the demo state ("state") and the planning state ("movie") must be managed. The demo state
  // is checked first, so its failure text wins.
  auto movie = c.state<demos::DemoMovie>("state");
  auto planning = c.state<movie::MovieState>("movie");
  auto demo_id = c.arg<std::string>("demoId");
  auto player = c.arg<std::string>("player");
  // The lambda captures locals by reference, and blocking hands back its result, which is mapped
  // below.
  auto list = c.app().tasks().blocking([&] { return movie::movie_kills(*movie, *planning, demo_id, player); });
  return demo_answer(std::move(list), [](const movie::KillList& l) { return l.to_json(); });
}

host::Answer demo_movie_plan(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto planning = c.state<movie::MovieState>("movie");
  auto demo_id = c.arg<std::string>("demoId");
  auto player = c.arg<std::string>("player");
  auto choices = c.arg<std::vector<movie::KillChoice>>("choices");
  // Each "choices" element goes through KillChoice::from_json. "direction" may be absent or null,
  // which gives movie_plan an empty optional.
  auto direction = c.opt<movie::Direction>("direction");
  auto plan = c.app().tasks().blocking(
      [&] { return movie::movie_plan(*movie, *planning, demo_id, player, choices, direction); });
  return demo_answer(std::move(plan), [](const std::vector<movie::PlannedShot>& p) { return movie::plan_to_json(p); });
}

host::Answer demo_movie_movie_players(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto demo_id = c.arg<std::string>("demoId");
  // The local account comes from Steam's account file: read on the blocking pool.
  const auto account = c.app().tasks().blocking([] { return demos::read_steam_accounts(); });
  return demo_answer(movie::movie_players(*movie, demo_id, account), [](const std::vector<movie::MoviePlayer>& rows) {
    Json list = Json::array();
    for (const auto& r : rows) list.push_back(r.to_json());
    return list;
  });
}

// ---- movie job ----------------------------------------------------------------------------

// The four output options, defaults for those not sent.
movie::OutputOptions output_options(CommandCall& c) {
  // Each key left out or sent as null keeps the OutputOptions default. A present but malformed
  // value makes opt throw, which ends the command that called this helper.
  movie::OutputOptions o;
  if (auto v = c.opt<movie::Quality>("quality")) o.quality = *v;
  if (auto v = c.opt<movie::Shape>("shape")) o.shape = *v;
  if (auto v = c.opt<movie::Voice>("voice")) o.voice = *v;
  if (auto v = c.opt<movie::Graphics>("graphics")) o.graphics = *v;
  return o;
}

// A start failure answers with its code. Success answers null; the job's progress is read later
// through demo_movie_status.
host::Answer job_started(movie::JobStatus started) {
  if (!started) return host::Answer::fail_text(std::string(started.error().code));
  return host::Answer::ok(nullptr);
}

// Arguments are read in this order: demoId, the four output options, choice, look. A preparation
// failure uses the demo error code, while a start failure uses the job's own code.
host::Answer demo_movie_start(CommandCall& c) {
  auto movie = c.state<demos::DemoMovie>("state");
  auto job = c.state<movie::MovieState>("movie");
  auto demo_id = c.arg<std::string>("demoId");
  auto output = output_options(c);
  auto choice = c.opt<movie::Choice>("choice");
  auto look = c.opt<movie::Look>("look");
  auto prepared = movie::prepare_round_movie(*movie, demo_id, choice, look);
  if (!prepared) return host::Answer::fail_text(std::string(demos::error_code(prepared.error())));
  return job_started(movie::start_job(c.app(), *job, *movie, demo_id, std::move(prepared).value(), output));
}

// The first request for a demo reads its kill lines: on the blocking pool.
host::Answer demo_movie_film_movie(CommandCall& c) {
  // Works like demo_movie_start, but the kill movie is prepared through tasks().blocking.
  // "choices" and "cosmetics" are moved into the preparation, since nothing reads them afterwards.
  auto movie = c.state<demos::DemoMovie>("state");
  auto job = c.state<movie::MovieState>("movie");
  auto demo_id = c.arg<std::string>("demoId");
  auto player = c.arg<std::string>("player");
  auto choices = c.arg<std::vector<movie::KillChoice>>("choices");
  auto direction = c.opt<movie::Direction>("direction");
  auto output = output_options(c);
  auto cosmetics = c.opt<movie::Cosmetics>("cosmetics");
  auto prepared = c.app().tasks().blocking([&] {
    return movie::prepare_kill_movie(*movie, *job, demo_id, player, std::move(choices), direction, std::move(cosmetics));
  });
  if (!prepared) return host::Answer::fail_text(std::string(demos::error_code(prepared.error())));
  return job_started(movie::start_job(c.app(), *job, *movie, demo_id, std::move(prepared).value(), output));
}

// Only the state check can make this fail; the answer is the job status's to_json.
host::Answer demo_movie_status(CommandCall& c) {
  return host::Answer::ok(movie::job_status(*c.state<movie::MovieState>("movie")).to_json());
}

// Answers null once cancel_job returns; only the state check can make it fail.
host::Answer demo_movie_cancel(CommandCall& c) {
  movie::cancel_job(*c.state<movie::MovieState>("movie"));
  return host::Answer::ok(nullptr);
}

// Each entry pairs the name the page invokes with a run mode and a body. That request name is what
// command() puts in failure texts. A name can differ from its function:
// "recorder_open_screen_settings" runs open_screen_settings, which always fails with
// "unsupported".
constexpr Command kCommands[] = {
    // application shell
    {"recorder_open_screen_settings", Runs::sync, open_screen_settings},
    {"oauth_listen", Runs::sync, oauth_listen_cmd},
    {"session_token_get", Runs::blocking, session_token_get_cmd},
    {"session_token_set", Runs::blocking, session_token_set_cmd},
    {"autostart_enabled", Runs::blocking, autostart_enabled_cmd},
    {"autostart_set", Runs::blocking, autostart_set_cmd},
    {"tray_set_labels", Runs::sync, tray_set_labels_cmd},
    // game state integration
    {"recorder_cs2_status", Runs::sync, cs2_status},
    {"recorder_dota2_status", Runs::sync, dota2_status},
    // recorder
    {"recorder_start", Runs::async, recorder_start},
    {"recorder_stop", Runs::blocking, recorder_stop},
    {"recorder_status", Runs::sync, recorder_status},
    {"recorder_save_clip", Runs::blocking, recorder_save_clip},
    {"recorder_settings", Runs::blocking, recorder_settings},
    {"recorder_set_settings", Runs::blocking, recorder_set_settings},
    {"recorder_monitors", Runs::blocking, recorder_monitors},
    {"recorder_session", Runs::blocking, recorder_session},
    {"recorder_webcams", Runs::async, recorder_webcams},
    {"recorder_webcam_preview", Runs::async, recorder_webcam_preview},
    // clip library
    {"recorder_clips", Runs::blocking, recorder_clips},
    // The clip commands wait for the disk, the bus or a child process: they run as tasks.
    {"recorder_reveal", Runs::async, recorder_reveal},
    {"recorder_delete_clip", Runs::async, recorder_delete_clip},
    {"recorder_set_clip_title", Runs::async, recorder_set_clip_title},
    {"recorder_mark_uploaded", Runs::async, recorder_mark_uploaded},
    // A transfer waits on the network: on the blocking pool, never on one of the few task
    // workers (so does the upload's send).
    {"recorder_download_clip", Runs::blocking, recorder_download_clip},
    // studio media
    {"studio_proxy_status", Runs::sync, studio_proxy_status},
    {"studio_proxy_cancel", Runs::sync, studio_proxy_cancel},
    {"studio_proxy_keep", Runs::async, studio_proxy_keep},
    {"studio_proxy_prepare", Runs::async, studio_proxy_prepare},
    {"studio_import_audio", Runs::async, studio_import_audio},
    {"studio_import_media", Runs::async, studio_import_media},
    {"studio_audio_extract", Runs::async, studio_audio_extract},
    // The export's file work (creation, the writes, the deletion) waits on the disk, so it runs
    // off the main thread too; one lock keeps the writes in order.
    {"studio_export_open", Runs::async, studio_export_open},
    {"studio_export_write", Runs::async, studio_export_write},
    {"studio_export_abort", Runs::async, studio_export_abort},
    {"studio_export_finish", Runs::async, studio_export_finish},
    // cloud upload
    {"upload_transfers", Runs::sync, upload_transfers},
    {"upload_transfer_open", Runs::sync, upload_transfer_open},
    {"upload_transfer_cancel", Runs::sync, upload_transfer_cancel},
    {"upload_transfer_close", Runs::sync, upload_transfer_close},
    {"upload_cleanup_done", Runs::sync, upload_cleanup_done},
    {"recorder_upload_source", Runs::async, recorder_upload_source},
    {"upload_transfer_send", Runs::blocking, upload_transfer_send},
    // demo library
    {"demo_movie_pick", Runs::async, demo_movie_pick},
    {"demo_movie_open_dropped", Runs::async, demo_movie_open_dropped},
    {"demo_movie_take_link", Runs::sync, demo_movie_take_link},
    {"demo_movie_inspect", Runs::async, demo_movie_inspect},
    {"demo_movie_game_running", Runs::async, demo_movie_game_running},
    {"demo_movie_faceit_demos", Runs::async, demo_movie_faceit_demos},
    {"demo_movie_faceit_open", Runs::async, demo_movie_faceit_open},
    // movie maker
    {"demo_movie_set_hlae_pin", Runs::sync, demo_movie_set_hlae_pin},
    {"demo_movie_valve_matches", Runs::async, demo_movie_valve_matches},
    {"demo_movie_valve_download", Runs::blocking, demo_movie_valve_download},
    {"demo_movie_valve_cancel", Runs::sync, demo_movie_valve_cancel},
    {"demo_movie_avatars", Runs::async, demo_movie_avatars},
    // movie planning (off the main thread: the first request for a demo reads its kill lines)
    {"demo_movie_kills", Runs::async, demo_movie_kills},
    {"demo_movie_plan", Runs::async, demo_movie_plan},
    {"demo_movie_movie_players", Runs::async, demo_movie_movie_players},
    // movie job: the start commands answer at once, the job runs on its own thread
    {"demo_movie_start", Runs::sync, demo_movie_start},
    {"demo_movie_film_movie", Runs::async, demo_movie_film_movie},
    {"demo_movie_status", Runs::sync, demo_movie_status},
    {"demo_movie_cancel", Runs::sync, demo_movie_cancel},
};

}  // namespace

// kCommands has static storage, so the returned span stays valid for the whole program.
std::span<const Command> command_table() { return kCommands; }

}  // namespace zentrova::shell
