// Small helpers over connected sockets.
#pragma once

#include <string_view>

namespace zentrova::platform {

// Sends every byte, retrying on interruption and never raising SIGPIPE; false when the peer is
// gone or the send fails.
bool send_all(int fd, std::string_view bytes);

}  // namespace zentrova::platform
