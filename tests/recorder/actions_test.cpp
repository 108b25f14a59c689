// Recorder actions and automatic clips without a capture: failures are logged, chimed and
// announced, "busy" only logged, and an automatic clip waits out a save under way, within a bound.
#include <gtest/gtest.h>

#include <mutex>

#include "gsi/records.h"
#include "host/app.h"
#include "platform/child_process.h"
#include "recorder/actions.h"
#include "recorder/auto_clip.h"
#include "recorder/register.h"
#include "recorder/state.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh home, app and recorder; listeners gather the action-failed and
// auto-clip-saved events into vectors that are read under mu.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_recorder_states(app);
    recorder = app.state<Recorder>();
    RecorderSettings s;
    // Saved before any action runs, so every action in these tests reads settings with sound
    // effects off.
    s.sound_effects = false;
    ASSERT_TRUE(app.state<SettingsStore>()->save(s).ok());
    for (auto [name, list] : {std::pair{"recorder://action-failed", &failed}, {"recorder://auto-clip-saved", &autos}}) {
      (void)app.events().listen(name, [this, l = list](const Json& j) {
        std::lock_guard lock(mu);
        l->push_back(j);
      });
    }
  }
  // The child is moved out under the core's lock, then killed and waited on outside it, so a
  // planted sleeping child does not outlive the test.
  void TearDown() override {
    std::unique_ptr<platform::ChildProcess> child;
    {
      std::lock_guard lock(recorder->core->mu);
      child = std::move(recorder->core->core.capture_child);
    }
    if (child) {
      child->kill();
      (void)child->wait();
    }
  }
  // A stand-in capture child, with a save under way.
  void recording_and_saving() {
    platform::SpawnOptions o;
    o.argv = {"sleep", "60"};
    auto child = platform::spawn_child(o);
    ASSERT_TRUE(child.ok());
    std::lock_guard lock(recorder->core->mu);
    // The capture child and the saving flag are set under one lock, so the recorder sees a
    // recording and a save under way together.
    recorder->core->core.capture_child = std::move(child).value();
    recorder->core->core.saving = true;
  }

  zentrova::testing::TempHome home;
  host::App app = host::App::create();
  std::shared_ptr<Recorder> recorder;
  std::mutex mu;
  std::vector<Json> failed, autos;
};

TEST_F(ActionsTest, FailuresAreLoggedAndAnnounced) {
  struct Case {
    HotkeyAction action;
    const char* log;
    Json event;
  } cases[] = {
      {HotkeyAction::Save, "recorder: Save hotkey failed: notRecording\n", {{"action", "save"}, {"code", "notRecording"}}},
      {HotkeyAction::Session, "recorder: Session hotkey failed: notRecording\n",
       {{"action", "session"}, {"code", "notRecording"}}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // With no capture child, both actions fail with notRecording: one log line, a result with code
    // and text, and an event naming the action in lower case.
    auto r = run_recorder_action(app, c.action);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, ErrorCode::not_recording);
    EXPECT_EQ(r->text, "notRecording");
    std::lock_guard lock(mu);
    ASSERT_FALSE(failed.empty());
    // The vector gathers events across both cases, so only the last one belongs to this case.
    EXPECT_EQ(failed.back(), c.event);
  }
}

TEST_F(ActionsTest, BusyIsOnlyLogged) {
  recording_and_saving();
  ::testing::internal::CaptureStderr();
  auto r = run_recorder_action(app, HotkeyAction::Save);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "recorder: Save hotkey failed: busy\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, ErrorCode::busy);
  EXPECT_EQ(r->text, "busy");
  std::lock_guard lock(mu);
  // A busy failure gives a result and a log line but no action-failed event.
  EXPECT_TRUE(failed.empty());
}

TEST_F(ActionsTest, AutomaticClipWaitsForTheSaveUnderWayThenGivesUp) {
  recording_and_saving();
  gsi::AutoClipRequest req{"ACE", std::chrono::system_clock::now() - 10s, std::chrono::system_clock::now()};
  auto t0 = std::chrono::steady_clock::now();
  // The saving flag never clears, so the call waits out its whole 60ms bound before it returns
  // busy.
  auto r = save_auto_clip(app, req, AutoClipTimings{60ms});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "busy");
  EXPECT_GE(took, 60ms);  // the whole wait for the save that never ends
  std::lock_guard lock(mu);
  EXPECT_TRUE(autos.empty());
}

TEST_F(ActionsTest, AutomaticClipWithoutCaptureEndsAtOnce) {
  gsi::AutoClipRequest req{"3K", std::chrono::system_clock::now() - 10s, std::chrono::system_clock::now()};
  auto r = save_auto_clip(app, req, AutoClipTimings{10s});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "notRecording");
  // An index of -1 maps to no hotkey action.
  EXPECT_EQ(hotkey_action(app, -1), std::nullopt);
}

}  // namespace
}  // namespace zentrova::recorder
