// Test hooks of the HTTP client. Only tests set them; the program itself never does, so a test
// certificate is trusted by the clients of a test process alone, and only while a hook is
// installed.
//
// - ca_file: a PEM file of certificates trusted in place of the system's store (the loopback
//   test server's self-signed certificate).
// - connect_to: libcurl "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries, so that a real
//   host name in a URL reaches a loopback server.
// - stall_limit, stall_check_every: the stall watch of clients whose options name none, in place
//   of the default (zero: the default), so that a test can end a stalled transfer quickly or
//   keep one stalled for as long as it looks at it.
// - head_timeout: in place of the head time-out of clients whose options name one (zero: as
//   named), so that a test can see a slow chain of redirects end quickly.
//
// A client reads the hooks once, when it is constructed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zentrova::net {

struct TestHooks {
  std::string ca_file;
  std::vector<std::string> connect_to;
  std::chrono::milliseconds stall_limit{0};
  std::chrono::milliseconds stall_check_every{0};
  std::chrono::milliseconds head_timeout{0};
};

// Installs the hooks for clients constructed from now on; the previous hooks come back when
// the returned guard ends.
class ScopedTestHooks {
 public:
  explicit ScopedTestHooks(TestHooks hooks);
  ~ScopedTestHooks();
  ScopedTestHooks(const ScopedTestHooks&) = delete;
  ScopedTestHooks& operator=(const ScopedTestHooks&) = delete;

 private:
  TestHooks previous_;
};

// The hooks in force (empty in the program).
TestHooks current_test_hooks();

}  // namespace zentrova::net
