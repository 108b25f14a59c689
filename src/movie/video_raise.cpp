/*
 * Raises the game's video settings text line by line. raise_video_text splits the text at its own
 * line separator and passes each line to raise_video_settings, which reads a quoted key and value,
 * rewrites the value of a listed key that falls short of its rule, and marks each listed key it
 * meets in a `seen` array shared across all lines. missing_setting_lines then turns the unmarked
 * keys into new lines, which are inserted before the last line that trims to "}", and the lines
 * are joined again with the same separator. write_raised_video_config applies this in place
 * through the folder descriptor that open_cs2_cfg_dir gives.
 */
#include "movie/video_raise.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"
#include "movie/video_settings.h"

namespace zentrova::movie {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A value that does not parse (empty, signed with '-', non-digits, above 32 bits) is unsatisfied
// and so gets replaced; e.g. at_least 2 with "1" fails, exactly 0 with "3" fails, at_least 8 with
// "16" passes.
bool satisfied(const RaisedSetting& setting, std::string_view value) {
  auto n = parse_setting_u32(value);
  if (!n) return false;
  return setting.rule == RaiseRule::at_least ? *n >= setting.target : *n == setting.target;
}

}  // namespace

// There are no escapes: the key ends at the next quote. Anything after the value's closing quote
// is ignored, so `  "a"  "5" // x` gives key a and value 5; a line holding only one quoted word
// gives nothing.
std::optional<SettingLine> parse_setting_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  const std::size_t key_start = ++i;
  const std::size_t key_end = line.find('"', key_start);
  if (key_end == std::string_view::npos) return std::nullopt;
  i = key_end + 1;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  const std::size_t value_start = ++i;
  const std::size_t value_end = line.find('"', value_start);
  if (value_end == std::string_view::npos) return std::nullopt;
  return SettingLine{line.substr(key_start, key_end - key_start), line.substr(value_start, value_end - value_start)};
}

// Digits add up in 64 bits and the bound is checked after every digit, so "4294967296" is refused
// before it could wrap; "+7" gives 7, while "+" and "" give nothing.
std::optional<std::uint32_t> parse_setting_u32(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Lines that do not parse come back unchanged. The loop returns at the first matching key, and a
// key repeated on several lines is checked on each of them.
std::string raise_video_settings(std::string_view line, std::array<bool, kRaisedSettings.size()>& seen) {
  auto parsed = parse_setting_line(line);
  if (!parsed) return std::string(line);
  for (std::size_t k = 0; k < kRaisedSettings.size(); ++k) {
    const RaisedSetting& setting = kRaisedSettings[k];
    if (parsed->key != setting.key) continue;
    // Marked before the value is checked, so a setting that is present, even one already good
    // enough, is never appended again.
    seen[k] = true;
    if (satisfied(setting, parsed->value)) return std::string(line);
    const std::string old_quoted = "\"" + std::string(parsed->value) + "\"";
    const std::string new_quoted = "\"" + std::to_string(setting.target) + "\"";
    std::string out(line);
    // The first occurrence in the line: for a key whose text equals its value that is the
    // key, as the rule says; the game never writes such a line.
    if (auto at = out.find(old_quoted); at != std::string::npos) out.replace(at, old_quoted.size(), new_quoted);
    return out;
  }
  return std::string(line);
}

std::vector<std::string> missing_setting_lines(const std::array<bool, kRaisedSettings.size()>& seen) {
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < kRaisedSettings.size(); ++k) {
    if (seen[k]) continue;
    lines.push_back("\t\"" + std::string(kRaisedSettings[k].key) + "\"\t\t\"" + std::to_string(kRaisedSettings[k].target) +
                    "\"");
  }
  return lines;
}

std::string raise_video_text(std::string_view text) {
  // CRLF is chosen when it appears anywhere; a mixed file is then split only at CRLF, and its lone
  // LFs stay inside lines untouched.
  const std::string_view sep = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    // The piece after the last separator is kept even when empty, so a final line break survives
    // the join: "a\n" splits into "a" and "" and joins back to "a\n".
    if (at == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  std::array<bool, kRaisedSettings.size()> seen{};
  for (auto& line : lines) line = raise_video_settings(line, seen);
  const std::vector<std::string> missing = missing_setting_lines(seen);
  if (!missing.empty()) {
    // Scans from the end, so the missing lines land before the last closing brace; inserting at i
    // pushes that brace down below them.
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (trim(lines[i]) == "}") {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), missing.begin(), missing.end());
        break;
      }
    }
  }
  std::string out;
  out.reserve(text.size() + 128);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(lines[i]);
  }
  return out;
}

Status write_raised_video_config(const std::filesystem::path& cfg_dir) {
  const std::string name = "cs2_video.txt";
  // Through the folder opened as the snapshot opens it: the file it saved is the one raised.
  Cs2CfgFolder folder = open_cs2_cfg_dir(cfg_dir);
  // A missing folder or a missing file means nothing to raise, which counts as success.
  if (folder.state == Cs2CfgFolder::State::missing) return {};
  if (folder.state != Cs2CfgFolder::State::opened) return error(folder.error);
  struct stat st{};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return error(path_text(cfg_dir / name) + ": " + errno_text(errno));
  }
  // A link or anything else that is not a regular file is no configuration file: the backup
  // leaves it out, so it is not changed either.
  if (!S_ISREG(st.st_mode)) return {};
  auto text = read_cfg_file_at(folder.fd.get(), name);
  if (!text) return error(path_text(cfg_dir) + "/" + text.error());
  // The file disappeared between the stat and the open: nothing to raise.
  if (!*text) return {};
  // The text counts as UTF-8 only when path_text gives back the same bytes.
  if (path_text(std::filesystem::path(**text)) != **text) return {};  // not UTF-8: left as it is
  const std::string raised = raise_video_text(**text);
  // Unchanged text is not written, so the file is left untouched.
  if (raised == **text) return {};
  if (auto written = write_cfg_file_at(folder.fd.get(), name, raised); !written) {
    return error(path_text(cfg_dir) + "/" + written.error());
  }
  return {};
}

}  // namespace zentrova::movie
