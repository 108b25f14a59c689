// The recorder's sound, sessions, hotkeys, automatic clips and webcam on a real capture: ffmpeg
// records the Xvfb screen (scripts/test-services) into the ring while the PulseAudio server of
// the services carries the game sound and the microphone.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio_sound_check.h"
#include "av_sync_check.h"
#include "busy_core.h"
#include "rec2_x_keys.h"
#include "core/folders.h"
#include "core/fs.h"
#include "gsi/links.h"
#include "gsi/records.h"
#include "host/app.h"
#include "library/media_probe.h"
#include "platform/child_process.h"
#include "recorder/capture.h"
#include "recorder/clips.h"
#include "recorder/control.h"
#include "recorder/register.h"
#include "recorder/sessions.h"
#include "recorder/state.h"
#include "recorder/status.h"
#include "recorder/webcam/preview.h"
#include "recorder/webcam/webcam.h"
#include "support/temp_home.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;

// Events of one name, collected.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> items;
  void add(const Json& j) {
    std::lock_guard lock(mu);
    items.push_back(j);
    cv.notify_all();
  }
  // The first item (from `from` on) that satisfies `pred`, waiting at most `limit`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::chrono::seconds limit,
                               std::size_t from = 0) {
    std::unique_lock lock(mu);
    std::optional<Json> found;
    cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < items.size(); ++i) {
        if (pred(items[i])) {
          found = items[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One HTTP POST of a JSON body, as the game sends it.
bool post_json(std::uint16_t port, const Json& body) {
  int fd = zentrova::testing::connect_loopback(port);
  if (fd < 0) return false;
  std::string text = body.dump();
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  char buf[512];
  ok = ok && ::recv(fd, buf, sizeof buf, 0) > 0;
  ::close(fd);
  return ok;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-services)";
    home.set_env("ZENTROVA_FFMPEG", std::nullopt);
    app.manage(std::make_shared<gsi::Cs2>());
    app.manage(std::make_shared<gsi::Dota2>());
    app.manage(std::make_shared<gsi::GameLinks>());
    register_recorder_states(app);
    app.manage(std::make_shared<WebcamPreview>());
    recorder = app.state<Recorder>();
    settings.clip_seconds = 5;
    settings.fps = 30;
    settings.quality = CaptureQuality::low;
    settings.auto_clip = settings.auto_clip_dota = false;
    settings.game_audio = settings.microphone = false;
    settings.sound_effects = false;  // chimes would land in the game sound
    settings.watermark = false;
    for (auto [name, inbox] : {std::pair{"recorder://status", &statuses}, {"recorder://clip-saved", &saved},
                               {"recorder://auto-clip-saved", &auto_saved}, {"recorder://action-failed", &failed}}) {
      (void)app.events().listen(name, [box = inbox](const Json& j) { box->add(j); });
    }
  }
  void TearDown() override {
    if (std::getenv("DISPLAY")) app.run_exit_handlers(0);
    // The capture's stop runs on the pool and still reports its status: it ends before the
    // inboxes the listeners write to are destroyed.
    app.shutdown();
    set_camera_source(nullptr);
  }
  void start() {
    ASSERT_TRUE(app.state<SettingsStore>()->save(settings).ok());
    auto started = start_capture(app, recorder);
    ASSERT_TRUE(started.ok()) << started.error();
    status = *started;
  }

  zentrova::testing::TempHome home;
  host::App app = host::App::create();
  std::shared_ptr<Recorder> recorder;
  RecorderSettings settings;
  RecorderStatus status;
  Inbox statuses, saved, auto_saved, failed;

  // Waits until the ring holds `count` finished two-second segments (the newest is still open),
  // however long the machine takes to capture them.
  bool ring_holds(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto buffer = app_data_subdir("buffer");
    return buffer && zentrova::testing::wait_until(
                         [&] { return list_segments(*buffer).size() >= count + 1; }, limit, std::chrono::milliseconds(100));
  }
};

TEST_F(CaptureTest, SaveKeySavesAClipAndAKeyHeldElsewhereIsUnavailable) {
  auto other = std::make_unique<zentrova::testing::ForeignKeyGrab>("F9");
  ASSERT_TRUE(other->ok());

  ::testing::internal::CaptureStderr();
  start();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(status.hotkey_unavailable);
  EXPECT_TRUE(status.session_hotkey_unavailable);
  EXPECT_NE(log.find("recorder: could not register F9: unavailable"), std::string::npos) << log;

  ASSERT_TRUE(ring_holds(3));
  ASSERT_TRUE(zentrova::testing::press_key("F8"));
  auto clip = saved.wait_for([](const Json&) { return true; }, 40s);
  ASSERT_TRUE(clip) << "no clip after the save key";
  EXPECT_EQ((*clip)["name"].get<std::string>().rfind("Zentrova_", 0), 0u);
  EXPECT_TRUE(fs::exists((*clip)["path"].get<std::string>()));
  other.reset();

  // With the recorder stopped, the save key answers with the action's failure.
  recorder_stop(app, recorder);
  ASSERT_TRUE(zentrova::testing::press_key("F8"));
  auto fail = failed.wait_for([](const Json&) { return true; }, 20s);
  ASSERT_TRUE(fail);
  EXPECT_EQ(*fail, (Json{{"action", "save"}, {"code", "notRecording"}}));
}

TEST_F(CaptureTest, SessionCommandGivesOneSessionClipOfItsLength) {
  start();
  auto begun = recorder_session(app, recorder);
  ASSERT_TRUE(begun.ok()) << begun.error();
  EXPECT_TRUE(begun->to_json()["sessionSeconds"].is_number());
  // Nine seconds of session by the recorder's own clock.
  ASSERT_TRUE(statuses.wait_for(
      [](const Json& j) { return j["sessionSeconds"].is_number() && j["sessionSeconds"].get<double>() >= 9; }, 60s));
  auto ended = recorder_session(app, recorder);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->to_json()["sessionSaving"].get<bool>());
  EXPECT_TRUE(ended->to_json()["sessionSeconds"].is_null());
  auto clip = saved.wait_for([](const Json& j) { return j["session"] == true; }, 60s);
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["name"].get<std::string>().rfind("Zentrova_Session_", 0), 0u);
  auto info = library::probe_media((*clip)["path"].get<std::string>());
  ASSERT_TRUE(info.duration_seconds);
  EXPECT_GE(*info.duration_seconds, 7.0);
  EXPECT_LE(*info.duration_seconds, 13.0);
  std::size_t last = 0;
  {
    std::lock_guard lock(statuses.mu);  // the events' listener adds under it
    last = statuses.items.size() - 1;
  }
  EXPECT_TRUE(statuses.wait_for([](const Json& j) { return j["sessionSaving"] == false && j["state"] == "recording"; },
                                5s, last));
  EXPECT_TRUE(fs::is_empty(*app_data_subdir("sessions")));
}

