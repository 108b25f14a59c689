#include "platform/x_errors.h"

#include <atomic>

namespace zentrova::platform {

namespace {

struct TrapState {
  std::mutex mu;
  // Read by the handler, which may run on a thread that does not hold `mu` (an error of
  // another connection arriving while a trap is alive).
  std::atomic<Display*> display{nullptr};
  std::atomic<int> first_error{0};
  std::atomic<XErrorHandler> previous{nullptr};
};

TrapState& state() {
  static TrapState s;
  return s;
}

int on_x_error(Display* display, XErrorEvent* event) {
  TrapState& s = state();
  if (display == s.display.load()) {
    int none = 0;
    s.first_error.compare_exchange_strong(none, event->error_code);
    return 0;
  }
  XErrorHandler previous = s.previous.load();
  return previous ? previous(display, event) : 0;
}

}  // namespace

std::unique_lock<std::mutex> lock_x_handlers() { return std::unique_lock(state().mu); }

XErrorTrap::XErrorTrap(Display* display) : lock_(lock_x_handlers()), display_(display) {
  TrapState& s = state();
  XSync(display_, False);
  s.first_error = 0;
  s.display = display_;
  previous_ = XSetErrorHandler(on_x_error);
  s.previous = previous_;
}

XErrorTrap::~XErrorTrap() {
  TrapState& s = state();
  XSync(display_, False);  // errors of our requests arrive while the trap still records them
  XSetErrorHandler(previous_);
  s.display = nullptr;
  s.previous = nullptr;
  s.first_error = 0;
}

int XErrorTrap::sync() {
  XSync(display_, False);
  return state().first_error.exchange(0);
}

}  // namespace zentrova::platform
