// The recorder's shared state: the `Recorder` state object with its core (`RecorderCore`)
// under one lock, the records the core holds, the links to the parts of the recorder built
// elsewhere (sound, webcam, sessions, hotkeys, chimes, the game side, the tray) and the
// timings the recorder's threads run by.
//
// Locks. `SharedCore::mu` guards `RecorderCore` and is only ever held for short, non-blocking
// work: reading or writing fields, building and publishing the status. Anything that waits
// (probing ffmpeg, spawning it, waiting for it to end, waiting for audio devices) runs under
// `SharedCore::transition` instead, which serialises starts, stops and the watchdog's restarts:
// a status request never waits behind a start or a stop, and two overlapping starts never run
// two ffmpeg processes (the second finds the first's child and answers its status). The
// watchdog copies a running session's segments from a snapshot under `transition` and
// `SharedCore::session_copy` (never under `mu`); the session is taken out of the core under
// `session_copy` (the session toggle) or `transition` (the stop paths), so no copy is lost or
// made twice. The segment ring (ring.h) keeps its own bookkeeping under a lock of its own,
// taken last. Order: `transition` before `session_copy` before `mu` before the ring's lock;
// `mu` before the tray's lock and the error-line lock; the hotkey slots' lock is never held with
// `mu`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/app.h"
#include "media/ffmpeg_progress.h"
#include "platform/child_process.h"
#include "platform/monitors.h"
#include "recorder/audio/audio_source.h"
#include "recorder/ring.h"
#include "recorder/settings.h"
#include "recorder/shortcut.h"

namespace zentrova::recorder {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// What a clip's details record about the watermark.
struct WatermarkState {
  enum class Kind : std::uint8_t { absent, off, on };
  Kind kind = Kind::off;
  Corner corner = Corner::middle_left;