TEST_F(CaptureTest, GameToneAndMicrophoneToneAreHeardInASavedClip) {
  if (!zentrova::testing::pulse_available()) GTEST_SKIP() << "no PulseAudio server";
  std::thread game_tone([] { (void)std::system(zentrova::testing::play_tone_command(440, 16, "zentrova_game").c_str()); });
  std::thread mic_tone([] { (void)std::system(zentrova::testing::play_tone_command(2500, 16, "zentrova_mic").c_str()); });
  std::this_thread::sleep_for(1500ms);
  settings.game_audio = settings.microphone = true;
  start();
  EXPECT_EQ(status.to_json()["audio"], (Json{"game", "microphone"}));
  ASSERT_TRUE(ring_holds(4));
  auto clip = save_clip(app, *recorder);
  game_tone.join();
  mic_tone.join();
  ASSERT_TRUE(clip.ok()) << clip.error();
  auto game_db = zentrova::testing::band_mean_db(clip->path, 440);
  auto mic_db = zentrova::testing::band_mean_db(clip->path, 2500);
  auto quiet_db = zentrova::testing::band_mean_db(clip->path, 1300);
  ASSERT_TRUE(game_db && mic_db && quiet_db);
  EXPECT_GT(*game_db, -40.0);
  EXPECT_GT(*mic_db, -40.0);
  EXPECT_LT(*quiet_db, std::min(*game_db, *mic_db) - 15.0);
}

