/*
 * Gives the tests their X11 actions, each on its own display connection. ForeignKeyGrab keeps its
 * connection, and its grab of one key, until it is destroyed. press_key and paint_screen each open
 * a connection, act, flush with XSync and close.
 */
#include "rec2_x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zentrova::testing {

struct ForeignKeyGrab::Impl {
  Display* display = nullptr;
  KeyCode code = 0;
};

ForeignKeyGrab::ForeignKeyGrab(const std::string& key) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  if (!impl_->display) return;
  impl_->code = XKeysymToKeycode(impl_->display, XStringToKeysym(key.c_str()));
  // Modifier mask 0 grabs the key only when it is pressed without modifiers.
  XGrabKey(impl_->display, impl_->code, 0, DefaultRootWindow(impl_->display), False, GrabModeAsync, GrabModeAsync);
  // The grab is in place at the server before the constructor returns.
  XSync(impl_->display, False);
}

ForeignKeyGrab::~ForeignKeyGrab() {
  if (!impl_->display) return;
  XUngrabKey(impl_->display, impl_->code, 0, DefaultRootWindow(impl_->display));
  XCloseDisplay(impl_->display);
}

// A keycode of 0 means the keysym name mapped to no key.
bool ForeignKeyGrab::ok() const { return impl_->display && impl_->code != 0; }

bool press_key(const std::string& key) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  // Still false for an unknown key name, though the fake events were sent.
  return code != 0;
}

bool paint_screen(unsigned long rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, rgb);
  // XClearWindow repaints the root in the new background colour.
  XClearWindow(d, root);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace zentrova::testing
