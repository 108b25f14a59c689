/*
 * Decides, per source, whether the page plays the original, a ready proxy or one still to be made.
 * `proxy_prepare_command` first answers from the recorded status under `Proxies.mu`, then runs
 * `prepare_proxy` on the blocking pool. That step looks for an existing proxy file, reads the
 * source's size and probes the source by running ffmpeg with only an input. It then parses the
 * listing ffmpeg writes to stderr: the first "Duration:" line and the first video stream line.
 */
#include "studio/proxy_prepare.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "core/fs.h"
#include "media/ffmpeg_input.h"
#include "media/ffmpeg_runner.h"
#include "studio/media_access.h"
#include "studio/proxy_worker.h"

namespace zentrova::studio {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A finite decimal number (fractions allowed, one leading '+').
std::optional<double> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// An unsigned from_chars refuses a '-', and a value too big for 32 bits is out of range, so both
// give nothing.
std::optional<std::uint32_t> unsigned32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// The caller passes a line whose trimmed form starts with the key; text after the first comma is
// dropped, e.g. "Duration: 00:01:02.50, start: 0.000000" gives 0*3600 + 1*60 + 2.5 = 62.5, while
// "N/A" is one piece and gives nothing.
std::optional<double> parse_duration(std::string_view line) {
  constexpr std::string_view key = "Duration: ";
  std::string_view rest = trim(line).substr(key.size());
  rest = trim(rest.substr(0, rest.find(',')));
  auto pieces = split(rest, ":");
  if (pieces.size() < 3) return std::nullopt;
  auto h = decimal(pieces[0]), m = decimal(pieces[1]), sec = decimal(pieces[2]);
  if (!h || !m || !sec) return std::nullopt;
  return *h * 3600.0 + *m * 60.0 + *sec;
}

}  // namespace

std::optional<SourceProbe> parse_proxy_probe(std::string_view listing) {
  auto lines = split(listing, "\n");
  SourceProbe probe;
  for (auto line : lines) {
    // Only the first Duration line counts, even when it cannot be parsed.
    if (trim(line).substr(0, 10) == "Duration: ") {
      probe.duration = parse_duration(line);
      break;
    }
  }
  const std::string_view* video = nullptr;
  for (const auto& line : lines) {
    if (line.find("Stream #") != std::string_view::npos && line.find("Video:") != std::string_view::npos) {
      video = &line;
      break;
    }
  }
  if (!video) return std::nullopt;
  bool have_size = false;
  // Each piece is judged by its first word; the first WxH word with two unsigned numbers sets the
  // size, e.g. "1920x1080 [SAR 1:1 DAR 16:9]" gives 1920 by 1080, and later ones are ignored.
  for (auto raw : split(*video, ", ")) {
    std::string_view piece = trim(raw);
    std::string_view word = piece.substr(0, std::min(piece.size(), piece.find_first_of(" \t\r\n\f\v")));
    if (auto x = word.find('x'); x != std::string_view::npos) {
      auto w = unsigned32(word.substr(0, x));
      auto h = unsigned32(word.substr(x + 1));
      if (w && h && !have_size) {
        probe.width = *w;
        probe.height = *h;
        have_size = true;
      }
    }
    // A parseable "fps" piece always sets the rate, even over an earlier "tbr"; "tbr" is used only
    // while no rate is known.
    if (ends_with(piece, " fps")) {
      if (auto v = decimal(trim(piece.substr(0, piece.size() - 4)))) probe.fps = v;
    } else if (!probe.fps && ends_with(piece, " tbr")) {
      if (auto v = decimal(trim(piece.substr(0, piece.size() - 4)))) probe.fps = v;
    }
  }
  // A size of 0, as in "0x0", or no size at all gives nothing, which keeps width and height
  // non-zero.
  if (probe.width == 0 || probe.height == 0) return std::nullopt;
  return probe;
}

std::optional<SourceProbe> probe_proxy_source(const fs::path& source, std::chrono::milliseconds timeout) {
  media::FfmpegCommand cmd;
  cmd.program = platform::ffmpeg_path();
  cmd.args = {"-hide_banner", "-nostdin"};
  auto input = media::file_input(path_text(source), media::kStudioDemuxers);
  cmd.args.insert(cmd.args.end(), input.begin(), input.end());
  cmd.stderr_pipe = true;
  auto run = media::run_ffmpeg(cmd, timeout);
  if (!run) return std::nullopt;
  return parse_proxy_probe(run->error_output);
}

// E.g. 2560x1440 (short side 1440 > 1080) needs a proxy; 1920x1080 at 29.97 fps does not unless
// large, at 59.94 fps it does; an unknown rate never counts.
bool proxy_needed(const SourceProbe& probe, bool large) {
  return large || std::min(probe.width, probe.height) > kLargeShortSide || (probe.fps && *probe.fps > kHighFrameRate);
}

Result<ProxyStatus> prepare_proxy(const host::App& app, Proxies& proxies, const fs::path& source,
                                  const std::string& path) {
  auto proxy = proxy_path(source);
  if (!proxy) return std::move(proxy).take_error();
  std::error_code ec;
  if (fs::is_regular_file(*proxy, ec)) {
    // Touched so the oldest-first sweep treats the proxy as recently used.
    touch_file(*proxy);
    return ProxyStatus{path, ProxyState::ready, 1.0, path_text(*proxy)};
  }
  struct stat st {};
  // A failed stat counts as not large, not as an error.
  const bool large = ::stat(source.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLargeSourceBytes;
  auto probe = probe_proxy_source(source, proxies.tuning().probe_timeout);
  // A source that cannot be probed is played as the original.
  if (!probe || !proxy_needed(*probe, large)) return ProxyStatus{path, ProxyState::original, 0.0, std::nullopt};
  enqueue_proxy(app, proxies, ProxyJob{*probe, path, source, *proxy});
  // Still "queued" when enqueue_proxy dropped this job because one for the same path text waits or
  // runs.
  return ProxyStatus{path, ProxyState::queued, 0.0, std::nullopt};
}

Result<ProxyStatus> proxy_prepare_command(const host::App& app, Proxies& proxies, const std::string& path) {
  auto source = checked_studio_path(path);
  if (!source) return std::move(source).take_error();
  {
    std::lock_guard lock(proxies.mu);
    // "original", "failed", "cancelled" and a ready status whose file is gone fall through and are
    // prepared again.
    if (auto s = find_proxy_status(proxies, path)) {
      std::error_code ec;
      const bool busy = s->state == ProxyState::queued || s->state == ProxyState::paused ||
                        s->state == ProxyState::preparing;
      const bool ready = s->state == ProxyState::ready && s->proxy_path && fs::is_regular_file(*s->proxy_path, ec);
      if (busy || ready) return *s;
    }
  }
  // Always replaced by the blocking call's result; an exception thrown there becomes an error text
  // instead.
  Result<ProxyStatus> status = error("");
  try {
    status = app.tasks().blocking([&] { return prepare_proxy(app, proxies, *source, path); });
  } catch (const std::exception& e) {
    return error(e.what());
  }
  if (!status) return status;
  // A queued job was announced by the queue itself.
  if (status->state != ProxyState::queued) emit_proxy_status(app, proxies, *status);
  return status;
}

}  // namespace zentrova::studio
