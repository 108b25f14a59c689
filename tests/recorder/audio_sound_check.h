// Test helpers for sound: whether a PulseAudio server answers, tones played into a sink with
// ffmpeg, and the loudness of one frequency band of a recorded file.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace zentrova::testing {

inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline bool pulse_available() { return std::system("pactl info >/dev/null 2>&1") == 0; }

// Starts ffmpeg in the background playing a sine tone into a sink; answers the shell's pid.
inline std::string play_tone_command(int hz, double seconds, const std::string& sink) {
  return "ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=" + std::to_string(hz) +
         ":sample_rate=48000:duration=" + std::to_string(seconds) + " -af volume=0.5 -f pulse -device " + sink +
         " zentrova_test_tone";
}

// Mean loudness (dB) of the band around `hz` in a media file's audio; nothing when ffmpeg
// cannot measure it.
inline std::optional<double> band_mean_db(const std::string& file, int hz) {
  std::string out = run_capture("ffmpeg -hide_banner -nostdin -i '" + file +
                                "' -vn -af bandpass=f=" + std::to_string(hz) +
                                ":width_type=h:w=60,volumedetect -f null - ");
  const std::string key = "mean_volume: ";
  auto at = out.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string value = out.substr(at + key.size());
  value = value.substr(0, value.find(' '));
  if (value == "-inf") return -200.0;
  try {
    return std::stod(value);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zentrova::testing
