#include "host/asset_scope.h"

#include <cstdint>

namespace zentrova::host {

namespace {

std::string canonical_text(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  // weakly_canonical allows the tail of the path not to exist yet; on error the lexical form is
  // used so a pattern is still stored.
  return ec ? p.lexically_normal().string() : c.string();
}

enum class Tok : std::uint8_t { literal, one, star, deep };

struct Token {
  Tok kind;
  char c = 0;
  bool slash_optional = false;  // "/**/": the slash after "**" may be skipped
};

std::vector<Token> tokenize(std::string_view pat) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const char c = pat[i];
    if (c == '\\' && i + 1 < pat.size()) {
      // A lone trailing backslash falls through to the last branch and becomes a literal
      // backslash.
      out.push_back({Tok::literal, pat[++i]});
    } else if (c == '*' && i + 1 < pat.size() && pat[i + 1] == '*') {
      ++i;
      while (i + 1 < pat.size() && pat[i + 1] == '*') ++i;  // "***" is "**"
      const bool after_slash = !out.empty() && out.back().kind == Tok::literal && out.back().c == '/';
      const bool before_slash = i + 1 < pat.size() && pat[i + 1] == '/';
      out.push_back({Tok::deep, 0, after_slash && before_slash});
    } else if (c == '*') {
      out.push_back({Tok::star});
    } else if (c == '?') {
      out.push_back({Tok::one});
    } else {
      out.push_back({Tok::literal, c});
    }
  }
  return out;
}

// Where the first wildcard of a pattern is (its size when it has none).
std::size_t literal_prefix_end(std::string_view pat) {
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      ++i;
      continue;
    }
    if (pat[i] == '*' || pat[i] == '?') return i;
  }
  return pat.size();
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// Makes the literal folder part of an absolute pattern canonical.
std::string canonical_pattern(const std::string& pattern) {
  // Relative patterns are kept as given.
  if (pattern.empty() || pattern[0] != '/') return pattern;
  const std::size_t wild = literal_prefix_end(pattern);
  // A pattern with no wildcard names a single path, so it is made canonical as a whole and escaped
  // again.
  if (wild == pattern.size()) return AssetScope::escape_literal(canonical_text(unescape(pattern)));
  const std::size_t slash = pattern.rfind('/', wild);
  if (slash == 0 || slash == std::string::npos) return pattern;
  std::string folder = canonical_text(unescape(std::string_view(pattern).substr(0, slash)));
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return AssetScope::escape_literal(folder) + pattern.substr(slash);
}

}  // namespace

std::string AssetScope::escape_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    // These are the characters that tokenize treats specially.
    if (c == '*' || c == '\\' || c == '?') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

bool match_tokens(const std::vector<Token>& toks, std::string_view text) {
  const std::size_t np = toks.size(), nt = text.size();
  // reach[p][t]: pattern tokens from p can match text from t. Filled from the end.
  std::vector<std::uint8_t> reach((np + 1) * (nt + 1), 0);
  auto at = [&](std::size_t p, std::size_t t) -> std::uint8_t& { return reach[p * (nt + 1) + t]; };
  // Only the empty pattern tail matches the empty text tail; every other cell of row np stays 0.
  at(np, nt) = 1;
  for (std::size_t p = np; p-- > 0;) {
    const Token& tk = toks[p];
    bool deep_next = false;  // for "**": the tokens from p match text from t + 1, "**" having begun
    for (std::size_t t = nt + 1; t-- > 0;) {
      bool ok = false;
      switch (tk.kind) {
        case Tok::literal:
          ok = t < nt && text[t] == tk.c && at(p + 1, t + 1);
          break;
        case Tok::one:
          ok = t < nt && text[t] != '/' && at(p + 1, t + 1);
          break;
        case Tok::star:
          // A star either ends here or takes text[t], never a slash, and stays on the same token.
          ok = at(p + 1, t) || (t < nt && text[t] != '/' && at(p, t + 1));
          break;
        case Tok::deep: {
          // "**" takes any run of characters; in "/**/" it may instead take nothing and the
          // slash after it, so that "/a/**/b" matches "/a/b" but not "/a/xb".
          const bool deep = at(p + 1, t) || (t < nt && deep_next);
          deep_next = deep;
          ok = deep || (tk.slash_optional && at(p + 2, t));
          break;
        }
      }
      at(p, t) = ok ? 1 : 0;
    }
  }
  return at(0, 0) != 0;
}

}  // namespace

bool AssetScope::glob_match(std::string_view pat, std::string_view text) {
  const std::vector<Token> toks = tokenize(pat);
  if (match_tokens(toks, text)) return true;
  // A trailing "/**" also matches the folder itself.
  const std::size_t np = toks.size();
  if (np >= 2 && toks[np - 1].kind == Tok::deep && toks[np - 2].kind == Tok::literal && toks[np - 2].c == '/' &&
      (text.empty() || text.back() != '/')) {
    return match_tokens(toks, std::string(text) + "/");
  }
  return false;
}

void AssetScope::allow_pattern(const std::string& pattern) {
  std::string canon = canonical_pattern(pattern);
  std::lock_guard lock(mu_);
  patterns_.push_back(std::move(canon));
}

void AssetScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  std::string base = canonical_text(dir);
  while (!base.empty() && base.back() == '/') base.pop_back();
  allow_pattern(escape_literal(base) + (recursive ? "/**" : "/*"));
}

void AssetScope::allow_file(const std::filesystem::path& file) { allow_pattern(escape_literal(canonical_text(file))); }

bool AssetScope::is_allowed(const std::filesystem::path& path) const {
  std::error_code ec;
  auto canon = std::filesystem::canonical(path, ec);
  // A path that cannot be made canonical, such as a missing one, is never allowed.
  if (ec) return false;
  const std::string text = canon.string();
  std::lock_guard lock(mu_);
  for (const auto& pat : patterns_) {
    if (glob_match(pat, text)) return true;
  }
  return false;
}

std::vector<std::string> AssetScope::patterns() const {
  std::lock_guard lock(mu_);
  return patterns_;
}

}  // namespace zentrova::host
