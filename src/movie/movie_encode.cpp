#include "movie/movie_encode.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "recorder/capture.h"

namespace zentrova::movie {
namespace {

std::string fixed_text(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

std::string movie_filter_graph(const std::vector<double>& parts, const std::string& filter, const std::string& watermark) {
  std::string g;
  const std::size_t n = parts.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string I = std::to_string(i);
    const std::string d = fixed_text(parts[i], 4);
    g += "[" + std::to_string(2 * i) + ":v]trim=end=" + d + ",setpts=PTS-STARTPTS[v" + I + "];[" + std::to_string(2 * i + 1) +
         ":a]atrim=end=" + d + ",asetpts=PTS-STARTPTS,afade=t=in:d=0.02,afade=t=out:st=" +
         fixed_text(std::max(parts[i] - 0.02, 0.0), 4) + ":d=0.02[a" + I + "];";
  }
  for (std::size_t i = 0; i < n; ++i) g += "[v" + std::to_string(i) + "][a" + std::to_string(i) + "]";
  g += "concat=n=" + std::to_string(n) + ":v=1:a=1[cut][a];";
  g += "[cut]" + (filter.empty() ? std::string("null") : filter) + watermark + "[v]";
  return g;
}

FilmResult<MovieEncode> movie_arguments(const std::filesystem::path& takes_folder, const std::vector<double>& parts,
                                        const EncodeFormat& format, const std::optional<MovieWatermark>& watermark,
                                        const std::filesystem::path& output) {
  const auto takes = find_takes(takes_folder);
  if (takes.size() != parts.size()) {
    log_line("demo movie", std::to_string(takes.size()) + " takes for " + std::to_string(parts.size()) + " parts");
    return FilmError::record_failed;
  }
  MovieEncode e;
  e.args = {"-hide_banner", "-loglevel", "error", "-y"};
  for (std::size_t i = 0; i < takes.size(); ++i) {
    e.args.insert(e.args.end(), {"-i", takes[i].video.string()});
    if (takes[i].audio && take_has_sound(*takes[i].audio)) {
      e.args.insert(e.args.end(), {"-i", takes[i].audio->string()});
      e.sound = true;
    } else {
      e.args.insert(e.args.end(), {"-f", "lavfi", "-t", fixed_text(parts[i], 3), "-i", "anullsrc=r=48000:cl=stereo"});
    }
  }
  std::string wm;
  if (watermark) {
    e.args.insert(e.args.end(), {"-i", watermark->image.string()});
    wm = recorder::watermark_overlay_filter(2 * takes.size(), format.width, format.height, watermark->corner);
  }
  e.args.insert(e.args.end(),
                {"-filter_complex", movie_filter_graph(parts, format.filter, wm), "-map", "[v]", "-map", "[a]", "-c:v",
                 "libx264", "-preset", "medium", "-crf", "16", "-profile:v", "high", "-pix_fmt", "yuv420p", "-colorspace",
                 "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-r", "60", "-c:a", "aac", "-b:a", "192k",
                 "-ar", "48000", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-f", "mp4", output.string()});
  return e;
}

}  // namespace zentrova::movie
