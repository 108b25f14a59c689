// The two hashes that turn names into the ids the game's entities carry: model resource ids (64-bit,
// seed 0xEDABCDEF) and knife subclass ids (32-bit, seed 0x31415926). Words are read little-endian.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zentrova::movie {

inline constexpr std::uint64_t kResourceIdSeed = 0xEDABCDEFull;
inline constexpr std::uint32_t kSubclassSeed = 0x31415926u;

// The 64-bit hash of two 32-bit lanes over the bytes (for 32-bit machines), with a 64-bit seed.
std::uint64_t murmur64b(std::string_view bytes, std::uint64_t seed);
// The plain 32-bit hash over the bytes.
std::uint32_t murmur2(std::string_view bytes, std::uint32_t seed);

// The id of a resource path (an agent's or a knife's model).
inline std::uint64_t resource_id(std::string_view path) { return murmur64b(path, kResourceIdSeed); }
// The subclass id of a knife named by its decimal definition index or by its class name.
inline std::uint32_t subclass_hash(std::string_view text) { return murmur2(text, kSubclassSeed); }

}  // namespace zentrova::movie
