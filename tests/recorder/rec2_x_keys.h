// X11 helpers of the capture tests, kept apart because Xlib's macros clash with GoogleTest:
// another client holding a key, key presses made through XTest, the screen's colour.
#pragma once

#include <memory>
#include <string>

namespace zentrova::testing {

// Another X client that grabs one key (by keysym name, "F9") on the root window while it lives.
class ForeignKeyGrab {
 public:
  explicit ForeignKeyGrab(const std::string& key);
  ~ForeignKeyGrab();
  bool ok() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Presses and releases a key through XTest; false without a display.
bool press_key(const std::string& key);

// Paints the root window's background one colour (0xRRGGBB on the tests' 24-bit screen): black
// makes what the tests show stand out, and a colour tells which pictures a capture grabbed when.
// False without a display.
bool paint_screen(unsigned long rgb);

}  // namespace zentrova::testing