TEST_F(CaptureTest, ThreeKillsAndADeathGiveAnAutomaticClip) {
  const std::uint16_t port = free_port();
  app.state<gsi::GameLinks>()->set_ports(port, free_port());
  settings.auto_clip = true;
  start();
  auto cs2 = app.state<gsi::Cs2>();
  std::string token;
  for (int i = 0; i < 100 && token.empty(); ++i) {
    {
      std::lock_guard lock(cs2->mu);
      if (cs2->token && cs2->listener_started) token = *cs2->token;
    }
    if (token.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(token.empty()) << "the game listener did not start";
  ASSERT_TRUE(ring_holds(3));  // footage before the highlight
  auto post = [&](std::uint32_t kills, std::uint32_t round_kills, std::uint32_t deaths) {
    Json p = {{"map", {{"name", "de_mirage"}, {"mode", "competitive"}, {"phase", "live"}, {"round", 3}}},
              {"round", {{"phase", "live"}}},
              {"player",
               {{"state", {{"health", deaths ? 0 : 100}, {"round_kills", round_kills}}},
                {"match_stats", {{"kills", kills}, {"deaths", deaths}}}}},
              {"auth", {{"token", token}}}};
    ASSERT_TRUE(post_json(port, p));
  };
  post(0, 0, 0);
  for (std::uint32_t k = 1; k <= 3; ++k) {
    std::this_thread::sleep_for(300ms);
    post(k, k, 0);
  }
  post(3, 3, 1);
  auto entry = auto_saved.wait_for([](const Json&) { return true; }, 60s);
  ASSERT_TRUE(entry) << "no automatic clip";
  EXPECT_TRUE((*entry)["title"].is_string());
  EXPECT_FALSE((*entry)["title"].get<std::string>().empty());
  fs::path clip = (*entry)["path"].get<std::string>();
  fs::path events = clip;
  events.replace_extension(".events.json");
  auto text = read_file(events);
  ASSERT_TRUE(text.ok()) << "no events sidecar beside " << clip;
  auto doc = parse_json(*text);
  ASSERT_TRUE(doc);
  int kills = 0;
  for (const auto& e : (*doc)["events"]) kills += e["kind"] == "kill" || e["kind"] == "headshot";
  EXPECT_EQ(kills, 3);
  // The same clip was announced as a plain save first.
  EXPECT_TRUE(saved.wait_for([&](const Json& j) { return j["path"] == (*entry)["path"]; }, 1s));
}

// A camera that is ffmpeg's test picture and can be unplugged.
class UnpluggableCamera final : public CameraSource {
 public:
  std::atomic<bool> plugged{true};
  std::vector<CameraInfo> cameras() override {
    if (!plugged) return {};
    return {{"stand-in-cam", "Stand-in camera"}};
  }
  std::vector<WebcamMode> modes(const std::string&) override { return {{320, 240, 30, "mjpeg"}}; }
  std::vector<std::string> input_args(const std::string&, const WebcamMode&) override {
    // The picture ends after 8 s, as a camera that is pulled out.
    return {"-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=8"};
  }
};

TEST_F(CaptureTest, ACameraThatDisappearsStopsTheCaptureWithWebcamDisconnected) {
  auto camera = std::make_shared<UnpluggableCamera>();
  set_camera_source(camera);
  settings.webcam.enabled = true;
  start();
  EXPECT_TRUE(status.webcam);
  EXPECT_TRUE(capture_uses_webcam(app));
  ASSERT_TRUE(ring_holds(1));
  camera->plugged = false;
  auto stopped = statuses.wait_for([](const Json& j) { return j["error"] == "webcamDisconnected"; }, 60s);
  ASSERT_TRUE(stopped) << "the capture did not stop";
  EXPECT_EQ((*stopped)["state"], "error");
  EXPECT_FALSE(recorder_is_running(app));
  // The buffer is kept as a clip.
  auto kept = saved.wait_for([](const Json&) { return true; }, 60s);
  ASSERT_TRUE(kept) << "the buffer was not kept";
  EXPECT_EQ((*kept)["name"].get<std::string>().rfind("Zentrova_", 0), 0u) << kept->dump();
  EXPECT_NE((*kept)["session"], true);
  ASSERT_TRUE((*kept)["durationSeconds"].is_number()) << kept->dump();
  EXPECT_GT((*kept)["durationSeconds"].get<double>(), 0.5);
  EXPECT_TRUE(fs::exists((*kept)["path"].get<std::string>()));
}

// The headless harness records a session and is killed in the middle of it: the parts the
// watchdog copied stay in the session folder, and the next start joins them into the session
// clip and announces it.
TEST_F(CaptureTest, ARunKilledInASessionIsJoinedAtTheNextStart) {
  fs::path harness = zentrova::testing::build_dir() / "zentrova-invoke";
  if (!fs::exists(harness)) GTEST_SKIP() << "no " << harness;
  platform::SpawnOptions options;
  options.argv = {harness.string(), "--timeout", "60"};
  options.stdin_pipe = true;
  options.stdout_pipe = true;
  auto child = platform::spawn_child(options);
  ASSERT_TRUE(child.ok()) << child.error();
  int in = (*child)->take_stdin();
  FILE* out = fdopen((*child)->take_stdout(), "r");
  ASSERT_NE(out, nullptr);
  std::string script = "recorder_set_settings " + Json{{"settings", settings.to_json()}}.dump() +
                       "\nwait\nrecorder_start {}\nwait\nrecorder_session {}\nwait\nsleep 60\n";
  ASSERT_TRUE(platform::write_all_fd(in, script).ok());
  // Read the harness's lines until the session's answer.
  bool session_started = false;
  char line[65536];
  while (!session_started && std::fgets(line, sizeof line, out)) {
    auto j = parse_json(std::string(line));
    if (j && j->contains("ok") && (*j)["ok"].is_object() && (*j)["ok"].contains("sessionSeconds") &&
        (*j)["ok"]["sessionSeconds"].is_number()) {
      session_started = true;
    }
  }
  ASSERT_TRUE(session_started) << "the harness did not start a session";
  // The watchdog has copied a few parts into the session folder.
  fs::path sessions = *app_data_subdir("sessions");
  auto copied_parts = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sessions, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      n += it->path().extension() == ".ts";
    }
    return n;
  };
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return copied_parts() >= 2; }, 60s));
  (*child)->kill();
  (void)(*child)->wait();
  std::fclose(out);
  ::close(in);

  std::vector<fs::path> folders;
  for (auto& e : fs::directory_iterator(sessions)) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  std::size_t parts = 0;
  for (auto& e : fs::directory_iterator(folders[0])) parts += e.path().extension() == ".ts";
  EXPECT_GE(parts, 2u);

  ::testing::internal::CaptureStderr();
  recover_sessions(app);
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string name = folders[0].filename().string();
  EXPECT_NE(log.find("recorder: recovered session " + name), std::string::npos) << log;
  auto clip = saved.wait_for([](const Json& j) { return j["session"] == true; }, 5s);
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["name"], "Zentrova_Session_" + name + ".mp4");
  auto info = library::probe_media((*clip)["path"].get<std::string>());
  ASSERT_TRUE(info.duration_seconds);
  EXPECT_NEAR(*info.duration_seconds, 2.0 * parts, 1.5);
  EXPECT_FALSE(fs::exists(folders[0]));
}

