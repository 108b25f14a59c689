/*
 * Holds the application's shared objects behind one shared Inner, so every App copy sees the same
 * state. A single mutex guards the command handler, main loop, windows and exit handlers. Each
 * accessor copies what it needs under the lock and calls out only after releasing it. exit runs
 * the handlers once and then ends the loop, and shutdown clears the members in a fixed order.
 */
#include "host/app.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace zentrova::host {

struct App::Inner {
  explicit Inner(Options o) : tasks(o.workers, o.max_blocking) {}
  StateRegistry states;
  EventBus events;
  AssetScope scope;
  std::mutex mu;
  CommandHandler handler;
  std::shared_ptr<MainLoop> loop;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::function<void(int)>> exit_handlers;
  std::atomic<bool> exiting{false};
  // Last member: its threads stop (after draining their queues) before the rest goes away.
  TaskRuntime tasks;
};

App App::create() { return create(Options{}); }
App App::create(Options options) { return App(std::make_shared<Inner>(options)); }

StateRegistry& App::states() const { return inner_->states; }
EventBus& App::events() const { return inner_->events; }
TaskRuntime& App::tasks() const { return inner_->tasks; }
AssetScope& App::asset_scope() const { return inner_->scope; }

void App::set_command_handler(CommandHandler handler) const {
  std::lock_guard lock(inner_->mu);
  inner_->handler = std::move(handler);
}

void App::invoke(InvokeRequest request) const {
  // The handler is copied under the lock and called outside it, so a handler may replace the
  // handler or call other locked methods without deadlocking on the non-recursive mutex.
  CommandHandler handler;
  {
    std::lock_guard lock(inner_->mu);
    handler = inner_->handler;
  }
  if (handler && handler(request)) return;
  // This is reached both when no handler is set and when the handler declines the name.
  request.responder.respond(Answer::fail_text("Command " + request.command + " not found"));
}

void App::set_main_loop(std::shared_ptr<MainLoop> loop) const {
  std::lock_guard lock(inner_->mu);
  inner_->loop = std::move(loop);
}

std::shared_ptr<MainLoop> App::main_loop() const {
  std::lock_guard lock(inner_->mu);
  return inner_->loop;
}

void App::add_window(std::shared_ptr<Window> window) const {
  std::lock_guard lock(inner_->mu);
  inner_->windows.push_back(std::move(window));
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(inner_->mu);
  for (const auto& w : inner_->windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

void App::on_exit(std::function<void(int)> handler) const {
  std::lock_guard lock(inner_->mu);
  inner_->exit_handlers.push_back(std::move(handler));
}

void App::run_exit_handlers(int exit_code) const {
  // exchange lets only the first call run the handlers, whether it comes from exit or from the
  // window layer.
  if (inner_->exiting.exchange(true)) return;
  std::vector<std::function<void(int)>> handlers;
  {
    std::lock_guard lock(inner_->mu);
    // The list is copied so a handler can register another without deadlock; a handler registered
    // during the run does not run.
    handlers = inner_->exit_handlers;
  }
  for (auto& h : handlers) h(exit_code);
}

void App::shutdown() const {
  // Tasks stop first, so no task is still using the events, states or handler while they are
  // cleared.
  inner_->tasks.shutdown();
  inner_->events.clear();
  inner_->states.release_all();
  {
    std::lock_guard lock(inner_->mu);
    inner_->handler = nullptr;
    inner_->windows.clear();
    inner_->exit_handlers.clear();
  }
}

void App::exit(int exit_code) const {
  run_exit_handlers(exit_code);
  if (auto loop = main_loop()) {
    loop->quit(exit_code);
  } else {
    // With no main loop there is nothing to return to, so the process ends at once without running
    // destructors or atexit handlers.
    std::_Exit(exit_code);
  }
}

}  // namespace zentrova::host
