// A/V sync measurement for recordings of a flash-and-beep playback: one ffmpeg shows a small
// window that turns white and plays a tone into a sink at the same instants, once a second;
// the offset of a recording is the time of the first frame with a flash less the time of the
// first loud sound of its beep, read from the file's own timestamps.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio_sound_check.h"

namespace zentrova::testing {

// The shell command of the playback: `seconds` long, a 320x200 window (white for the first
// 0.3 s of every second, black otherwise) on the X display and a 1 kHz tone over the same
// 0.3 s into `sink`. One ffmpeg reads both sources in real time, so picture and sound share
// its clock; the sound's small device buffer keeps it from running ahead of the picture.
inline std::string flash_beep_command(int seconds, const std::string& sink) {
  const std::string on = "lt(mod(t\\,1)\\,0.3)";
  return "ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i \"color=c=black:s=320x200:r=30,drawbox=w=iw:h=ih:"
         "c=white:t=fill:enable='" +
         on + "'\" -f lavfi -i \"aevalsrc='if(" + on + "\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000\" -map 0:v " +
         "-pix_fmt yuv420p -t " + std::to_string(seconds) + " -f sdl flash -map 1:a -t " + std::to_string(seconds) +
         " -f pulse -buffer_duration 20 -device " + sink + " beep";
}

// "t,value" lines of an ffprobe run over a filter graph reading a file (movie or amovie); the
// file's path is a test's own temporary one, with nothing a filter graph would need escaped.
inline std::vector<std::pair<double, double>> probe_series(const std::string& graph, const std::string& tag) {
  std::string out = run_capture("ffprobe -v error -f lavfi \"" + graph + "\" -show_entries frame=pts_time:frame_tags=" +
                                tag + " -of csv=p=0");
  std::vector<std::pair<double, double>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    char* end = nullptr;
    double t = std::strtod(line.c_str(), &end);
    if (end == line.c_str()) continue;
    std::string v = line.substr(comma + 1);
    double value = v.find("inf") != std::string::npos ? -200.0 : std::strtod(v.c_str(), &end);
    rows.emplace_back(t, value);
  }
  return rows;
}

// Times of the frames where the picture turns bright: the mean luma crosses halfway between the
// file's darkest and brightest frame (the window covers only part of the screen).
inline std::vector<double> flash_onsets(const std::string& file) {
  auto rows = probe_series("movie=" + file + ",scale=160:100,signalstats", "lavfi.signalstats.YAVG");
  std::vector<double> onsets;
  if (rows.empty()) return onsets;
  auto [lo, hi] = std::minmax_element(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second < b.second; });
  if (hi->second - lo->second < 4.0) return onsets;  // no flash in the file
  const double mid = (lo->second + hi->second) / 2;
  bool bright = true;  // a flash already on at the start has no onset
  for (const auto& [t, y] : rows) {
    if (y > mid && !bright) onsets.push_back(t);
    bright = y > mid;
  }
  return onsets;
}

// Times of the first loud millisecond of each beep (peak above -20 dBFS after at least 0.4 s of
// quiet).
inline std::vector<double> beep_onsets(const std::string& file) {
  auto rows = probe_series("amovie=" + file +
                               ",asetnsamples=n=48:p=0,astats=metadata=1:reset=1:measure_perchannel=none:"
                               "measure_overall=Peak_level",
                           "lavfi.astats.Overall.Peak_level");
  std::vector<double> onsets;
  std::optional<double> last_loud;
  bool first = true;
  for (const auto& [t, db] : rows) {
    if (db > -20.0) {
      if (!first && (!last_loud || t - *last_loud > 0.4)) onsets.push_back(t);
      last_loud = t;
    }
    first = false;
  }
  return onsets;
}

// Picture minus sound, in seconds, for each flash with a beep onset within 0.45 s of it.
inline std::vector<double> av_offsets(const std::string& file) {
  auto flashes = flash_onsets(file);
  auto beeps = beep_onsets(file);
  std::vector<double> offsets;
  for (double f : flashes) {
    auto nearest = std::min_element(beeps.begin(), beeps.end(),
                                    [f](double a, double b) { return std::abs(a - f) < std::abs(b - f); });
    if (nearest != beeps.end() && std::abs(*nearest - f) < 0.45) offsets.push_back(f - *nearest);
  }
  return offsets;
}

inline std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace zentrova::testing