// One decoded frame of a file in 8-bit gray, `width` x `height`, taken `at` seconds in.
std::string gray_frame(const std::string& file, double at, std::uint32_t width, std::uint32_t height) {
  std::string out;
  FILE* p = ::popen(("ffmpeg -v error -nostdin -ss " + std::to_string(at) + " -i '" + file +
                     "' -frames:v 1 -vf format=gray -f rawvideo -")
                        .c_str(),
                    "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  if (out.size() != static_cast<std::size_t>(width) * height) out.clear();
  return out;
}

// The first two whole numbers after `key` in `text` ("scale=156:46" gives 156 and 46).
std::pair<std::uint32_t, std::uint32_t> numbers_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return {0, 0};
  const char* p = text.c_str() + at + key.size();
  char* end = nullptr;
  auto a = std::strtoul(p, &end, 10);
  auto b = std::strtoul(end + 1, nullptr, 10);
  return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// A playback that flashes a window and beeps at the same instants, recorded with the game sound
// and the watermark: in the saved clip each flash's first frame and its beep's first loud sound
// are within 50 ms of each other (the median over the flashes, so that one frame the loaded
// machine grabbed late does not decide), and the watermark shows at its place.
TEST_F(CaptureTest, AFlashAndItsBeepLandTogetherInASavedClipWithTheWatermark) {
  if (!zentrova::testing::pulse_available()) GTEST_SKIP() << "no PulseAudio server";
  ASSERT_TRUE(zentrova::testing::paint_screen(0x000000));
  settings.game_audio = true;
  settings.watermark = true;
  settings.clip_seconds = 12;
  settings.fps = 60;  // a flash shows in the first grab after it: on average half a frame late
  start();
  ASSERT_TRUE(ring_holds(1));
  // Ten seconds of playback; the command returns when it has played.
  ASSERT_EQ(std::system(zentrova::testing::flash_beep_command(10, "zentrova_game").c_str()), 0);
  auto clip = save_clip(app, *recorder);
  ASSERT_TRUE(clip.ok()) << clip.error();

  auto offsets = zentrova::testing::av_offsets(clip->path);
  std::string seen;
  for (double o : offsets) seen += std::to_string(static_cast<int>(o * 1000)) + " ms ";
  RecordProperty("picture_minus_sound", seen);
  ASSERT_GE(offsets.size(), 4u) << "flashes matched with beeps: " << seen;
  auto mid = zentrova::testing::median(offsets);
  EXPECT_LE(std::abs(*mid), 0.050) << "picture minus sound: " << seen;

  // The watermark (middle left) over the black screen: its white body is bright, the screen
  // right of it and left of it stays black.
  const std::uint32_t W = 1280, H = 800;
  const std::string wm = watermark_overlay_filter(0, W, H, Corner::middle_left);
  auto [ww, wh] = numbers_after(wm, "scale=");
  auto [x, y] = numbers_after(wm, "overlay=");
  ASSERT_GT(ww, 40u);
  std::string frame = gray_frame(clip->path, 1.0, W, H);
  ASSERT_FALSE(frame.empty());
  const std::uint32_t mid_row = y + wh / 2;
  auto mean = [&](std::uint32_t c0, std::uint32_t c1) {
    double sum = 0;
    std::uint32_t n = 0;
    for (std::uint32_t r = mid_row - 4; r < mid_row + 4; ++r) {
      for (std::uint32_t c = c0; c < c1; ++c, ++n) sum += static_cast<unsigned char>(frame[r * W + c]);
    }
    return sum / n;
  };
  EXPECT_GT(mean(x + ww * 55 / 100, x + ww * 90 / 100), 170.0);  // the white body
  EXPECT_GT(mean(x + 4, x + 6), 150.0);                            // its left edge
  EXPECT_LT(mean(x - 3, x - 1), 40.0);                             // the screen left of it
  EXPECT_LT(mean(x + ww + 6, x + ww + 40), 40.0);                  // and right of it
}

// The number after the last "key=" line of ffmpeg's progress report.
std::optional<long long> last_progress_value(const std::string& report, const std::string& key) {
  auto at = report.rfind("\n" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(report.c_str() + at + key.size() + 2, nullptr, 10);
}

// The capture short of processor time, as beside a game: its ffmpeg runs on one core with a
// busy loop, at the lowered priority "gamesFirst" gives it, at 60 frames a second and high
// quality, while a window flashes. Fifteen seconds after its first picture a clip of 15 s is
// asked for: the clip holds the moment asked for and nearly all of those seconds, ffmpeg copied
// no pictures to fill a frame-rate grid, and a stop right after keeps the last seconds.
TEST_F(CaptureTest, AStarvedCaptureKeepsUpWithTheMomentsAskedFor) {
  if (!zentrova::testing::pulse_available()) GTEST_SKIP() << "no PulseAudio server (the playback needs it)";
  const int core = zentrova::testing::last_allowed_cpu();
  const fs::path hook = home.root() / "starved-ffmpeg";
  fs::create_directories(hook);
  const fs::path progress_log = hook / "progress.log";
  // The ffmpeg hook: the capture (the run that reports its progress) goes to the busy core and
  // keeps a copy of its progress report; every other run is the plain ffmpeg.
  ASSERT_TRUE(write_file(hook / "ffmpeg", "#!/bin/sh\n"
                                          "case \" $* \" in *\" -progress pipe:1 \"*) ;; *) exec ffmpeg \"$@\";; esac\n"
                                          "taskset -c " + std::to_string(core) + " nice -n 5 ffmpeg \"$@\" | tee '" +
                                              progress_log.string() + "'\n"));
  ::chmod((hook / "ffmpeg").c_str(), 0755);
  home.set_env("ZENTROVA_FFMPEG", (hook / "ffmpeg").string());
  platform::SpawnOptions busy;
  busy.argv = zentrova::testing::busy_loop_argv(core);
  auto loop = platform::spawn_child(busy);
  ASSERT_TRUE(loop.ok()) << loop.error();

  std::mutex mu;
  std::optional<WallTime> clip_end;
  recorder->links.write_game_events = [&](const host::App&, EventsGame, const fs::path&, WallTime, WallTime end) {
    std::lock_guard lock(mu);
    clip_end = end;
    return true;
  };
  settings.fps = 60;
  settings.quality = CaptureQuality::high;
  settings.clip_seconds = 15;
  settings.games_first = false;  // the hook lowers the capture itself
  platform::SpawnOptions playback;
  playback.argv = {"sh", "-c", "exec " + zentrova::testing::flash_beep_command(90, "zentrova_game")};
  auto flashing = platform::spawn_child(playback);
  ASSERT_TRUE(flashing.ok());
  start();

  // Fifteen seconds after the first picture, however late that came.
  const fs::path buffer = *app_data_subdir("buffer");
  std::optional<WallTime> first;
  ASSERT_TRUE(zentrova::testing::wait_until(
      [&] {
        for (const auto& e : list_segments(buffer)) {
          if (auto c = stamped_content(e.path, e.written, TsRead::head)) first = c->first;
          if (first) return true;
        }
        return false;
      },
      120s, 100ms));
  while (std::chrono::system_clock::now() < *first + 15s) std::this_thread::sleep_for(50ms);
  const WallTime asked = std::chrono::system_clock::now();
  auto clip = save_clip(app, *recorder);
  ASSERT_TRUE(clip.ok()) << clip.error();
  const WallTime stopped = std::chrono::system_clock::now();
  recorder_stop(app, recorder);
  (*loop)->kill();

  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(clip_end);
    const double late = std::chrono::duration<double>(asked - *clip_end).count();
    RecordProperty("clip_end_before_request_ms", static_cast<int>(late * 1000));
    EXPECT_LT(std::abs(late), 2.0) << "the clip's last picture lies " << late << " s before the request";
  }
  ASSERT_TRUE(clip->duration_seconds);
  EXPECT_GE(*clip->duration_seconds, 12.0);

  auto report = read_file(progress_log);
  ASSERT_TRUE(report.ok());
  auto frames = last_progress_value(*report, "frame");
  auto copies = last_progress_value(*report, "dup_frames");
  ASSERT_TRUE(frames && copies) << *report;
  RecordProperty("frames", static_cast<int>(*frames));
  RecordProperty("copied_frames", static_cast<int>(*copies));
  EXPECT_GT(*frames, 0);
  EXPECT_LE(*copies, std::max<long long>(3, *frames / 50)) << *copies << " of " << *frames << " frames were copies";

  // The stop wrote out what ffmpeg held: the ring reaches the stop.
  std::optional<WallTime> reaches;
  for (const auto& e : list_segments(buffer)) {
    if (auto c = stamped_content(e.path, e.written)) reaches = reaches ? std::max(*reaches, c->last) : c->last;
  }
  ASSERT_TRUE(reaches);
  const double lost = std::chrono::duration<double>(stopped - *reaches).count();
  RecordProperty("ring_end_before_stop_ms", static_cast<int>(lost * 1000));
  EXPECT_LT(lost, 2.0) << "the ring ends " << lost << " s before the stop";
}

}  // namespace
}  // namespace zentrova::recorder
