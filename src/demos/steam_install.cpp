/*
 * Finds the Steam launcher and the game's executable, tells which Steam account signed in last,
 * and checks whether the game is running. find_steam_and_cs2 gets the Steam folder, its launcher
 * and the game's content folders from gsi, then passes them to cs2_exe_path, which looks for the
 * executable in each content folder's parent. read_steam_accounts rejects file text that is not
 * valid UTF-8 and passes the rest to most_recent_account. That function walks the flat token list
 * from tokens_of and tracks brace depth.
 */
#include "demos/steam_install.h"

#include <string>

#include "core/ascii.h"
#include "core/fs.h"
#include "gsi/steam.h"
#include "platform/processes.h"

namespace zentrova::demos {

namespace fs = std::filesystem;

namespace {

// An unsigned 64-bit decimal number: an optional '+', then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // One leading '+' is dropped. A lone "+" is then empty and rejected, and so is "++1", because
  // its second '+' is not a digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying. For v = 1844674407370955161 and d = 6, the bound (UINT64_MAX -
    // 6) / 10 is 1844674407370955160, so the value is refused. With d = 5 the bound is one higher
    // and v becomes exactly UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A lead byte other than C2–F4 is refused, and so is a stray continuation byte. For E0, ED, F0
    // and F4, lo/hi narrow the second byte's range; this rules out overlong forms, UTF-16
    // surrogates and code points above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return false;
    // A sequence cut off by the end of the text counts as invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// Quoted texts and braces; everything else is skipped.
std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{' || c == '}') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      std::string token;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') {
          // A backslash keeps the next character as it is, so \" does not end the token. A
          // backslash at the very end pushes nothing, and i moves past the end.
          if (i + 1 < text.size()) token.push_back(text[i + 1]);
          i += 2;
        } else {
          token.push_back(text[i++]);
        }
      }
      // An unclosed quote still yields its token, holding everything up to the end of the text.
      ++i;  // the closing quote, when there is one
      out.push_back(std::move(token));
    } else {
      ++i;
    }
  }
  return out;
}

bool is_brace(const std::string& t) { return t == "{" || t == "}"; }

}  // namespace

std::optional<Cs2Install> cs2_exe_path(const std::vector<fs::path>& content_dirs, const fs::path& steam_exe) {
  for (const auto& content : content_dirs) {
    const fs::path game = content.parent_path();
    // The parent of a root path is the root itself, and a single relative component has an empty
    // parent. Both are skipped.
    if (game.empty() || game == content) continue;
    // The Windows name is tried before the Linux one within each content folder, and the first hit
    // over all folders wins.
    for (const fs::path& exe : {game / "bin" / "win64" / "cs2.exe", game / "bin" / "linuxsteamrt64" / "cs2"}) {
      // A program to start: a regular file (links followed), not merely something that is no folder.
      if (names_regular_file(exe)) return Cs2Install{steam_exe, content, exe};
    }
  }
  return std::nullopt;
}

DemoResult<Cs2Install> find_steam_and_cs2() {
  const auto steam = gsi::find_steam_install();
  if (!steam) return DemoError::steam_missing;
  const auto steam_exe = gsi::steam_launcher(*steam);
  if (!steam_exe) return DemoError::steam_missing;
  // Each folder returned is the game's folder with game/csgo appended. cs2_exe_path takes its
  // parent, the game folder, to find bin/.
  auto found = cs2_exe_path(gsi::find_steam_game_dir("Counter-Strike Global Offensive", {"game", "csgo"}), *steam_exe);
  if (!found) return DemoError::cs2_missing;
  return std::move(*found);
}

std::optional<std::uint64_t> most_recent_account(std::string_view text) {
  const std::vector<std::string> tokens = tokens_of(text);
  long depth = 0;
  std::optional<std::string> pending;
  std::optional<std::uint64_t> current, first;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& t = tokens[i];
    if (t == "}") {
      pending.reset();
      --depth;
      ++i;
    } else if (t == "{") {
      ++depth;
      if (depth == 2) {
        // Depth 2 is one level inside the root block, where each account is a block keyed by its
        // ID. For "users" { "123" { ... } }, current becomes 123. A key that is not a number
        // leaves current empty.
        current = pending ? parse_u64(*pending) : std::nullopt;
        // first is set by the first block with a numeric key, because a non-numeric key leaves it
        // empty for a later block to fill.
        if (!first) first = current;
      }
      pending.reset();
      ++i;
    } else if (i + 1 < tokens.size() && !is_brace(tokens[i + 1])) {
      // The key is compared without regard to case, but the value must be exactly "1". Inside a
      // block whose key is not a number, this returns nothing.
      if (depth == 2 && ascii_iequal(t, "mostrecent") && tokens[i + 1] == "1") return current;
      i += 2;
    } else {
      pending = t;
      ++i;
    }
  }
  // Reached when no block is marked most recent, including on empty or truncated text.
  return first;
}

std::optional<std::uint64_t> read_steam_accounts() {
  const auto steam = gsi::steam_install_path();
  if (!steam) return std::nullopt;
  auto text = read_file(*steam / "config" / "loginusers.vdf");
  // An unreadable file and invalid UTF-8 both give no account.
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return most_recent_account(*text);
}

bool cs2_running() {
  for (const auto& p : platform::list_processes()) {
    if (ascii_iequal(p.name, "cs2.exe") || ascii_iequal(p.name, "cs2")) return true;
  }
  return false;
}

}  // namespace zentrova::demos
