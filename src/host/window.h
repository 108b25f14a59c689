// What the host needs of the windowing layer. The WebKitGTK layer implements these for the
// real window; the headless harness and tests implement them without a display.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace zentrova::host {

// The one road onto the GUI thread.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs fn on the main thread, soon; callable from any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  // Ends the loop; the process then ends with the code.
  virtual void quit(int exit_code) = 0;
};

// One window. Every request is made from any thread and carried to the main thread by the
// implementation; a request to a window that is gone fails.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual bool is_visible() const = 0;
  virtual Status close() = 0;
};

}  // namespace zentrova::host
