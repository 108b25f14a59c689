// A stand-in for the running game and HLAE as the movie maker's console sees them, for tests
// only. It listens on a loopback port and answers like the game's network console:
// - "echo X" prints X; a setting's name alone prints `name = "value"` (and "name value" sets it);
// - "mirv_campath print" prints "Current tick: N";
// - "demo_pause", "demo_resume", "demo_gototick N" (prints "Demo Skipping finished" when done);
// - "mirv_cmd addAtTick N "a; b"" runs a and b when playback reaches N; "mirv_cmd clear";
// - "mirv_streams record name "folder"", "record start" and "record end": one take folder per
//   recording, "take0001", "take0002"..., with "video.mp4" and "audio.wav" written by the
//   `make_take` hook (by default small placeholder files); "record fps N" is remembered;
// - "quit" closes the console.
// Commands on one line separated by ";" run in order. The demo plays at `ticks_per_second`
// (fast by default) from tick 0.
//
// Faults: `mute` (no output at all), `drop_after` (the console closes after that many received
// lines), `odd_bytes` (a line that is not UTF-8 before every echo), `seek_silent` (seeks print
// nothing).
//
// Threads: the stand-in owns one thread, joined by its destructor. The transcript and the state
// read by the test are locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentrova::movie::testing {

struct StandInTake {
  std::filesystem::path folder;
  std::uint32_t start_tick = 0;
  std::uint32_t end_tick = 0;
  std::uint32_t fps = 0;  // "mirv_streams record fps" when the recording started
};

struct StandInFaults {
  bool mute = false;
  std::size_t drop_after = 0;  // 0: never
  bool odd_bytes = false;
  bool seek_silent = false;
};

class StandInGame {
 public:
  // `port` 0: a free port of the system's choice.
  explicit StandInGame(StandInFaults faults = {}, double ticks_per_second = 64.0 * 40, std::uint16_t port = 0);
  ~StandInGame();
  StandInGame(const StandInGame&) = delete;
  StandInGame& operator=(const StandInGame&) = delete;

  std::uint16_t port() const { return port_; }
  // Every line received, in order, commands of one line not split.
  std::vector<std::string> transcript() const;
  // Received lines that are not an echo of a marker, a tick query or a setting query.
  std::vector<std::string> commands() const;
  std::vector<StandInTake> takes() const;
  std::map<std::string, std::string> settings() const;
  void set_setting(const std::string& name, const std::string& value);
  // Writes the take's files when a recording ends; by default two small placeholder files.
  void set_make_take(std::function<void(const StandInTake&)> make);
  bool paused() const;
  // Whether "quit" was received.
  bool quitted() const;

 private:
  void run();
  void serve(int fd);
  void handle(int fd, const std::string& line);
  void run_one(int fd, const std::string& command);
  void advance(int fd);
  void print(int fd, const std::string& line);

  StandInFaults faults_;
  double ticks_per_second_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;

  mutable std::mutex m_;
  std::vector<std::string> transcript_;
  std::vector<StandInTake> takes_;
  std::map<std::string, std::string> settings_;
  std::function<void(const StandInTake&)> make_take_;
  // Playback, touched by the stand-in's thread (read under the lock by `paused`).
  double tick_ = 0;
  bool playing_ = true;
  std::map<std::uint32_t, std::vector<std::string>> schedule_;
  std::filesystem::path takes_folder_;
  std::uint32_t fps_ = 60;
  bool recording_ = false;
  StandInTake current_;
  bool quit_ = false;
  std::size_t seeks_ = 0;
};

// Writes a take made by ffmpeg's test sources: `seconds` of video at `fps` (a small picture) and,
// unless `silent`, a tone as 16-bit WAVE. False when ffmpeg failed.
bool write_test_take(const StandInTake& take, double seconds, bool silent);

// A media file's duration in seconds as ffprobe reads it; -1 when it cannot.
double probe_seconds(const std::filesystem::path& file);

}  // namespace zentrova::movie::testing
