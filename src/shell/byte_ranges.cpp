/*
 * Parses an HTTP Range header against a file size into a whole, partial or unsatisfiable range,
 * and formats the matching Content-Range. It also percent-decodes and percent-encodes URL paths.
 * Anything the parser does not accept falls back to the whole file. Only a start at or past the
 * end, or an empty suffix, gives unsatisfiable.
 */
#include "shell/byte_ranges.h"

#include <charconv>

namespace zentrova::shell {

namespace {

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed. from_chars on an unsigned type rejects signs, and an
  // out-of-range value fails with an error.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// For example, with size 1000 and max 100, "bytes=900-" gives 900–999, while "bytes=-300" gives
// 700–999 and is then cut to 700–799.
ByteRange parse_byte_range(const std::string* header, std::uint64_t size, std::uint64_t max_bytes) {
  ByteRange whole;
  if (!header) return whole;
  std::string_view h = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (h.substr(0, unit.size()) != unit) return whole;
  h = trim(h.substr(unit.size()));
  if (h.find(',') != std::string_view::npos) return whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim(h.substr(0, dash));
  std::string_view b = trim(h.substr(dash + 1));
  ByteRange r;
  r.kind = ByteRange::Kind::partial;
  if (a.empty()) {
    // Suffix range: the last b bytes.
    std::uint64_t n = 0;
    if (!parse_u64(b, n)) return whole;
    // "-0", or any suffix on an empty file, is unsatisfiable. Checking this also keeps size - 1
    // from wrapping below.
    if (n == 0 || size == 0) return ByteRange{ByteRange::Kind::unsatisfiable, 0, 0};
    if (n > size) n = size;
    r.first = size - n;
    r.last = size - 1;
    if (max_bytes > 0 && n > max_bytes) r.last = r.first + max_bytes - 1;
    return r;
  }
  std::uint64_t first = 0;
  if (!parse_u64(a, first)) return whole;
  // This also covers size 0, so the size - 1 below cannot wrap.
  if (first >= size) return ByteRange{ByteRange::Kind::unsatisfiable, 0, 0};
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    if (!parse_u64(b, last)) return whole;
    // A reversed range is treated as malformed and falls back to the whole file.
    if (last < first) return whole;
    if (last >= size) last = size - 1;
  }
  if (max_bytes > 0 && last - first + 1 > max_bytes) last = first + max_bytes - 1;
  r.first = first;
  r.last = last;
  return r;
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
  if (range.kind == ByteRange::Kind::unsatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Needs two characters after "%": "%4" at the end fails, while "%41" gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // Only an escaped NUL is rejected here. Literal bytes pass through unchanged.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is escaped separately. For example, UTF-8 "é" (C3 A9) becomes "%C3%A9", and a space
  // becomes "%20".
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace zentrova::shell
