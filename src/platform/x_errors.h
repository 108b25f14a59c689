// Xlib reports protocol errors through one handler for the whole process, and by default that
// handler ends the process. Every part of the application that wants to see the errors of its
// own requests (a key grab that another client holds, a window that vanished between two
// queries) does so through an `XErrorTrap`, and all of them share one lock, so two traps never
// install, read or restore the handler at the same time.
//
// While a trap is alive its thread holds the lock; errors of the trapped connection are
// recorded, errors of any other connection go to the handler the trap replaced (GDK's, say).
// Whoever changes one of Xlib's process-wide handlers in this process (the I/O-error handler
// of our own display connections included) takes the same lock, through `lock_x_handlers`.
//
// Threads: any thread; traps do not nest.
#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace zentrova::platform {

// The one lock around Xlib's process-wide handlers.
std::unique_lock<std::mutex> lock_x_handlers();

// Opens a connection of our own to the display `name` (the default one when null). Losing the
// server never ends the process: Xlib's default answer to a broken connection is exit(), but
// on these connections the loss is only recorded (`display_lost`), and every later call on
// the connection returns without effect. Close with `close_display`. Null when it cannot open.
Display* open_display(const char* name = nullptr);
void close_display(Display* display);

// Whether the connection (from `open_display`) has lost its server.
bool display_lost(Display* display);

class XErrorTrap {
 public:
  // Sends what the connection has queued (its errors are not ours), then records the errors
  // of `display` until the trap ends.
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far (XSync) and answers the
  // first error code reported since the trap began or since the last `sync` (0 for none).
  int sync();

 private:
  std::unique_lock<std::mutex> lock_;
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace zentrova::platform
