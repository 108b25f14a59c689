/*
 * Fills buffers from getrandom and renders them as hexadecimal; random_hex is random_bytes
 * followed by a nibble-by-nibble table lookup.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "platform/random.h"

namespace zentrova::platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A short read only advances got; a return of zero bytes counts as a failure and is reported
    // as EIO.
    if (n <= 0) {
      log_line("random", "the kernel's generator failed: " + errno_text(n < 0 ? errno : EIO));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(byte_count * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so byte 0x0f becomes "0f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace zentrova::platform
