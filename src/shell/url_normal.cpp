/*
 * Normalises URL text into one canonical string. It trims blanks, lower-cases the scheme and
 * splits off the fragment and query; it then reads credentials, host and port from the authority
 * and resolves dot segments in the path before writing everything back. The scheme decides the
 * rules: special schemes accept backslashes as slashes, get a lower-cased domain host and have
 * their default ports dropped. Each part is percent-encoded with its own set from url_in_set, and
 * any malformed part makes the whole result nothing.
 */
#include "shell/url_normal.h"

#include <arpa/inet.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/ascii.h"
#include "core/fs.h"
#include "shell/byte_ranges.h"

namespace zentrova::shell {

namespace {

// The percent-encode sets: what each part of a URL may not hold as it stands.
enum class UrlSet { c0, fragment, query, special_query, path, userinfo };

// Every byte below 0x20 or above 0x7E, including DEL and all non-ASCII bytes, is in every set. The
// sets differ only in the printable characters they add, and c0 adds none.
bool url_in_set(unsigned char c, UrlSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case UrlSet::c0:
      return false;
    case UrlSet::fragment:
      return any(" \"<>`");
    case UrlSet::query:
      return any(" \"#<>");
    case UrlSet::special_query:
      return any(" \"#<>'");
    case UrlSet::path:
      return any(" \"#<>?^`{}");
    case UrlSet::userinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Encodes byte by byte with upper-case hex, so a multi-byte character becomes several escapes: a
// space gives %20, and the bytes C3 A9 give %C3%A9. '%' is in no set, so existing escapes pass
// through unchanged.
std::string url_encoded(std::string_view in, UrlSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool url_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(char c) { return c >= '0' && c <= '9'; }

std::string url_lower(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool url_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// 0 means there is no default, so any explicit port of file or of a non-special scheme is kept.
std::uint32_t url_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// These run on already-encoded segments in lower case, so %2E and %2e count as dots too.
bool url_single_dot(std::string_view segment) { return segment == "." || url_lower(segment) == "%2e"; }

bool url_double_dot(std::string_view segment) {
  const std::string s = url_lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

bool url_forbidden_host_char(unsigned char c) {
  return c == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// "[...]": the address in its short form (the first longest run of two or more zero pieces as
// "::", hexadecimal digits in lower case without leading zeros).
std::optional<std::string> url_ipv6(std::string_view inner) {
  // inet_pton both validates the text and yields the 16 bytes, so every form it accepts is
  // rewritten into one short form.
  const std::string text(inner);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  std::uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // longest starts at 1, so a single zero piece is never compressed, and the strict > keeps the
  // first of equal runs. For 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 both have length 2; the
  // first wins, giving [2001:db8::1:0:0:1].
  int compress = -1, longest = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > longest) {
      compress = i;
      longest = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool skipping = false;
  for (int i = 0; i < 8; ++i) {
    if (skipping && pieces[i] == 0) continue;
    skipping = false;
    // The previous piece already wrote its ':', so a run in the middle adds one more, while a run
    // at the start writes both. All zeros give [::], and 1:0:0:0:0:0:0:0 gives [1::].
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      skipping = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (pieces[i] >> shift) & 15;
      // The last digit is always written, so a zero piece reads 0.
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// A host of a special scheme (a domain, lower-cased) or of another scheme (kept opaque, with
// controls and non-ASCII percent-encoded). Nothing when it may not be a host.
std::optional<std::string> url_host(std::string_view text, bool special) {
  // A bracketed host goes to url_ipv6 whatever the scheme, and a lone '[' fails.
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    return url_ipv6(text.substr(1, text.size() - 2));
  }
  if (!special) {
    for (char c : text) {
      if (url_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return url_encoded(text, UrlSet::c0);
  }
  // A malformed escape or an escaped NUL would leave a character no domain may hold.
  const auto decoded = percent_decode(text);
  // Special hosts are decoded before the check, so an escaped forbidden character such as %2F is
  // rejected. Bytes above 0x7F pass through as they are.
  if (!decoded || decoded->empty()) return std::nullopt;
  const std::string domain = url_lower(*decoded);
  for (char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F) return std::nullopt;
  }
  return domain;
}

}  // namespace

std::optional<NormalUrl> normalise_url(std::string_view text) {
  // Invalid UTF-8 as U+FFFD; blanks and controls at either end and every tab and line break go.
  const std::string lossy = path_text(std::filesystem::path(std::string(text)));
  std::size_t begin = 0, end = lossy.size();
  while (begin < end && static_cast<unsigned char>(lossy[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(lossy[end - 1]) <= 0x20) --end;
  std::string in;
  for (std::size_t i = begin; i < end; ++i) {
    if (lossy[i] != '\t' && lossy[i] != '\n' && lossy[i] != '\r') in += lossy[i];
  }

  // The scheme: a letter, then letters, digits, '+', '-' and '.', up to ':'.
  if (in.empty() || !url_alpha(in[0])) return std::nullopt;
  // colon stops at the first character outside the scheme set, and that character must be ':'. So
  // "a b:c" fails, because the space comes first.
  std::size_t colon = 1;
  while (colon < in.size() && (url_alpha(in[colon]) || url_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;
  NormalUrl out;
  out.scheme = url_lower(std::string_view(in).substr(0, colon));
  const bool special = url_special(out.scheme);
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Every part ends where the query ('?') or the fragment ('#') begins.
  std::string_view rest = std::string_view(in).substr(colon + 1);
  std::optional<std::string> query, fragment;
  // The fragment is cut off first, so a '?' after '#' stays in the fragment. Special schemes also
  // encode a single quote in the query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = url_encoded(rest.substr(hash + 1), UrlSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = url_encoded(rest.substr(mark + 1), special ? UrlSet::special_query : UrlSet::query);
    rest = rest.substr(0, mark);
  }

  std::optional<std::string> host;
  std::string username, password, port;
  std::optional<std::string_view> authority;
  std::string_view path_text_part;
  std::optional<std::string> opaque_path;
  const auto split_authority = [&](std::string_view from) {
    std::size_t k = 0;
    while (k < from.size() && !is_slash(from[k])) ++k;
    authority = from.substr(0, k);
    path_text_part = from.substr(k);
  };
  // file always gets a host, empty by default, so it is written with "//". Only exactly two
  // leading slashes start an authority, and an empty authority leaves the empty host.
  if (out.scheme == "file") {
    host = "";
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      split_authority(rest.substr(2));
      if (authority->empty()) authority.reset();
    } else {
      path_text_part = rest;
    }
  } else if (special) {
    // Special schemes read the authority after any number of slashes or backslashes, including
    // none, so http:example.com gives the host example.com.
    std::size_t k = 0;
    while (k < rest.size() && is_slash(rest[k])) ++k;
    split_authority(rest.substr(k));
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    split_authority(rest.substr(2));
  } else if (!rest.empty() && rest[0] == '/') {
    path_text_part = rest;
  } else {
    // Without either slash form, the rest is an opaque path: it is encoded only for controls and
    // non-ASCII bytes and is never split into segments.
    opaque_path = url_encoded(rest, UrlSet::c0);
  }

  if (authority) {
    std::string_view host_port = *authority;
    // The last '@' divides the credentials from the host, so any earlier '@' lands in the userinfo
    // and is encoded as %40. The password starts after the first ':'.
    if (auto at = authority->rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority->substr(0, at);
      host_port = authority->substr(at + 1);
      if (host_port.empty()) return std::nullopt;
      const auto sep = info.find(':');
      username = url_encoded(info.substr(0, sep), UrlSet::userinfo);
      if (sep != std::string_view::npos) password = url_encoded(info.substr(sep + 1), UrlSet::userinfo);
    }
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    // A ':' inside brackets belongs to an IPv6 address, so the port colon is the first one outside
    // them.
    for (std::size_t k = 0; k < host_port.size(); ++k) {
      if (host_port[k] == '[') in_brackets = true;
      if (host_port[k] == ']') in_brackets = false;
      if (host_port[k] == ':' && !in_brackets) {
        port_colon = k;
        break;
      }
    }
    const std::string_view host_text = host_port.substr(0, port_colon);
    // An empty host is allowed only for a non-special scheme without a port, and it is then
    // written as empty.
    if (host_text.empty() && (special || port_colon != std::string_view::npos)) return std::nullopt;
    host = host_text.empty() ? std::optional<std::string>("") : url_host(host_text, special);
    if (!host) return std::nullopt;
    if (out.scheme == "file" && *host == "localhost") host = "";
    if (port_colon != std::string_view::npos) {
      std::uint32_t value = 0;
      const std::string_view digits = host_port.substr(port_colon + 1);
      for (char c : digits) {
        if (!url_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (!digits.empty() && value != url_default_port(out.scheme)) port = std::to_string(value);
    }
  }

  std::vector<std::string> path;
  if (!opaque_path) {
    std::string_view p = path_text_part;
    // An empty path of a special scheme becomes one empty segment, which is written as a single
    // '/'.
    if (p.empty()) {
      if (special) path.emplace_back();
    } else {
      if (is_slash(p.front())) p.remove_prefix(1);
      std::size_t start = 0;
      for (;;) {
        std::size_t k = start;
        while (k < p.size() && !is_slash(p[k])) ++k;
        const bool last = k == p.size();
        std::string segment = url_encoded(p.substr(start, k - start), UrlSet::path);
        // '..' removes the previous segment and '.' is dropped. As the last segment, either one
        // leaves an empty segment, so the result ends in '/'. For example, /a/./b/../c gives [a,
        // c], and /a/b/.. gives [a, ""], written /a/.
        if (url_double_dot(segment)) {
          if (!path.empty()) path.pop_back();
          if (last) path.emplace_back();
        } else if (url_single_dot(segment)) {
          if (last) path.emplace_back();
        } else {
          path.push_back(std::move(segment));
        }
        if (last) break;
        start = k + 1;
      }
    }
  }

  out.text = out.scheme + ":";
  if (host) {
    out.text += "//";
    // Credentials are written only when one of them is non-empty, so a bare '@' before the host
    // disappears.
    if (!username.empty() || !password.empty()) {
      out.text += username;
      if (!password.empty()) out.text += ":" + password;
      out.text += "@";
    }
    out.text += *host;
    if (!port.empty()) out.text += ":" + port;
  }
  if (opaque_path) {
    out.text += *opaque_path;
  } else {
    // Without a host, a path starting with an empty segment would put "//" right after the scheme
    // and would read back as an authority; "/." prevents that. For example, foo:/.//p keeps the
    // form foo:/.//p.
    if (!host && path.size() > 1 && path[0].empty()) out.text += "/.";
    for (const auto& segment : path) out.text += "/" + segment;
  }
  if (query) out.text += "?" + *query;
  if (fragment) out.text += "#" + *fragment;
  return out;
}

}  // namespace zentrova::shell