  static WatermarkState absent() { return {Kind::absent, Corner::middle_left}; }
  static WatermarkState off() { return {Kind::off, Corner::middle_left}; }
  static WatermarkState on(Corner c) { return {Kind::on, c}; }
  bool operator==(const WatermarkState&) const = default;
};

// A session being recorded.
struct RecordingSession {
  std::string name;  // the local time stamp of its start
  fs::path folder;   // "sessions/<name>"
  SteadyTime started;
  WallTime started_at;
  WallTime copied_until;  // last-write time of the newest part copied so far
  std::uint32_t parts_copied = 0;
  // The first ring segment not yet copied or passed over.
  std::uint64_t next_segment = 0;
  // The ring's hold on the segments from `next_segment` on (SegmentRing ids; 0: none).
  std::uint64_t ring_hold = 0;
  // Copies in a row that could not make a part; at `RecorderTuning::session_copy_tries` the
  // session's copying ends (`copy_failed`) and it is finished with what it has.
  std::uint32_t copy_failures = 0;
  bool copy_failed = false;
  WatermarkState watermark;
};

// The last non-blank line the capture's ffmpeg wrote to its error output.
struct ErrorLine {
  std::mutex mu;
  std::string text;
};

struct RecorderCore {
  int ffmpeg_stdin = -1;  // the capture's standard input (a socket), -1 when none
  std::optional<std::uint64_t> free_bytes;
  std::unique_ptr<platform::ChildProcess> capture_child;
  std::vector<SteadyTime> restart_times;
  std::optional<AudioCapture> audio_capture;
  std::optional<Error> error;  // why the capture stopped by itself or did not start
  std::optional<RecordingSession> session;
  std::optional<SteadyTime> capture_started;
  std::optional<SteadyTime> ffmpeg_spawned;
  // The running ffmpeg's origins: t0, which its pictures' wall-clock stamps count from, and the
  // monotonic instant its sound counts from. The two clocks must keep their distance while it runs.
  std::optional<std::pair<WallTime, SteadyTime>> capture_origins;
  std::shared_ptr<ErrorLine> ffmpeg_error_line = std::make_shared<ErrorLine>();
  // Follows the capture's "-progress" output (the seconds of footage written so far); taken out
  // with the child and destroyed outside `mu`.
  std::unique_ptr<media::ProgressWatcher> progress;
  // Reads the capture's error output until the child is gone; joined outside `mu` by whoever
  // takes it out with the child.
  std::jthread error_reader;
  std::optional<std::string> encoder;
  std::uint64_t clip_seconds = 0;
  std::uint64_t extra_seconds = 0;
  std::uint64_t capture_generation = 0;
  bool saving = false;
  bool hotkey_unavailable = false;
  bool session_hotkey_unavailable = false;
  bool session_saving = false;
  bool uses_webcam = false;
  WatermarkState watermark;
};

struct SharedCore {
  std::mutex mu;            // guards `core`; never held across a wait
  std::mutex transition;    // serialises start, stop, restart and the exit hook
  std::mutex session_copy;  // held while a running session's segments are copied
  std::condition_variable_any save_done;  // with `mu`: `core.saving` went back to false
  RecorderCore core;
  SegmentRing ring;
};
using CoreHandle = std::shared_ptr<SharedCore>;

// The registered hotkeys, under a lock of their own.
struct HotkeySlots {
  std::mutex mu;
  std::optional<Shortcut> save;
  std::optional<Shortcut> session;
};

// The webcam as the capture needs it: its input arguments and its overlay filter.
struct WebcamInput {
  std::string device_id;
  std::vector<std::string> input_args;
  // The overlay filter for input `index` on a W×H frame with the capture's start stamp, blended
  // in the frame's pixel format ("yuv420p", "nv12"; empty: as the chain gives it).
  std::function<std::string(std::uint64_t index, std::uint32_t width, std::uint32_t height, std::uint64_t t0_us,
                            std::string_view pixel_format)>
      overlay_filter;
};

// The game an events sidecar is written for.
enum class EventsGame : std::uint8_t { cs2, dota2 };

// Links to the parts of the recorder and of the application that are built elsewhere. Every
// link has a harmless default, so the core runs (and is tested) on its own; `link_recorder`
// (register.h) points them at the real parts.
struct RecorderLinks {
  // Hotkeys: registers the two shortcuts; answers whether save and session got registered.
  std::function<std::pair<bool, bool>(const host::App&, const RecorderSettings&)> apply_hotkeys =
      [](const host::App&, const RecorderSettings&) { return std::make_pair(false, false); };
  std::function<void(const host::App&)> release_hotkeys = [](const host::App&) {};
  std::function<void(const host::App&, const RecorderSettings&)> start_game_watchers =
      [](const host::App&, const RecorderSettings&) {};
  std::function<std::optional<std::string>()> foreground_game = [] { return std::optional<std::string>(); };
  // Writes the clip's events sidecar for one game; true when that game had events in the span.
  std::function<bool(const host::App&, EventsGame, const fs::path&, WallTime, WallTime)> write_game_events =
      [](const host::App&, EventsGame, const fs::path&, WallTime, WallTime) { return false; };
  std::function<void()> play_save_chime = [] {};
  // Sound: the live sources of a new recording, or nothing.
  std::function<std::optional<AudioCapture>(bool game, bool microphone, bool call_voices, SteadyTime origin)>
      start_audio = [](bool, bool, bool, SteadyTime) { return std::optional<AudioCapture>(); };
  std::function<void(const std::vector<AudioSource>&, std::vector<std::string>&)> audio_input_args =
      [](const std::vector<AudioSource>&, std::vector<std::string>&) {};
  std::function<std::string(const std::vector<AudioSource>&, std::size_t first_input)> audio_filter_graph =
      [](const std::vector<AudioSource>&, std::size_t) { return std::string(); };
  // Webcam.
  std::function<std::optional<WebcamInput>(const WebcamSettings&)> resolve_webcam =
      [](const WebcamSettings&) { return std::optional<WebcamInput>(); };
  std::function<bool(const std::string& device_id)> webcam_present = [](const std::string&) { return false; };
  std::function<void(const host::App&)> stop_webcam_preview = [](const host::App&) {};
  // Sessions.
  // Copies the session's new final segments (the writing run's open one is left; with `until`,
  // those whose pictures all follow it too); an error when a part could not be made.
  std::function<Status(const fs::path& buffer, RecordingSession&, std::optional<std::uint64_t> writing_from,
                       std::optional<WallTime> until)>
      copy_session_parts = [](const fs::path&, RecordingSession&, std::optional<std::uint64_t>,
                              std::optional<WallTime>) { return Status{}; };
  // Joins a session that ended at `ended` (the instant its end was asked for).
  std::function<void(const host::App&, RecordingSession, bool still_recording, WallTime ended)> finish_session =
      [](const host::App&, RecordingSession, bool, WallTime) {};
  // The tray: 0 idle, 1 recording, 2 error.
  std::function<void(const host::App&, int)> set_tray_state = [](const host::App&, int) {};
};

// Timings and probes fixed by the behaviour, injectable so tests run in milliseconds.
struct RecorderTuning {
  std::chrono::milliseconds tick{1000};              // watchdog period
  std::uint32_t free_space_every_ticks = 5;          // free space measured every 5th tick
  std::chrono::milliseconds stall_limit{10000};      // no progress of ffmpeg's for longer: stuck
  // The wall clock moving against the monotonic clock by more than this since the capture began
  // (a suspend and resume, the clock stepped) restarts it at once.
  std::chrono::milliseconds clock_jump_limit{2000};
  // A running session whose parts cannot be made (its folder gone, the disk full) is given this
  // many watchdog ticks in a row to recover; then its copying ends and it is saved as it is.
  std::uint32_t session_copy_tries = 3;
  std::chrono::seconds restart_window{120};          // at most `max_restarts` restarts within it
  std::size_t max_restarts = 3;
  // ffmpeg's time to encode and write out what it holds after "q" (a capture short of processor
  // time needs seconds for it) while it goes on writing; once it has written nothing for
  // `stop_quiet` (or at `stop_grace`) it is asked to end with the terminate signal, and killed
  // `terminate_grace` after that.
  std::chrono::milliseconds stop_grace{10000};
  std::chrono::milliseconds stop_quiet{1500};
  std::chrono::milliseconds terminate_grace{1000};
  std::chrono::milliseconds stop_poll{50};
  // A save's wait for the footage it asks for: a capture that is behind closes the segment
  // holding the moment seconds late.
  std::chrono::milliseconds footage_wait{15000};
  std::chrono::milliseconds footage_poll{100};
  std::chrono::milliseconds probe_timeout{20000};    // each encoder probe run
  std::chrono::milliseconds join_timeout{300000};    // a clip join
  std::uint64_t start_min_free = 3ull << 30;         // a start needs 3 GiB
  std::uint64_t stop_below_free = 2ull << 30;        // the watchdog stops below 2 GiB
  // Free space; the default measures the buffer folder and the clips root.
  std::function<std::optional<std::uint64_t>()> free_disk_bytes;
  // The monitors; the default asks XRandR.
  std::function<std::vector<platform::MonitorInfo>()> list_monitors;
  // The wall clock; the default is the system's (tests move theirs).
  std::function<WallTime()> wall_clock;
};

// The tuning's wall clock now.
inline WallTime wall_now(const RecorderTuning& tuning) {
  return tuning.wall_clock ? tuning.wall_clock() : std::chrono::system_clock::now();
}

class Recorder {
 public:
  Recorder() = default;
  CoreHandle core = std::make_shared<SharedCore>();
  HotkeySlots hotkeys;
  RecorderLinks links;
  RecorderTuning tuning;
};

// Whether the registered recorder holds a capture child (false when none is registered).
bool recorder_is_running(const host::App& app);
// Whether a capture runs and includes the webcam.
bool capture_uses_webcam(const host::App& app);

}  // namespace zentrova::recorder
