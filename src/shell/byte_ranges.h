// Byte ranges of HTTP requests ("Range: bytes=a-b") for the asset protocol and the loopback
// media server, and the percent-decoding of request paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrova::shell {

struct ByteRange {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

// Reads a Range header against a file of `size` bytes. No header, another unit, several
// ranges or a malformed header give the whole file (servers may ignore such headers);
// a range starting at or past the end gives unsatisfiable. Every range (open "a-", closed "a-b"
// or suffix "-n") is cut to at most `max_bytes` from its start (0: no cut), so that one answer
// has a bounded size; the Content-Range of the answer says what it holds and a player asks again
// for the rest.
ByteRange parse_byte_range(const std::string* header, std::uint64_t size, std::uint64_t max_bytes);

// "bytes a-b/size" for a partial answer, "bytes */size" for an unsatisfiable one.
std::string content_range(const ByteRange& range, std::uint64_t size);

// Decodes percent-escapes; nothing for a malformed escape or an escaped NUL.
std::optional<std::string> percent_decode(std::string_view text);

// Escapes every byte outside the unreserved set and "/" (paths into URLs).
std::string percent_encode_path(std::string_view text);

}  // namespace zentrova::shell
