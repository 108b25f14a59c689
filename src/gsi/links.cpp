/*
 * Implements GameLinks, a mutex-guarded holder of the hooks, clock, ports and timings the game
 * handlers read, plus the list of running listeners. Each getter copies its hook under mu_ and
 * calls it after the lock is released, so a hook that calls back into this object does not
 * deadlock, and an unset hook gives a default answer. links_of hands out the registered object or
 * one shared default.
 */
#include "gsi/links.h"

#include "core/log.h"
#include "gsi/listener.h"

namespace zentrova::gsi {

std::uint64_t SystemGameClock::wall_ms() {
  return ms_from_sys(std::chrono::system_clock::now());
}

MonoTime SystemGameClock::mono() { return std::chrono::steady_clock::now(); }

void SystemGameClock::run_after(const host::App& app, std::chrono::milliseconds delay, std::function<void()> work) {
  // After shutdown the job is dropped; the highlight stays pending.
  (void)app.tasks().run_after(delay, std::move(work));
}

// The clock starts as the system clock and set_clock ignores null, so clock() never returns null.
GameLinks::GameLinks() : clock_(std::make_shared<SystemGameClock>()) {}
// Listeners are stopped and joined before the members are destroyed.
GameLinks::~GameLinks() { stop_listeners(); }

void GameLinks::keep_listener(std::unique_ptr<GsiListener> listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

void GameLinks::stop_listeners() {
  std::vector<std::unique_ptr<GsiListener>> stopping;
  {
    std::lock_guard lock(listeners_mu_);
    stopping.swap(listeners_);
  }
  stopping.clear();  // each joins its thread here, outside the lock
}

void GameLinks::set_switches(std::function<GameSwitches()> source) {
  std::lock_guard lock(mu_);
  switches_ = std::move(source);
}
void GameLinks::set_recorder_running(std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  recorder_running_ = std::move(probe);
}
void GameLinks::set_ace_chime(std::function<void()> play) {
  std::lock_guard lock(mu_);
  ace_chime_ = std::move(play);
}
void GameLinks::set_auto_clip_sink(std::shared_ptr<AutoClipSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}
void GameLinks::set_clock(std::shared_ptr<GameClock> clock) {
  std::lock_guard lock(mu_);
  if (clock) clock_ = std::move(clock);
}
void GameLinks::set_ports(std::uint16_t cs2_port, std::uint16_t dota2_port) {
  std::lock_guard lock(mu_);
  cs2_port_ = cs2_port;
  dota2_port_ = dota2_port;
}
void GameLinks::set_listener_timing(ListenerTiming timing) {
  std::lock_guard lock(mu_);
  timing_ = timing;
}

GameSwitches GameLinks::switches() const {
  std::function<GameSwitches()> f;
  {
    std::lock_guard lock(mu_);
    f = switches_;
  }
  // Without a source all three switches are on, per GameSwitches' defaults.
  return f ? f() : GameSwitches{};
}

bool GameLinks::recorder_running() const {
  std::function<bool()> f;
  {
    std::lock_guard lock(mu_);
    f = recorder_running_;
  }
  return f ? f() : false;
}

void GameLinks::play_ace_chime() const {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = ace_chime_;
  }
  if (f) f();
}

Status GameLinks::save_auto_clip(const host::App& app, AutoClipRequest request) const {
  std::shared_ptr<AutoClipSink> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  // With no sink registered, as on the default object until one is set, the save fails with
  // not_recording.
  if (!sink) return error(ErrorCode::not_recording);
  return sink->save_auto_clip(app, std::move(request));
}

std::shared_ptr<GameClock> GameLinks::clock() const {
  std::lock_guard lock(mu_);
  return clock_;
}
std::uint16_t GameLinks::cs2_port() const {
  std::lock_guard lock(mu_);
  return cs2_port_;
}
std::uint16_t GameLinks::dota2_port() const {
  std::lock_guard lock(mu_);
  return dota2_port_;
}
ListenerTiming GameLinks::listener_timing() const {
  std::lock_guard lock(mu_);
  return timing_;
}

std::shared_ptr<GameLinks> links_of(const host::App& app) {
  if (auto links = app.state<GameLinks>()) return links;
  // Created once, on first need, and shared by every App without its own GameLinks; it starts with
  // the system clock, ports 3020 and 3021 and no hooks.
  static const auto fallback = std::make_shared<GameLinks>();
  return fallback;
}

}  // namespace zentrova::gsi
