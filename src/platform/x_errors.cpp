#include "platform/x_errors.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "core/log.h"

// Xlib's internals, for LockDisplay: last, since they define min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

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

// Never destroyed: displays may still be closed by objects that outlive static destruction.
TrapState& state() {
  static auto* s = new TrapState;
  return *s;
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

// Our own connections and whether each lost its server. The I/O-error handlers read it from
// whichever thread met the broken connection; nobody holding `mu` calls into Xlib.
struct OwnDisplays {
  std::mutex mu;
  std::vector<std::pair<Display*, std::shared_ptr<std::atomic<bool>>>> open;
  XIOErrorHandler previous = nullptr;  // the process's handler before ours (GDK's, say)
};

// Never destroyed, as above.
OwnDisplays& own() {
  static auto* o = new OwnDisplays;
  return *o;
}

std::shared_ptr<std::atomic<bool>> lost_flag(Display* display) {
  OwnDisplays& o = own();
  std::lock_guard lock(o.mu);
  for (auto& [d, flag] : o.open) {
    if (d == display) return flag;
  }
  return nullptr;
}

// The process-wide handler: for our connections it returns, so the per-connection exit
// handler below runs instead of another handler that would end the process.
int on_x_io_error(Display* display) {
  if (lost_flag(display)) return 0;
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(own().mu);
    previous = own().previous;
  }
  return previous ? previous(display) : 0;
}

// Called in place of exit(): note the loss; Xlib then answers every call on the connection
// without talking to the server.
void on_x_io_exit(Display* display, void* user) {
  auto* flag = static_cast<std::atomic<bool>*>(user);
  if (!flag->exchange(true)) log_line("x11", "display connection lost");
  // Before calling this, Xlib took the connection's user lock for the exit() it expected and
  // never gives it back: give it back, or the next call from another thread waits forever.
  XUnlockDisplay(display);
  // It also released the display lock, which the interrupted call (XPending, XSync, ...) still
  // holds and releases once more when this returns: take it again, so that release is not an
  // unlock of an unlocked mutex.
  LockDisplay(display);
}

}  // namespace

Display* open_display(const char* name) {
  XInitThreads();
  Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(own().mu);
    own().open.emplace_back(d, flag);
  }
  XSetIOErrorExitHandler(d, on_x_io_exit, flag.get());
  auto handlers = lock_x_handlers();
  XIOErrorHandler before = XSetIOErrorHandler(on_x_io_error);
  if (before != on_x_io_error) {
    std::lock_guard lock(own().mu);
    own().previous = before;
  }
  return d;
}

void close_display(Display* display) {
  if (!display) return;
  XCloseDisplay(display);
  OwnDisplays& o = own();
  std::lock_guard lock(o.mu);
  std::erase_if(o.open, [&](const auto& e) { return e.first == display; });
}

bool display_lost(Display* display) {
  auto flag = lost_flag(display);
  return flag && flag->load();
}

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
