// A private X server a test may kill: Xvfb picks a free display number and reports it.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/child_process.h"

namespace zentrova::testing {

class PrivateDisplay {
 public:
  PrivateDisplay() {
    platform::SpawnOptions o;
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    o.stdout_pipe = true;
    auto child = platform::spawn_child(o);
    if (!child) return;
    server_ = std::move(*child);
    int fd = server_->take_stdout();
    std::string text;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(fd);
    if (!text.empty()) name_ = ":" + text;
  }
  // Empty when the server did not start.
  const std::string& name() const { return name_; }
  void kill() {
    if (!server_) return;
    server_->kill();
    server_->wait();
  }

 private:
  std::unique_ptr<platform::ChildProcess> server_;
  std::string name_;
};

}  // namespace zentrova::testing
