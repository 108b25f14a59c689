// How the game side reaches the rest of the process without depending on it at link time: the
// recorder builds on this subsystem, so what the handlers need of the recorder (the settings
// switches, whether it captures, the ace chime and the automatic clip save) comes in through
// the `GameLinks` state object, which the recorder fills in at start-up. It also carries the
// clock the handlers and the planner read, the listener ports and timings, and the token cache,
// so that tests can drive all of it with doubles.
//
// Threads: every method may be called from any thread. The hooks are called without any lock of
// this object held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "gsi/records.h"
#include "host/app.h"

namespace zentrova::gsi {

// The three settings switches the handlers read once per accepted post.
struct GameSwitches {
  bool auto_clip = true;
  bool auto_clip_dota = true;
  bool sound_effects = true;
};

// The recorder's automatic clip save: saves the span now (waiting out a save under way) and
// answers the error text when it could not.
class AutoClipSink {
 public:
  virtual ~AutoClipSink() = default;
  virtual Status save_auto_clip(const host::App& app, AutoClipRequest request) = 0;
};

// Wall clock, monotonic clock and delayed work of the game side.
class GameClock {
 public:
  virtual ~GameClock() = default;
  // Milliseconds since the Unix epoch (0 before it).
  virtual std::uint64_t wall_ms() = 0;
  virtual MonoTime mono() = 0;
  // Runs `work` after `delay` (at once for zero), never on the calling thread.
  virtual void run_after(const host::App& app, std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// The real clocks; delayed jobs go through the application's timer queue and run on its
// blocking pool.
class SystemGameClock final : public GameClock {
 public:
  std::uint64_t wall_ms() override;
  MonoTime mono() override;
  void run_after(const host::App& app, std::chrono::milliseconds delay, std::function<void()> work) override;
};

// Limits of a listener: each connection waits at most `io_timeout` for its next bytes and must
// bring its whole request within `request_deadline`; at most `max_connections` are open at once.
struct ListenerTiming {
  std::chrono::milliseconds io_timeout{2000};
  std::chrono::milliseconds request_deadline{10000};
  std::size_t max_connections = 64;
};

class GsiListener;

class GameLinks {
 public:
  GameLinks();
  ~GameLinks();
  GameLinks(const GameLinks&) = delete;
  GameLinks& operator=(const GameLinks&) = delete;

  void set_switches(std::function<GameSwitches()> source);
  void set_recorder_running(std::function<bool()> probe);
  void set_ace_chime(std::function<void()> play);
  void set_auto_clip_sink(std::shared_ptr<AutoClipSink> sink);
  void set_clock(std::shared_ptr<GameClock> clock);
  void set_ports(std::uint16_t cs2_port, std::uint16_t dota2_port);
  void set_listener_timing(ListenerTiming timing);

  GameSwitches switches() const;
  bool recorder_running() const;
  void play_ace_chime() const;
  // "notRecording" when no recorder is connected.
  Status save_auto_clip(const host::App& app, AutoClipRequest request) const;
  std::shared_ptr<GameClock> clock() const;
  std::uint16_t cs2_port() const;
  std::uint16_t dota2_port() const;
  ListenerTiming listener_timing() const;

  // Keeps a running listener until `stop_listeners` or the end of this object, which stop and
  // join its thread.
  void keep_listener(std::unique_ptr<GsiListener> listener);
  void stop_listeners();

  // The process-wide token lock and cache (taken inside a game record's lock, never around it).
  struct TokenCache {
    std::mutex mu;
    std::optional<std::string> token;
  };
  TokenCache& token_cache() { return token_; }

 private:
  mutable std::mutex mu_;
  std::function<GameSwitches()> switches_;
  std::function<bool()> recorder_running_;
  std::function<void()> ace_chime_;
  std::shared_ptr<AutoClipSink> sink_;
  std::shared_ptr<GameClock> clock_;
  std::uint16_t cs2_port_ = 3020;
  std::uint16_t dota2_port_ = 3021;
  ListenerTiming timing_;
  TokenCache token_;
  std::mutex listeners_mu_;
  std::vector<std::unique_ptr<GsiListener>> listeners_;
};

// The application's `GameLinks`, or one process-wide default object when none was registered.
std::shared_ptr<GameLinks> links_of(const host::App& app);

}  // namespace zentrova::gsi
