// Random bytes from the kernel's cryptographic generator (getrandom). It blocks only until the
// generator is seeded at boot; an interrupted call is resumed.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zentrova::platform {

// Fills `out`. The generator cannot fail on a supported kernel: a failure ends the process
// with "random: ..." on standard error rather than hand out predictable bytes.
void random_bytes(std::span<std::uint8_t> out);

// `byte_count` random bytes as lower-case hexadecimal digits, two a byte, leading zeros kept.
std::string random_hex(std::size_t byte_count);

}  // namespace zentrova::platform
