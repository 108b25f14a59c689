// The application handle: a cheap, copyable reference to everything the host provides: the
// shared state objects, the event bus, the task runtime, the asset scope, the main loop and the
// windows, and the command handler. Every thread reaches the application through its own copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "host/asset_scope.h"
#include "host/bridge.h"
#include "host/event_bus.h"
#include "host/state_registry.h"
#include "host/tasks.h"
#include "host/window.h"

namespace zentrova::host {

// Answers true when it took the request (and so answers it, now or later); false when no
// command has that name.
using CommandHandler = std::function<bool(InvokeRequest&)>;

class App {
 public:
  struct Options {
    std::size_t workers = 4;
    std::size_t max_blocking = 64;
  };
  static App create();
  static App create(Options options);

  StateRegistry& states() const;
  EventBus& events() const;
  TaskRuntime& tasks() const;
  AssetScope& asset_scope() const;

  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return states().manage<T>(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }

  void emit(const std::string& name, const Json& payload) const { events().emit(name, payload); }

  // Command bridge: the handler sees every request; an unknown name is rejected here with
  // "Command {} not found".
  void set_command_handler(CommandHandler handler) const;
  void invoke(InvokeRequest request) const;

  // Main loop and windows (absent without a display).
  void set_main_loop(std::shared_ptr<MainLoop> loop) const;
  std::shared_ptr<MainLoop> main_loop() const;
  void add_window(std::shared_ptr<Window> window) const;
  std::shared_ptr<Window> window(std::string_view label) const;

  // Exit: the exit handlers run (in registration order) before the main loop ends.
  void on_exit(std::function<void(int exit_code)> handler) const;
  void exit(int exit_code) const;
  // Runs the exit handlers once; the window layer calls it when the loop ends by itself.
  void run_exit_handlers(int exit_code) const;

  // The orderly end, after the exit handlers: the task runtime stops (the timer queue first,
  // then the workers and the blocking pool finish what they hold), then the state objects are
  // released in reverse registration order, each joining the threads it owns. Idempotent; call
  // it from a thread that no task waits for (the main thread, after the loop).
  void shutdown() const;

 private:
  struct Inner;
  explicit App(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace zentrova::host
