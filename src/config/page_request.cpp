/*
 * Maps a request path to a response from an asset provider. It strips the query, the fragment and
 * one trailing slash, percent-decodes to UTF-8, normalises the result into a table key and tries
 * up to four keys, the last being "/index.html". The media type comes from the key that matched.
 * An HTML match gets the policy extended with the provider's hashes for that key, and a path that
 * finds nothing gets a plain-text 404.
 */
#include "config/page_request.h"

#include <array>
#include <cstdint>

#include "core/ascii.h"

namespace zentrova::config {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound only the first continuation byte; they exclude overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      // A sequence cut off by the end of the input stops here and counts as an invalid subpart.
      if (i + j >= in.size()) break;
      const auto b = static_cast<unsigned char>(in[i + j]);
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == need + 1) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      // Example: E2 82 41 replaces E2 82 with one mark and resumes at 41, while E0 80 replaces
      // only E0, because 80 is below lo.
      out += kReplacement;
      i += j;  // the maximal subpart that was valid so far
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_html(std::string_view path) { return ends_with(path, ".html") || ends_with(path, ".htm"); }

PageResponse not_found() {
  PageResponse r;
  r.status = 404;
  r.mime_type = "text/plain";
  r.headers.emplace_back("Content-Type", r.mime_type);
  r.body = "not found";
  return r;
}

}  // namespace

const std::string* PageResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return &v;
  return nullptr;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the %, so "%4" or "%zz" stays as typed. Bytes are
    // collected first, so multi-byte escapes such as %C3%A9 form one character.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return utf8_lossy(bytes);
}

std::string normalize_table_key(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The <= lets the loop see the segment after a trailing slash and makes an empty path yield "/".
  // Example: "a/./b/../c" becomes "/a/c", and "../x" becomes "/x".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string key;
  for (const auto& s : segments) {
    key.push_back('/');
    key.append(s);
  }
  return key.empty() ? "/" : key;
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html"},         {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},           {".json", "application/json"},
      {".wasm", "application/wasm"},  {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".webp", "image/webp"},        {".svg", "image/svg+xml"},
      {".gif", "image/gif"},          {".ico", "image/x-icon"},       {".woff", "font/woff"},
      {".woff2", "font/woff2"},       {".ttf", "font/ttf"},           {".mp4", "video/mp4"},
      {".webm", "video/webm"},        {".md", "text/markdown"},       {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, as in "/v1.2/file".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext;
  for (char c : path.substr(dot)) ext.push_back(ascii_lower(c));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

PageResponse serve_page(const AppContext& context, std::string_view path) {
  static const AssetMap kEmpty{};
  // Without a provider, every path is looked up in an empty table, so every request gets 404.
  if (!context.assets) return serve_page(EmbeddedAssets(kEmpty), context.config.csp, path);
  return serve_page(*context.assets, context.config.csp, path);
}

PageResponse serve_page(const AssetProvider& assets, const std::optional<ContentSecurityPolicy>& policy,
                        std::string_view path) {
  // The path of the URI only: a query or fragment does not name a file.
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // 1. one trailing "/" goes
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // 2. percent-escapes, read as UTF-8
  std::string decoded = percent_decode_lossy(path);
  // 3. one leading "/" goes; empty means the page
  std::string_view rel = decoded;
  // Decoding comes before normalisation, so escaped slashes and dots such as "%2e%2e" are handled
  // by normalize_table_key and cannot climb above the root.
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const std::string name = rel.empty() ? std::string("index.html") : std::string(rel);
  // 4. and 5. the key, then the fallbacks
  const std::string candidates[] = {name, name + ".html", name + "/index.html", "index.html"};
  std::optional<std::string> body;
  std::string key;
  for (const auto& c : candidates) {
    key = normalize_table_key(c);
    body = assets.asset_provider_get(key);
    if (body) break;
  }
  // 6. not even the page
  if (!body) return not_found();

  PageResponse r;
  // key still holds the candidate that matched, so a fallback to the page is served as text/html.
  r.mime_type = mime_type_for(key);
  r.headers.emplace_back("Content-Type", r.mime_type);
  // 7. HTML pages carry the policy with the page's hashes
  if (is_html(key) && policy) {
    // Hashes are requested for the matched key, so a router address served by the page gets the
    // page's hashes.
    const std::vector<HashRecord> hashes = assets.asset_provider_csp_hashes(key);
    r.headers.emplace_back("Content-Security-Policy", policy->with_hashes(hashes).text());
  }
  r.body = std::move(*body);
  return r;
}

}  // namespace zentrova::config
