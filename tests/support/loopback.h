// Test clients of the loopback servers.
#pragma once

#include <cstdint>

namespace zentrova::testing {

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1 when it cannot be made.
int connect_loopback(std::uint16_t port);

}  // namespace zentrova::testing
