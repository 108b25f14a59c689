// Chimes: the synthesized notes, and playback on the default output (heard back through the
// output's monitor when the test services' PulseAudio server runs).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "audio_sound_check.h"
#include "platform/audio_devices.h"
#include "recorder/chimes.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

TEST(Chime, NoteLengthsAtTheDeviceRate) {
  struct Case {
    Chime chime;
    std::size_t samples_48k;
  } cases[] = {{Chime::Save, 12000}, {Chime::Ace, 24960}, {Chime::Error, 16320}};
  for (const auto& c : cases) {
    SCOPED_TRACE(chime_name(c.chime));
    EXPECT_EQ(synthesize_chime(c.chime, 48000).size(), c.samples_48k);
    // The length in seconds does not depend on the rate.
    EXPECT_NEAR(static_cast<double>(synthesize_chime(c.chime, 44100).size()) / 44100.0, c.samples_48k / 48000.0,
                1e-3);
  }
  EXPECT_EQ(chime_notes(Chime::Ace).size(), 4u);
  EXPECT_STREQ(chime_name(Chime::Error), "Error");
}

TEST(Chime, EveryNoteStartsSilentWithAFiveMillisecondAttack) {
  auto s = synthesize_chime(Chime::Save, 48000);
  ASSERT_EQ(s.size(), 12000u);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[4320], 0.0f);  // the second note starts again at phase 0
  // sample = sin(...) * exp(-4 i / n) * min(i / 240, 1) * 0.27
  const float two_pi = 6.2831855f;
  for (std::size_t i : {1u, 100u, 239u, 240u, 241u, 4000u}) {
    float fi = static_cast<float>(i);
    float want = std::sin(fi * (880.0f * two_pi) / 48000.0f) * std::exp(-4.0f * fi / 4320.0f) *
                 std::min(fi / 240.0f, 1.0f) * 0.27f;
    EXPECT_FLOAT_EQ(s[i], want) << i;
  }
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 0.27f);
  EXPECT_GT(peak, 0.2f);
}

TEST(Chime, WithoutASoundServerItFailsWithAReason) {
  zentrova::testing::TempHome home;
  home.set_env("PULSE_SERVER", "unix:/nonexistent/zentrova-no-server");
  auto st = play_chime_blocking(Chime::Save);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
}

TEST(Chime, PlaysOnTheDefaultOutput) {
  if (!zentrova::testing::pulse_available()) GTEST_SKIP() << "no PulseAudio server (run under scripts/test-services)";
  std::mutex mu;
  std::vector<float> heard;
  auto capture = platform::AudioCaptureStream::open(
      platform::AudioEndpoint::OutputLoopback,
      [&](const float* s, std::size_t n) {
        std::lock_guard lock(mu);
        heard.insert(heard.end(), s, s + n);
      },
      [](const std::string&) {}, std::chrono::milliseconds(5000));
  ASSERT_TRUE(capture.ok()) << capture.error();
  const auto format = (*capture)->format();
  auto st = play_chime_blocking(Chime::Save);
  ASSERT_TRUE(st.ok()) << st.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  capture = error("closed");  // stop the capture
  // The loudest stretch of the monitor is the chime: its peak is the chime's level.
  float peak = 0;
  for (float v : heard) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.15f);
  EXPECT_LT(peak, 0.35f);
  EXPECT_GT(heard.size(), static_cast<std::size_t>(format.rate) * format.channels / 5);
}

}  // namespace
}  // namespace zentrova::recorder
