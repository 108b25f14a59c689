// The user's recorder settings: the record, its JSON form, the sanitising rules, and the store
// that keeps the one current copy for the whole process ("recorder.json" in the configuration
// folder).
//
// Threads: every function may be called from any thread. `SettingsStore` guards its cache with
// its own mutex and never holds it across anything but the first read of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace zentrova::host {
class App;
}

namespace zentrova::recorder {

namespace fs = std::filesystem;

// Bitrate class and encoder options of the capture; the order indexes the encoder tables.
enum class CaptureQuality : std::uint8_t { low = 0, medium = 1, high = 2, ultra = 3 };
// Where the watermark is drawn.
enum class Corner : std::uint8_t { top_left = 0, top_right = 1, bottom_left = 2, bottom_right = 3, middle_left = 4 };

std::string_view quality_name(CaptureQuality q);
std::string_view corner_name(Corner c);
std::optional<CaptureQuality> quality_from_name(std::string_view s);
std::optional<Corner> corner_from_name(std::string_view s);
// A corner from JSON: its name, or an object whose only key is the name (value null).
Result<Corner> deserialize_corner(const Json& j);

// One capture mode of a camera.
struct WebcamMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  std::string format;

  // All four fields equal; a NaN frame rate equals nothing.
  bool operator==(const WebcamMode& o) const {
    return width == o.width && height == o.height && fps == o.fps && format == o.format;
  }
  Json to_json() const;
  static Result<WebcamMode> from_json(const Json& j);
};

struct WebcamSettings {
  bool enabled = false;
  std::optional<std::string> device;
  std::optional<WebcamMode> mode;
  double x = 0.73;
  double y = 0.71;
  double width = 0.25;
  bool mirror = false;

  bool operator==(const WebcamSettings&) const = default;
  Json to_json() const;
  static Result<WebcamSettings> from_json(const Json& j);
};

struct RecorderSettings {
  std::uint32_t clip_seconds = 30;
  std::optional<std::string> monitor;
  bool game_audio = true;
  bool microphone = true;
  bool call_voices_in_clips = false;
  bool sound_effects = true;
  bool auto_clip = true;
  bool auto_clip_dota = true;
  std::uint32_t fps = 60;
  std::uint32_t height = 0;
  CaptureQuality quality = CaptureQuality::high;
  bool capture_cursor = true;
  bool games_first = true;
  bool start_on_launch = true;
  std::string save_hotkey = "F8";
  std::string session_hotkey = "F9";
  WebcamSettings webcam;
  Corner watermark_place = Corner::middle_left;
  bool watermark = true;

  bool operator==(const RecorderSettings&) const = default;

  // All nineteen keys, in order.
  Json to_json() const;
  std::string to_compact() const;
  // Two-space indentation, nothing after the final brace (the file's form).
  std::string to_pretty() const;

  // The reader for an already parsed value (a command argument): an object or an array of the
  // values in key order. Not sanitised.
  static Result<RecorderSettings> from_json(const Json& j);
  // The reader for text (the file): as above, and a key given twice or trailing text other than
  // white space is an error. Not sanitised.
  static Result<RecorderSettings> from_text(std::string_view text);
};

RecorderSettings default_settings();
// Brings every field into its allowed range; never fails; idempotent.
RecorderSettings sanitize_settings(RecorderSettings s);
// Whether two hotkey texts name the same shortcut.
bool same_hotkey(std::string_view a, std::string_view b);
// Whether a hotkey text parses and holds Alt or Control, or is a function key F1 to F24.
bool hotkey_usable(std::string_view text);

// The full path of "recorder.json" in the configuration folder, or nothing when no
// configuration folder can be determined. Creates nothing.
std::optional<fs::path> settings_path();

// The process's current settings. The cache is filled from the file on first use.
class SettingsStore {
 public:
  SettingsStore() = default;
  // A store reading and writing a given file instead of `settings_path` (tests); an empty
  // optional means "no configuration folder".
  explicit SettingsStore(std::optional<fs::path> file) : file_(std::move(file)), file_fixed_(true) {}

  // A copy of the current settings; never fails: a missing, unreadable or damaged file gives
  // the defaults, silently, and nothing is written.
  RecorderSettings load();

  // Writes the record (sanitised by the caller) as the file's pretty JSON through
  // "recorder.json.tmp" (flushed to disk, then renamed over the file), then replaces the cache.
  // Fails with "noConfigDir" or a system error text; on failure the cache is unchanged.
  Status save(const RecorderSettings& settings);

  std::optional<fs::path> file() const;

 private:
  std::mutex mu_;
  std::optional<RecorderSettings> cache_;
  std::optional<fs::path> file_;
  bool file_fixed_ = false;
};

// The application's settings (through its `SettingsStore`); the defaults when none is managed.
RecorderSettings load_settings(const host::App& app);

}  // namespace zentrova::recorder
