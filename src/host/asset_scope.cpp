#include "host/asset_scope.h"

namespace zentrova::host {

namespace {

std::string canonical_text(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : c.string();
}

// Escapes glob characters in a literal path.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '\\' || c == '?') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool AssetScope::glob_match(std::string_view pat, std::string_view text) {
  // Iterative matcher with backtracking for '*' (one component) and '**' (any depth).
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  bool star_deep = false;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_deep = p + 1 < pat.size() && pat[p + 1] == '*';
      p += star_deep ? 2 : 1;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pat.size() && pat[p] == '\\' && p + 1 < pat.size()) {
      if (pat[p + 1] == text[t]) {
        p += 2;
        ++t;
        continue;
      }
    } else if (p < pat.size() && (pat[p] == '?' ? text[t] != '/' : pat[p] == text[t])) {
      ++p;
      ++t;
      continue;
    }
    if (star_p != std::string_view::npos && (star_deep || text[star_t] != '/')) {
      p = star_p;
      t = ++star_t;
      continue;
    }
    return false;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

void AssetScope::allow_pattern(const std::string& pattern) {
  std::lock_guard lock(mu_);
  patterns_.push_back(pattern);
}

void AssetScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  allow_pattern(escape(canonical_text(dir)) + (recursive ? "/**" : "/*"));
}

void AssetScope::allow_file(const std::filesystem::path& file) { allow_pattern(escape(canonical_text(file))); }

bool AssetScope::is_allowed(const std::filesystem::path& path) const {
  std::error_code ec;
  auto canon = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const std::string text = canon.string();
  std::lock_guard lock(mu_);
  for (const auto& pat : patterns_) {
    if (glob_match(pat, text)) return true;
  }
  return false;
}

}  // namespace zentrova::host
