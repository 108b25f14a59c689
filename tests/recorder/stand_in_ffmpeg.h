// A stand-in ffmpeg for the recorder's tests: a small shell script put in front through
// "ZENTROVA_FFMPEG". It answers "-version" (optionally after a pause, or never), fails every
// encoder trial (so the probe lands on libx264), and plays one of a few capture behaviours:
// exit at once with an error line, stall without writing anything, write segment files into
// the folder of its output pattern numbered from its "-segment_start_number" (reporting its
// progress on standard output, as "-progress pipe:1" does), run slow (report progress but close
// no segment), report progress for a moment and then freeze, or ignore "q" and write nothing
// until the terminate signal, which it notes in "signals.log" before it ends. Every capture
// start appends a line to "spawns.log".
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace zentrova::testing {

enum class CaptureBehaviour { exit_at_once, stall, write_segments, slow, freeze_after_progress, ignore_quit };

class StandInFfmpeg {
 public:
  explicit StandInFfmpeg(TempHome& home, CaptureBehaviour behaviour, const std::string& version_pause = "0")
      : dir_(home.root() / "stand-in") {
    std::filesystem::create_directories(dir_);
    std::string capture;
    switch (behaviour) {
      case CaptureBehaviour::exit_at_once: capture = "echo 'boom: the capture device went away' >&2\nexit 1\n"; break;
      case CaptureBehaviour::stall: capture = "echo 'waiting for frames' >&2\nexec sleep 1000\n"; break;
      case CaptureBehaviour::write_segments:
        capture =
            "for last; do :; done\n"
            "out=$(dirname \"$last\")\n"
            "n=$start\n"
            "i=0\n"
            "while :; do printf 'x' > \"$out/$(printf 'seg_%03d.ts' $((n + i)))\"; echo \"out_time_us=$((i * 50000))\"; "
            "echo progress=continue; i=$((i+1)); sleep 0.05; done\n";
        break;
      case CaptureBehaviour::freeze_after_progress:
        capture =
            "i=0\n"
            "while [ $i -lt 10 ]; do echo \"out_time_us=$((i * 50000))\"; echo progress=continue; i=$((i+1)); "
            "sleep 0.05; done\n"
            "exec sleep 1000\n";
        break;
      case CaptureBehaviour::ignore_quit:
        capture =
            "trap 'echo term >> \"$d/signals.log\"; exit 0' TERM\n"
            "while :; do sleep 0.05; done\n";
        break;
      case CaptureBehaviour::slow:
        capture =
            "i=0\n"
            "while :; do echo \"out_time_us=$((i * 10000))\"; echo progress=continue; i=$((i+1)); sleep 0.05; done\n";
        break;
    }
    std::string script =
        "#!/bin/sh\n"
        "d='" + dir_.string() + "'\n"
        "case \"$1\" in -version) touch \"$d/probing\"; "
        "if [ \"" + version_pause + "\" = never ]; then exec sleep 1000; fi; sleep " + version_pause + "; exit 0;; esac\n"
        "for a in \"$@\"; do [ \"$a\" = lavfi ] && { echo \"Unknown encoder\" >&2; exit 1; }; done\n"
        "for a in \"$@\"; do [ \"$a\" = concat ] && exec /usr/bin/ffmpeg \"$@\"; done\n"
        "start=0; prev=\n"
        "for a; do [ \"$prev\" = -segment_start_number ] && start=$a; prev=$a; done\n"
        "echo \"spawn $start\" >> \"$d/spawns.log\"\n" + capture;
    path_ = dir_ / "ffmpeg";
    std::ofstream(path_) << script;
    ::chmod(path_.c_str(), 0755);
    home.set_env("ZENTROVA_FFMPEG", path_.string());
  }

  const std::filesystem::path& dir() const { return dir_; }
  int spawns() const {
    std::ifstream in(dir_ / "spawns.log");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // The first segment number each capture start was given, in order.
  std::vector<std::uint64_t> first_segments() const {
    std::ifstream in(dir_ / "spawns.log");
    std::vector<std::uint64_t> out;
    std::string word;
    std::uint64_t n = 0;
    while (in >> word >> n) out.push_back(n);
    return out;
  }
  bool probing() const { return std::filesystem::exists(dir_ / "probing"); }
  // What "signals.log" holds: a line per terminate signal the capture noted.
  std::string signals() const {
    std::ifstream in(dir_ / "signals.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Polls until the predicate holds or the limit passes; the predicate's last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace zentrova::testing
