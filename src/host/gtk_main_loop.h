// The GTK main loop behind host::MainLoop: the process's main thread runs gtk_main; every other
// thread reaches it through dispatch, which queues the function on the default main context.
//
// Threads: construct and run on the main thread; dispatch, on_main_thread and quit from any.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/result.h"
#include "host/window.h"

namespace zentrova::host {

class GtkMainLoop : public MainLoop {
 public:
  // Initialises GTK on the calling thread; fails without a display.
  static Result<std::shared_ptr<GtkMainLoop>> create();

  void dispatch(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void quit(int exit_code) override;

  // Runs the loop until quit; answers the exit code given to quit. Main thread only.
  int run();

  // Runs pending main-loop work until the predicate holds or the timeout passes (tests).
  bool run_until(const std::function<bool()>& done, int timeout_ms);

 private:
  GtkMainLoop() = default;
  std::thread::id main_thread_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
};

}  // namespace zentrova::host
