/*
 * Handles UTF-8 text coming from the games: decoding with U+FFFD replacement, trimming Unicode
 * white space, GLib case mapping, and turning map and hero identifiers into display names.
 * utf8_seq validates one character and invalid_len decides how many bytes one replacement stands
 * for. utf8_lossy, trim_unicode and upper_first all build on utf8_seq.
 */
#include "gsi/text.h"

#include <glib.h>

#include <vector>

#include "platform/glib_ptr.h"

namespace zentrova::gsi {

namespace {

// Decodes one UTF-8 sequence at `i`; answers its length, or 0 when it is invalid.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::uint32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n;
  std::uint32_t v;
  std::uint32_t min;
  // The lead byte fixes the length and its payload bits; 0xC0, 0xC1 and 0xF5 and above can start
  // no valid sequence. For example, "\xE2\x82\xAC" gives v = 0x2, then 0x82, then 0x20AC, with
  // length 3.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    // A truncated sequence: answer how far its valid prefix goes, as a negative signal.
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms, such as a two-byte encoding of an ASCII letter. The other
  // tests reject values past U+10FFFF and UTF-16 surrogates.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Length of the maximal prefix of an invalid sequence (at least 1), so that one U+FFFD stands
// for it, as the usual lossy decoders do.
std::size_t invalid_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = 0;
  // The second byte's range is narrowed for the lead bytes whose full range would allow overlong
  // forms, surrogates or values past U+10FFFF; later bytes need only be continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 1;
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : ((d & 0xC0) != 0x80)) break;
  }
  // k counts the lead byte plus the bytes accepted before the first bad one or the end of text.
  // For example, "\xE2\x82A" gives 2, so one U+FFFD stands for both bytes and 'A' follows.
  // "\xED\xA0\x80" gives 1 at each byte, since 0xA0 is above 0x9F, so it becomes three
  // replacements.
  return k;
}

bool is_white(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::vector<std::string> split_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size() so that the piece after the last underscore is taken. Empty
  // pieces from leading, trailing or doubled underscores are dropped, so "a__b_" gives "a" and
  // "b".
  while (start <= text.size()) {
    std::size_t end = text.find('_', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Each piece gets its first character upper-cased and the pieces are joined with single spaces, so
// "skeleton_king" becomes "Skeleton King".
std::string join_title_pieces(std::string_view text) {
  std::string out;
  for (const auto& piece : split_pieces(text)) {
    if (!out.empty()) out.push_back(' ');
    out += upper_first(piece);
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // The reservation is only a lower bound, because each replaced byte run becomes three bytes.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp;
    std::size_t n = utf8_seq(bytes, i, &cp);
    if (n) {
      // Valid sequences are copied byte for byte, not re-encoded.
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_len(bytes, i);
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::uint32_t cp;
    std::size_t n = utf8_seq(text, b, &cp);
    // An invalid byte stops the trim just as a non-white character would.
    if (!n || !is_white(cp)) break;
    b += n;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    std::uint32_t cp;
    std::size_t n = utf8_seq(text, s, &cp);
    // A stray continuation byte or an invalid sequence decodes to a length that does not reach e,
    // which ends the trim from the back.
    if (n != e - s || !is_white(cp)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string lower_full(std::string_view text) {
  // g_utf8_strdown expects valid UTF-8, hence the lossy pass first; a null result gives an empty
  // string.
  std::string valid = utf8_lossy(text);
  platform::GCharPtr low(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
  return low ? std::string(low.get()) : std::string();
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  std::uint32_t cp;
  std::size_t n = utf8_seq(text, 0, &cp);
  // An invalid first byte leaves the whole text unchanged.
  if (!n) return std::string(text);
  std::string first(text.substr(0, n));
  // Only the first character goes through GLib, so its upper form may be longer than n bytes,
  // while the rest is appended untouched.
  platform::GCharPtr up(g_utf8_strup(first.data(), static_cast<gssize>(first.size())));
  std::string out = up ? std::string(up.get()) : first;
  out.append(text.substr(n));
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xA7 gives "a7".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

std::string map_display_name(std::string_view name) {
  std::string_view rest = name;
  std::size_t us = name.find('_');
  // The prefix is removed only when the first underscore is at index 2 and the prefix is one of
  // these five. So "de_dust2" leaves "dust2", while "xy_office" keeps its prefix and becomes "Xy
  // Office".
  if (us == 2) {
    std::string_view prefix = name.substr(0, 2);
    if (prefix == "de" || prefix == "cs" || prefix == "ar" || prefix == "dz" || prefix == "gd") rest = name.substr(3);
  }
  // The special case is tested on the remainder, so both "de_dust2" and "dust2" give "Dust II".
  if (rest == "dust2") return "Dust II";
  return join_title_pieces(rest);
}

std::string hero_display_name(std::string_view name) {
  constexpr std::string_view prefix = "npc_dota_hero_";
  while (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  return join_title_pieces(name);
}

}  // namespace zentrova::gsi
