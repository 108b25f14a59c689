/*
 * Tests the command dispatcher against a local table of ten commands that run sync, async or
 * blocking, plus the real table reached through command_table, find_command and dispatch_command.
 * A fixture helper builds an InvokeRequest, installs a Responder that stores the answer under a
 * mutex, calls dispatch_with and waits up to ten seconds for that answer. The bodies read their
 * input through CommandCall's arg, opt and state accessors, so the tests pin exact name matching,
 * the exact text of each argument failure, and how optional, record, numeric, list and raw-byte
 * inputs are taken. A global Gate holds one blocking body until the test releases it, which shows
 * that the body runs off the caller's thread while a one-worker app still answers other commands.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <algorithm>
#include <thread>

namespace zentrova::shell {
namespace {

// A record argument in both forms: {"player": .., "round": ..} or [player, round].
struct Choice {
  std::string player;
  std::uint32_t round = 0;
  // The array form must have exactly two elements, taken as player then round; the object form
  // needs both keys. Both fields are read before either error is returned, and the player's error
  // is checked first, so it is the one reported when both fail.
  static Result<Choice> from_json(const Json& j) {
    Choice c;
    if (j.is_array()) {
      // The length is checked before any element is read, so a one-element array such as ["p"]
      // yields "invalid length 1, ..." rather than an element error, as ArgumentFailureTexts
      // expects.
      if (j.size() != 2) return error("invalid length " + std::to_string(j.size()) + ", expected struct Choice with 2 elements");
      auto p = ArgReader<std::string>::read(j[0]);
      auto r = ArgReader<std::uint32_t>::read(j[1]);
      if (!p) return std::move(p).take_error();
      if (!r) return std::move(r).take_error();
      return Choice{*p, *r};
    }
    // Any JSON that is neither array nor object, such as a string or a number, fails here with
    // text naming "struct Choice".
    if (!j.is_object()) return error(invalid_type(j, "struct Choice"));
    // Missing keys are reported in the order player, then round, before any value's type is looked
    // at.
    if (!j.contains("player")) return error("missing field `player`");
    if (!j.contains("round")) return error("missing field `round`");
    auto p = ArgReader<std::string>::read(j["player"]);
    auto r = ArgReader<std::uint32_t>::read(j["round"]);
    if (!p) return std::move(p).take_error();
    if (!r) return std::move(r).take_error();
    return Choice{*p, *r};
  }
};

// Unregistered is never passed to manage, so looking it up as state fails; Registered is managed
// by the fixture with n at 41.
struct Unregistered {};
struct Registered {
  int n = 41;
};

// Both keys are required, and a missing demoId is reported before player; an array body has no
// keys, so it fails on demoId as well.
host::Answer two_strings(CommandCall& c) {
  auto a = c.arg<std::string>("demoId");
  auto b = c.arg<std::string>("player");
  return host::Answer::ok(a + "/" + b);
}
// opt yields empty for an absent key and for an explicit null, and the body echoes either as a
// JSON null title.
host::Answer optional_title(CommandCall& c) {
  auto path = c.arg<std::string>("path");
  auto title = c.opt<std::string>("title");
  return host::Answer::ok(Json{{"path", path}, {"title", title ? Json(*title) : Json(nullptr)}});
}
// Answers a four-element array in read order: id, size, from, on.
host::Answer numbers(CommandCall& c) {
  auto id = c.arg<std::uint32_t>("id");
  auto size = c.arg<std::uint64_t>("size");
  auto from = c.arg<double>("from");
  auto on = c.arg<bool>("on");
  return host::Answer::ok(Json{id, size, from, on});
}
// Runs async, so an argument failure here is answered from the task after dispatch_with has
// already returned true.
host::Answer lists(CommandCall& c) { return host::Answer::ok(c.arg<std::vector<std::string>>("paths")); }
// opt<Choice> is empty when the body has no "choice" member, which includes a body that is an
// array, and the answer is then null.
host::Answer record(CommandCall& c) {
  auto ch = c.opt<Choice>("choice");
  if (!ch) return host::Answer::ok(nullptr);
  return host::Answer::ok(Json{{"player", ch->player}, {"round", ch->round}});
}
// Registered resolves, but Unregistered does not; the test sees only an error text that names
// `recorder` and `test_states`.
host::Answer states(CommandCall& c) {
  auto r = c.state<Registered>("state");
  auto u = c.state<Unregistered>("recorder");
  (void)u;
  return host::Answer::ok(r->n);
}
// Reads no arguments, so it answers "ran" even for a raw byte body.
host::Answer no_args(CommandCall&) { return host::Answer::ok("ran"); }
// The error Result's text becomes the answer's JSON string, so the caller receives exactly
// "notRecording".
host::Answer failing_body(CommandCall&) { return answer(Result<Json>(error("notRecording"))); }
// Takes the body only as bytes and answers their count with the x-position header text, e.g. three
// bytes and "0" give {"bytes":3,"pos":"0"}.
host::Answer raw_reader(CommandCall& c) {
  const auto* raw = std::get_if<host::Bytes>(&c.request().body);
  if (!raw) return host::Answer::fail_text("expected raw bytes");
  return host::Answer::ok(Json{{"bytes", raw->size()}, {"pos", *c.request().header("x-position")}});
}

// A blocking body that waits until the test lets it go, and tells where it ran.
struct Gate {
  // mu guards open and ran_on; cv is what the test notifies after setting open.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::thread::id ran_on;
};
// Shared by the blocking body and the blocking test, which is the only test that opens it.
Gate gate;
host::Answer waits_at_the_gate(CommandCall&) {
  // The thread id is recorded under the lock, before waiting, so the test can compare it with its
  // own once the lock is free.
  std::unique_lock lock(gate.mu);
  gate.ran_on = std::this_thread::get_id();
  // Waits at most 20 seconds; the predicate ignores spurious wakeups, and the return value is true
  // only if the test opened the gate in time.
  gate.cv.wait_for(lock, std::chrono::seconds(20), [] { return gate.open; });
  return host::Answer::ok(gate.open);
}

// Each entry pairs a name with its run mode and body; the names match real commands, but the
// bodies are the test's own.
constexpr Command kTable[] = {
    {"recorder_session", Runs::blocking, waits_at_the_gate},
    {"demo_movie_kills", Runs::sync, two_strings},
    {"recorder_set_clip_title", Runs::sync, optional_title},
    {"test_numbers", Runs::sync, numbers},
    {"studio_proxy_keep", Runs::async, lists},
    {"demo_movie_start", Runs::sync, record},
    {"test_states", Runs::sync, states},
    {"recorder_status", Runs::sync, no_args},
    {"recorder_save_clip", Runs::async, failing_body},
    {"studio_export_write", Runs::sync, raw_reader},
};

class Dispatcher : public ::testing::Test {
 protected:
  // Registers only Registered, so the states test fails on Unregistered alone.
  Dispatcher() : app(host::App::create()) { app.manage(std::make_shared<Registered>()); }

  // Dispatches and waits for the answer; nothing when the name matched no command.
  std::optional<host::Answer> call(const std::string& name, host::Body body, host::Headers headers = {}) {
    // The mutex, condition variable and slot live on this frame; the responder captures them by
    // reference and signals once it has stored the answer.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<host::Answer> got;
    host::InvokeRequest r;
    r.command = name;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.responder = host::Responder([&](host::Answer a) {
      std::lock_guard lock(mu);
      got = std::move(a);
      cv.notify_all();
    });
    // A false return means no table entry matched the name, and no answer is awaited.
    if (!dispatch_with(kTable, app, r)) return std::nullopt;
    r = host::InvokeRequest{};  // an async request was moved into its task
    std::unique_lock lock(mu);
    // If ten seconds pass without an answer, got stays empty and the caller sees nullopt, the same
    // as an unmatched name.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); });
    return got;
  }

  // Folds every outcome into one string, "<not found>", "<ok json>" or the error text, so an
  // expected error that did not happen still fails with a readable value.
  std::string error_of(const std::string& name, host::Body body) {
    auto a = call(name, std::move(body));
    if (!a) return "<not found>";
    if (a->kind != host::Answer::Kind::error) return "<ok " + a->json.dump() + ">";
    return a->json.get<std::string>();
  }

  host::App app;
};

// Matching is exact: a different case, a trailing space, a prefix, an extension, the empty name
// and an unrelated name all fail to dispatch.
TEST_F(Dispatcher, NamesMatchExactly) {
  for (const char* name : {"Recorder_status", "recorder_status ", "recorder_statu", "recorder_status_", "", "x"}) {
    EXPECT_FALSE(call(name, Json::object()).has_value()) << '"' << name << '"';
  }
  auto a = call("recorder_status", Json::object());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->json, "ran");
}

// Every text has the form "invalid args `key` for command `name`: reason". For id, 1.5 is the
// wrong type, while -1 and 4294967296 (one past 4294967295, the largest u32 accepted by
// ValuesOfEveryKind) are the wrong value.
TEST_F(Dispatcher, ArgumentFailureTexts) {
  struct Case {
    const char* command;
    Json body;
    const char* text;
  };
  const Case cases[] = {
      {"demo_movie_kills", Json{{"demoId", "d"}},
       "invalid args `player` for command `demo_movie_kills`: command demo_movie_kills missing required key player"},
      {"demo_movie_kills", Json::object(),
       "invalid args `demoId` for command `demo_movie_kills`: command demo_movie_kills missing required key demoId"},
      {"demo_movie_kills", Json::array({"d", "p"}),
       "invalid args `demoId` for command `demo_movie_kills`: command demo_movie_kills missing required key demoId"},
      {"demo_movie_kills", Json{{"demoId", 5}, {"player", "p"}},
       "invalid args `demoId` for command `demo_movie_kills`: invalid type: integer `5`, expected a string"},
      {"test_numbers", Json{{"id", 1.5}, {"size", 1}, {"from", 0}, {"on", true}},
       "invalid args `id` for command `test_numbers`: invalid type: floating point `1.5`, expected u32"},
      {"test_numbers", Json{{"id", -1}, {"size", 1}, {"from", 0}, {"on", true}},
       "invalid args `id` for command `test_numbers`: invalid value: integer `-1`, expected u32"},
      {"test_numbers", Json{{"id", 4294967296ULL}, {"size", 1}, {"from", 0}, {"on", true}},
       "invalid args `id` for command `test_numbers`: invalid value: integer `4294967296`, expected u32"},
      {"test_numbers", Json{{"id", 1}, {"size", -1}, {"from", 0}, {"on", true}},
       "invalid args `size` for command `test_numbers`: invalid value: integer `-1`, expected u64"},
      {"test_numbers", Json{{"id", 1}, {"size", 1}, {"from", "0"}, {"on", true}},
       "invalid args `from` for command `test_numbers`: invalid type: string \"0\", expected f64"},
      {"test_numbers", Json{{"id", 1}, {"size", 1}, {"from", 0}, {"on", nullptr}},
       "invalid args `on` for command `test_numbers`: invalid type: null, expected a boolean"},
      {"studio_proxy_keep", Json{{"paths", Json::array({"a", 2})}},
       "invalid args `paths` for command `studio_proxy_keep`: invalid type: integer `2`, expected a string"},
      {"studio_proxy_keep", Json{{"paths", "a"}},
       "invalid args `paths` for command `studio_proxy_keep`: invalid type: string \"a\", expected a sequence"},
      {"demo_movie_start", Json{{"choice", Json::array({"p"})}},
       "invalid args `choice` for command `demo_movie_start`: invalid length 1, expected struct Choice with 2 elements"},
  };
  // The body's dump is printed beside any mismatch so that a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.body), c.text) << c.body.dump();
}

// An absent title, a null title and an unrelated extra key all give the same null title.
TEST_F(Dispatcher, OptionalArgumentsAbsentOrNullAreEmptyAndExtrasIgnored) {
  for (const Json& body : {Json{{"path", "/a"}}, Json{{"path", "/a"}, {"title", nullptr}},
                           Json{{"path", "/a"}, {"foo", 1}}}) {
    auto a = call("recorder_set_clip_title", body);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->json.dump(), R"({"path":"/a","title":null})") << body.dump();
  }
  auto with = call("recorder_set_clip_title", Json{{"path", "/a"}, {"title", "T"}});
  EXPECT_EQ(with->json.dump(), R"({"path":"/a","title":"T"})");
}

// The object and the array forms of Choice produce the same answer.
TEST_F(Dispatcher, RecordsInObjectAndArrayForm) {
  auto obj = call("demo_movie_start", Json{{"choice", {{"player", "7656"}, {"round", 3}}}});
  auto arr = call("demo_movie_start", Json{{"choice", Json::array({"7656", 3})}});
  ASSERT_TRUE(obj && arr);
  EXPECT_EQ(obj->json.dump(), R"({"player":"7656","round":3})");
  EXPECT_EQ(arr->json, obj->json);
  auto array_body = call("demo_movie_start", Json::array({1, 2}));  // no members: optional is empty
  EXPECT_EQ(array_body->json, nullptr);
}

// The top values of u32 and u64 are accepted unchanged, and the answer keeps the order in which
// they were read.
TEST_F(Dispatcher, ValuesOfEveryKind) {
  auto a = call("test_numbers", Json{{"id", 4294967295ULL}, {"size", 18446744073709551615ULL}, {"from", 1.25}, {"on", false}});
  ASSERT_TRUE(a && a->kind == host::Answer::Kind::json);
  EXPECT_EQ(a->json.dump(), "[4294967295,18446744073709551615,1.25,false]");
}

// A byte body satisfies no JSON key, so the first required key reports that the call used a bytes
// payload.
TEST_F(Dispatcher, RawBodies) {
  host::Bytes raw{1, 2, 3};
  EXPECT_EQ(error_of("demo_movie_kills", raw),
            "invalid args `demoId` for command `demo_movie_kills`: command demo_movie_kills expected a value for key "
            "demoId but the IPC call used a bytes payload");
  auto ignored = call("recorder_status", raw);  // no JSON arguments: the body is not read
  EXPECT_EQ(ignored->json, "ran");
  // The raw reader takes the headers as given; x-export-id is passed but not read by its body.
  auto w = call("studio_export_write", raw, {{"x-export-id", "1"}, {"x-position", "0"}});
  EXPECT_EQ(w->json.dump(), R"({"bytes":3,"pos":"0"})");
}

// A missing state is reported with a text of its own, naming the state and the command but not in
// the argument-failure format.
TEST_F(Dispatcher, StatesByTypeAndUnregisteredText) {
  std::string text = error_of("test_states", Json::object());
  EXPECT_NE(text.find("`recorder`"), std::string::npos) << text;
  EXPECT_NE(text.find("`test_states`"), std::string::npos) << text;
  EXPECT_EQ(text.find("invalid args"), std::string::npos) << text;
}

// An async command counts as matched even when its arguments are bad; the rejection arrives later
// as an error answer.
TEST_F(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
  auto bad = call("studio_proxy_keep", Json{{"paths", 1}});
  ASSERT_TRUE(bad.has_value());  // matched: rejected later by the task
  EXPECT_EQ(bad->kind, host::Answer::Kind::error);
  auto good = call("studio_proxy_keep", Json{{"paths", {"a", "b"}}});
  EXPECT_EQ(good->json.dump(), R"(["a","b"])");
  // A failing body's error text passes through unchanged.
  EXPECT_EQ(error_of("recorder_save_clip", Json::object()), "notRecording");
}

// The app is built with one worker, so the quick command can only be answered while the blocking
// body is held if that body is not occupying the worker.
TEST(DispatcherBlocking, ABlockingBodyRunsOffTheCallerAndLeavesTheWorkersFree) {
  host::App app = host::App::create(host::App::Options{1, 4});  // one worker
  std::mutex mu;
  std::condition_variable cv;
  std::optional<host::Answer> blocked, quick;
  auto make = [&](const char* name, std::optional<host::Answer>& slot) {
    host::InvokeRequest r;
    r.command = name;
    r.body = name == std::string("studio_proxy_keep") ? Json{{"paths", {"a"}}} : Json::object();
    r.responder = host::Responder([&](host::Answer a) {
      std::lock_guard lock(mu);
      slot = std::move(a);
      cv.notify_all();
    });
    return r;
  };
  auto r1 = make("recorder_session", blocked);
  ASSERT_TRUE(dispatch_with(kTable, app, r1));  // returns at once: the body waits elsewhere
  auto r2 = make("studio_proxy_keep", quick);
  ASSERT_TRUE(dispatch_with(kTable, app, r2));
  {
    std::unique_lock lock(mu);
    // quick is answered while blocked is still empty, which shows that the held body is not using
    // the single worker.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return quick.has_value(); }));
    EXPECT_FALSE(blocked.has_value());
  }
  {
    // open is set under gate.mu so that the body's predicate sees it; notify_all follows once the
    // lock has been released.
    std::lock_guard lock(gate.mu);
    EXPECT_NE(gate.ran_on, std::this_thread::get_id());
    gate.open = true;
  }
  gate.cv.notify_all();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocked.has_value(); }));
  // true means that the body saw the gate open before its 20-second limit.
  EXPECT_EQ(blocked->json, true);
}

// Each listed command of the real table must exist and must run async or blocking, never sync.
TEST(CommandTable, CommandsThatWaitNeverRunOnTheMainLoop) {
  // Bodies that touch the disk, child processes, the keyring or a lock held across work.
  for (const char* name : {"session_token_get", "session_token_set", "autostart_enabled", "autostart_set",
                           "recorder_stop", "recorder_settings", "recorder_set_settings", "recorder_monitors",
                           "recorder_session", "recorder_clips", "recorder_start", "recorder_save_clip",
                           "recorder_webcams", "recorder_webcam_preview"}) {
    const Command* c = find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_NE(c->runs, Runs::sync) << name;
  }
}

// Each table entry must be unique and must appear in the known list. The length bounds 12 and 29
// are those of oauth_listen and recorder_open_screen_settings, the shortest and longest known
// names.
TEST(CommandTable, NamesAreUniqueKnownAndSnakeCase) {
  static const char* const kKnown[] = {
      "oauth_listen", "session_token_get", "session_token_set", "autostart_enabled", "autostart_set",
      "tray_set_labels", "recorder_open_screen_settings", "recorder_cs2_status", "recorder_dota2_status",
      "recorder_start", "recorder_stop", "recorder_status", "recorder_session", "recorder_save_clip",
      "recorder_settings", "recorder_set_settings", "recorder_monitors", "recorder_webcams",
      "recorder_webcam_preview", "recorder_clips", "recorder_reveal", "recorder_set_clip_title",
      "recorder_delete_clip", "recorder_download_clip", "recorder_mark_uploaded", "recorder_upload_source",
      "upload_transfers", "upload_transfer_open", "upload_transfer_send", "upload_transfer_cancel",
      "upload_transfer_close", "upload_cleanup_done", "studio_proxy_prepare", "studio_proxy_keep",
      "studio_proxy_status", "studio_proxy_cancel", "studio_audio_extract", "studio_import_media",
      "studio_import_audio", "studio_export_open", "studio_export_write", "studio_export_abort",
      "studio_export_finish", "demo_movie_pick", "demo_movie_open_dropped", "demo_movie_take_link",
      "demo_movie_inspect", "demo_movie_avatars", "demo_movie_valve_matches", "demo_movie_valve_download",
      "demo_movie_valve_cancel", "demo_movie_faceit_demos", "demo_movie_faceit_open",
      "demo_movie_game_running", "demo_movie_plan", "demo_movie_kills", "demo_movie_movie_players",
      "demo_movie_start", "demo_movie_film_movie", "demo_movie_status", "demo_movie_cancel",
      "demo_movie_set_hlae_pin"};
  // Pins the list at 62 names, so adding or removing one also requires changing this count.
  ASSERT_EQ(std::size(kKnown), 62u);
  std::set<std::string_view> seen;
  for (const Command& c : command_table()) {
    EXPECT_TRUE(seen.insert(c.name).second) << "twice: " << c.name;
    EXPECT_NE(std::find(std::begin(kKnown), std::end(kKnown), c.name), std::end(kKnown)) << "unknown: " << c.name;
    EXPECT_GE(c.name.size(), 12u);
    EXPECT_LE(c.name.size(), 29u);
  }
  EXPECT_NE(find_command("recorder_open_screen_settings"), nullptr);
}

// Dispatches through the real table; got is checked without waiting, so the answer "unsupported"
// arrives before dispatch_command returns, whether the body is an object, an array or bytes.
TEST(CommandTable, ScreenSettingsIsUnsupportedWhateverTheBody) {
  host::App app = host::App::create();
  for (const host::Body& body : {host::Body(Json::object()), host::Body(Json::array()), host::Body(host::Bytes{9})}) {
    std::optional<host::Answer> got;
    host::InvokeRequest r;
    r.command = "recorder_open_screen_settings";
    r.body = body;
    r.responder = host::Responder([&](host::Answer a) { got = std::move(a); });
    ASSERT_TRUE(dispatch_command(app, r));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, host::Answer::Kind::error);
    EXPECT_EQ(got->json, "unsupported");
  }
}

}  // namespace
}  // namespace zentrova::shell
