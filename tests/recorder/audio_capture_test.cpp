// Game sound and microphone through the PulseAudio server of the test services: the game sink
// ("zentrova_game", the default sink) and the microphone sink ("zentrova_mic", heard through the
// default source "zentrova_mic_input") each get a tone; ffmpeg reads both loopback feeds with the capture's own
// argument pieces, and each tone is heard in its band.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <vector>
#include <thread>

#include "audio_sound_check.h"
#include "platform/audio_devices.h"
#include "recorder/audio/audio_source.h"
#include "recorder/audio/feed.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using zentrova::testing::band_mean_db;
using zentrova::testing::play_tone_command;
using zentrova::testing::run_capture;

TEST(AudioCapture, NothingWantedStartsNothing) {
  EXPECT_FALSE(start_audio_sources(false, false, false, std::chrono::steady_clock::now()).has_value());
}

TEST(AudioCapture, WithoutASoundServerEachSourceIsReportedAndLeftOut) {
  zentrova::testing::TempHome home;
  home.set_env("PULSE_SERVER", "unix:/nonexistent/zentrova-no-server");
  ::testing::internal::CaptureStderr();
  auto capture = start_audio_sources(true, true, true, std::chrono::steady_clock::now());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(capture.has_value());
  EXPECT_NE(log.find("audio: no game sound: "), std::string::npos) << log;
  EXPECT_NE(log.find("audio: no microphone sound: "), std::string::npos) << log;
  // Call voices wanted: the game sound is the output's mix by choice, so no fall-back line.
  EXPECT_EQ(log.find("includes this app's own sound"), std::string::npos) << log;
}

TEST(AudioCapture, GameToneAndMicrophoneToneReachTheMix) {
  if (!zentrova::testing::pulse_available()) GTEST_SKIP() << "no PulseAudio server (run under scripts/test-services)";
  zentrova::testing::TempDir dir;
  // The tones play first: a null sink's monitor delivers nothing until a client plays into it.
  std::thread game_tone([] { (void)std::system(play_tone_command(440, 6, "zentrova_game").c_str()); });
  std::thread mic_tone([] { (void)std::system(play_tone_command(2500, 6, "zentrova_mic").c_str()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto origin = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto capture = start_audio_sources(true, true, false, origin);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture.has_value()) << log;
  ASSERT_EQ(capture->sources.size(), 2u) << log;
  EXPECT_EQ(capture->sources[0].kind, AudioSourceKind::Game);
  EXPECT_EQ(capture->sources[1].kind, AudioSourceKind::Microphone);
  EXPECT_STREQ(audio_kind_text(capture->sources[0].kind), "game");
  EXPECT_STREQ(audio_kind_text(capture->sources[1].kind), "microphone");
  // No per-process capture here: the fall-back is reported once, for the game sound.
  EXPECT_NE(log.find("audio: game sound includes this app's own sound: "), std::string::npos) << log;

  std::string out = (dir.path() / "mix.wav").string();
  std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  audio_input_args(capture->sources, args);
  args.insert(args.end(), {"-filter_complex", audio_filter_graph(capture->sources, 0), "-map", "[a]", "-t", "2.5", out});
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  std::string ffmpeg_out = run_capture(cmd);
  game_tone.join();
  mic_tone.join();
  capture->stop->store(true);

  auto game_db = band_mean_db(out, 440);
  auto mic_db = band_mean_db(out, 2500);
  auto quiet_db = band_mean_db(out, 1300);
  ASSERT_TRUE(game_db && mic_db && quiet_db) << ffmpeg_out;
  std::cerr << "bands (dB): 440 Hz " << *game_db << ", 2500 Hz " << *mic_db << ", 1300 Hz " << *quiet_db << "\n";
  EXPECT_GT(*game_db, -40.0);
  EXPECT_GT(*mic_db, -40.0);
  EXPECT_LT(*quiet_db, *game_db - 15.0);
  EXPECT_LT(*quiet_db, *mic_db - 15.0);
}

TEST(MicrophoneChoice, NeverAnOutputsMonitor) {
  using platform::AudioSourceEntry;
  struct Case {
    std::string default_source;
    std::vector<AudioSourceEntry> sources;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"mic", {{"out.monitor", true}, {"mic", false}}, "mic"},
      {"out.monitor", {{"out.monitor", true}, {"usb", false}, {"mic", false}}, "usb"},
      {"out.monitor", {{"out.monitor", true}, {"hdmi.monitor", true}}, std::nullopt},
      {"", {{"out.monitor", true}, {"mic", false}}, "mic"},
      {"gone", {{"mic", false}}, "mic"},
      {"mic", {{"usb", false}, {"mic", false}}, "mic"},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::choose_microphone(c.default_source, c.sources), c.chosen) << c.default_source;
}

// The services' sound server with only monitors left and one of them the default source: the
// machine has no microphone, and none is recorded.
TEST(MicrophoneChoice, AMonitorOnlyServerRecordsNoMicrophone) {
  if (!zentrova::testing::pulse_available()) GTEST_SKIP() << "no PulseAudio server (run under scripts/test-services)";
  struct Restore {
    ~Restore() {
      (void)std::system("pactl load-module module-remap-source master=zentrova_mic.monitor "
                        "source_name=zentrova_mic_input >/dev/null 2>&1");
      (void)std::system("pactl set-default-source zentrova_mic_input >/dev/null 2>&1");
    }
  } restore;
  ASSERT_EQ(std::system("pactl unload-module module-remap-source"), 0);
  ASSERT_EQ(std::system("pactl set-default-source zentrova_game.monitor"), 0);
  auto format = platform::default_format(platform::AudioEndpoint::Input, std::chrono::seconds(5));
  ASSERT_FALSE(format.ok());
  EXPECT_EQ(format.error(), "no microphone");
  ::testing::internal::CaptureStderr();
  auto capture = start_audio_sources(false, true, false, std::chrono::steady_clock::now());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(capture.has_value());
  EXPECT_NE(log.find("audio: no microphone sound: no microphone"), std::string::npos) << log;
}

}  // namespace
}  // namespace zentrova::recorder
