/*
 * Runs ffmpeg on a file with only input arguments and reads the stream summary it writes to its
 * error output. parse_media_summary walks that text line by line. The duration comes from the
 * first line with a well-formed "Duration:" field, and the frame size from the first "Video:" line
 * holding a WxH word. Later lines never replace a value already found.
 */
#include "library/media_probe.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "media/ffmpeg_input.h"
#include "platform/child_process.h"

namespace zentrova::library {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts only the whole trimmed text as a number: "02.50" gives 2.5, while "", "2.5s" or anything
// strtod stops inside gives nothing.
std::optional<double> parse_number(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtod also takes hex, "inf" and "nan"; the duration is plain decimal.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  return v;
}

// Example: " Duration: 00:01:02.50, start: 0.000000" is cut at the first comma to "00:01:02.50"
// and split at colons into 00, 01 and 02.50, giving 1*60 + 0*3600 + 2.50 = 62.5. "Duration: N/A"
// has one part, so it stays absent.
std::optional<double> duration_of(std::string_view line) {
  auto at = line.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 9);
  rest = trim(rest.substr(0, rest.find(',')));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto colon = rest.find(':', start);
    parts.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto h = parse_number(parts[0]), m = parse_number(parts[1]), s = parse_number(parts[2]);
  if (!h || !m || !s) return std::nullopt;
  double d = *m * 60.0 + *h * 3600.0 + *s;
  // An exponent large enough to overflow to infinity, or a negative total, is refused.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// Digits only, checked before from_chars so a sign or space is refused; reading into 64 bits makes
// "4294967296" too large instead of wrapping.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Takes the first word of each comma-separated field after "Video:". Example: "Video: h264 (High),
// yuv420p, 1920x1080 [SAR 1:1 DAR 16:9]" yields 1920 and 1080 from the third field. A zero side
// skips the field, so width and height are always set together.
bool size_of(std::string_view line, MediaInfo& info) {
  auto at = line.find("Video:");
  if (at == std::string_view::npos) return false;
  std::string_view rest = line.substr(at + 6);
  while (true) {
    auto comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    std::size_t b = 0;
    while (b < field.size() && std::isspace(static_cast<unsigned char>(field[b]))) ++b;
    std::size_t e = b;
    while (e < field.size() && !std::isspace(static_cast<unsigned char>(field[e]))) ++e;
    std::string_view word = field.substr(b, e - b);
    auto x = word.find('x');
    if (x != std::string_view::npos && x > 0) {
      auto w = parse_u32(word.substr(0, x)), h = parse_u32(word.substr(x + 1));
      if (w && h && *w != 0 && *h != 0) {
        info.width = *w;
        info.height = *h;
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

MediaInfo parse_media_summary(std::string_view text) {
  MediaInfo info;
  std::size_t start = 0;
  // The <= still reads an empty text, or the text after the last newline, as one line.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!info.duration_seconds) info.duration_seconds = duration_of(line);
    if (!info.width) size_of(line, info);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return info;
}

MediaInfo probe_media(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  // file_input limits ffmpeg to the plain file and the MP4 demuxers; no output is named.
  std::vector<std::string> argv = {platform::ffmpeg_path(), "-hide_banner"};
  for (auto& a : media::file_input(file.string(), media::kClipDemuxers)) argv.push_back(std::move(a));
  auto run = platform::run_child(argv, timeout);
  if (!run) return {};
  return parse_media_summary(run->error_output);
}

}  // namespace zentrova::library
