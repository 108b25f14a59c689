/*
 * Reads, checks and stores the recorder's settings as JSON. Each record type has a table of
 * per-key setters that `read_record` walks: an object is matched key by key, and an array is
 * matched by position in table order. Fields the input leaves out keep the starting values.
 * `RecorderSettings::from_text` parses strictly, then reads the record. `SettingsStore::load`
 * reads and sanitises the file once under its lock and caches the result. `save` writes the file
 * atomically and only then replaces the cache with the settings exactly as given.
 */
#include "recorder/settings.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include "core/ascii.h"
#include "core/fs.h"
#include "host/app.h"
#include "recorder/shortcut.h"

namespace zentrova::recorder {

namespace {

// Folder name under the configuration base that holds "recorder.json"; see `settings_path`.
constexpr const char* kAppIdentifier = "com.quillbrook.zentrova";

// ---- reader helpers -------------------------------------------------------------------------

std::string describe(const Json& v) {
  // Builds the value part of error messages; strings keep their JSON quotes, so a string abc is
  // described as string "abc".
  switch (v.type()) {
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, `read_bool` given 3 answers "invalid type: integer `3`, expected a boolean".
Error wrong_type(const Json& v, std::string_view expected) {
  return error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Prefixes the failing key. A nested failure stacks prefixes, such as "webcam: mirror: invalid
// type: ...".
Error in_field(std::string_view key, Error e) { return error(std::string(key) + ": " + e.text); }

// The JSON library keeps non-negative and negative integers apart, so both kinds are
// range-checked. -1 and 4294967296 are refused as invalid values, and 30.0 is refused as the wrong
// type.
Result<std::uint32_t> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return error("invalid value: " + describe(v) + ", expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return error("invalid value: " + describe(v) + ", expected u32");
    }
    return static_cast<std::uint32_t>(n);
  }
  return wrong_type(v, "u32");
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  return v.get<bool>();
}

// Any number is accepted, so the integer 1 reads as 1.0.
Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return wrong_type(v, "f64");
  return v.get<double>();
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.get<std::string>();
}

// JSON null reads as "no value"; any other non-string is a type error.
Result<std::optional<std::string>> read_opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::move(s).take_error();
  return std::optional<std::string>(std::move(s).value());
}

// A unit-variant enumeration: its exact string, or an object whose only key is that string and
// whose value is null.
template <class E>
Result<E> read_variant(const Json& v, std::optional<E> (*from_name)(std::string_view), std::string_view type_name,
                       std::string_view variants) {
  // "high" and {"high": null} both read as the same variant. {"high": 1} is a type error, and
  // "huge" is an unknown variant whose message lists the accepted names.
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return wrong_type(v, "enum " + std::string(type_name));
  }
  if (auto e = from_name(name)) return *e;
  return error("unknown variant `" + name + "`, expected one of " + std::string(variants));
}

// A record reader: one setter per key, in key order.
template <class T>
struct FieldReader {
  // Matched against object keys exactly and case-sensitively.
  std::string_view key;
  // Parses one JSON value into its field of the record; a failed Status aborts the whole read.
  std::function<Status(T&, const Json&)> set;
};

// Starts from `start`, so absent keys keep their starting values. Object keys with no reader are
// skipped silently. An array fills fields in table order and may be shorter than the table: three
// elements for a webcam set only enabled, device and mode.
template <class T>
Result<T> read_record(const Json& j, T start, const std::vector<FieldReader<T>>& fields, std::string_view type_name) {
  T out = std::move(start);
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (const auto& f : fields) {
        if (f.key != it.key()) continue;
        Status st = f.set(out, it.value());
        // The first failing field ends the read, and the partly filled record is dropped.
        if (!st) return in_field(f.key, std::move(st).take_error());
        break;
      }
    }
    return out;
  }
  if (j.is_array()) {
    // Only an overlong array is refused. With 20 elements against the 19 settings readers, the
    // message reads "invalid length 20, expected struct RecorderSettings with 19 elements".
    if (j.size() > fields.size()) {
      return error("invalid length " + std::to_string(j.size()) + ", expected " + std::string(type_name) + " with " +
                   std::to_string(fields.size()) + " elements");
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      Status st = fields[i].set(out, j[i]);
      if (!st) return in_field(fields[i].key, std::move(st).take_error());
    }
    return out;
  }
  return wrong_type(j, type_name);
}

// Writes the field only when the read succeeded, so a failed read leaves the field as it was.
template <class T, class V>
Status assign(T& field, Result<V> r) {
  if (!r) return std::move(r).take_error();
  field = std::move(r).value();
  return {};
}

// Table order is the positional order for the array form; the static table is built once on first
// use.
const std::vector<FieldReader<WebcamSettings>>& webcam_fields() {
  static const std::vector<FieldReader<WebcamSettings>> f = {
      {"enabled", [](WebcamSettings& s, const Json& v) { return assign(s.enabled, read_bool(v)); }},
      {"device", [](WebcamSettings& s, const Json& v) { return assign(s.device, read_opt_string(v)); }},
      {"mode",
       [](WebcamSettings& s, const Json& v) -> Status {
         // Null clears the optional mode instead of being passed to `WebcamMode::from_json`, which
         // would refuse it.
         if (v.is_null()) {
           s.mode.reset();
           return {};
         }
         return assign(s.mode, WebcamMode::from_json(v));
       }},
      {"x", [](WebcamSettings& s, const Json& v) { return assign(s.x, read_f64(v)); }},
      {"y", [](WebcamSettings& s, const Json& v) { return assign(s.y, read_f64(v)); }},
      {"width", [](WebcamSettings& s, const Json& v) { return assign(s.width, read_f64(v)); }},
      {"mirror", [](WebcamSettings& s, const Json& v) { return assign(s.mirror, read_bool(v)); }},
  };
  return f;
}

// Entry order defines array positions and must stay in step with `RecorderSettings::to_json` keys
// for files to read back.
const std::vector<FieldReader<RecorderSettings>>& settings_fields() {
  using S = RecorderSettings;
  static const std::vector<FieldReader<S>> f = {
      {"clipSeconds", [](S& s, const Json& v) { return assign(s.clip_seconds, read_u32(v)); }},
      {"monitor", [](S& s, const Json& v) { return assign(s.monitor, read_opt_string(v)); }},
      {"gameAudio", [](S& s, const Json& v) { return assign(s.game_audio, read_bool(v)); }},
      {"microphone", [](S& s, const Json& v) { return assign(s.microphone, read_bool(v)); }},
      {"callVoicesInClips", [](S& s, const Json& v) { return assign(s.call_voices_in_clips, read_bool(v)); }},
      {"soundEffects", [](S& s, const Json& v) { return assign(s.sound_effects, read_bool(v)); }},
      {"autoClip", [](S& s, const Json& v) { return assign(s.auto_clip, read_bool(v)); }},
      {"autoClipDota", [](S& s, const Json& v) { return assign(s.auto_clip_dota, read_bool(v)); }},
      {"fps", [](S& s, const Json& v) { return assign(s.fps, read_u32(v)); }},
      {"height", [](S& s, const Json& v) { return assign(s.height, read_u32(v)); }},
      {"quality",
       [](S& s, const Json& v) {
         // The variant list here is only the text of the error message; parsing uses
         // `quality_from_name`.
         return assign(s.quality, read_variant<CaptureQuality>(v, quality_from_name, "CaptureQuality",
                                                               "`low`, `medium`, `high`, `ultra`"));
       }},
      {"captureCursor", [](S& s, const Json& v) { return assign(s.capture_cursor, read_bool(v)); }},
      {"gamesFirst", [](S& s, const Json& v) { return assign(s.games_first, read_bool(v)); }},
      {"startOnLaunch", [](S& s, const Json& v) { return assign(s.start_on_launch, read_bool(v)); }},
      {"saveHotkey", [](S& s, const Json& v) { return assign(s.save_hotkey, read_string(v)); }},
      {"sessionHotkey", [](S& s, const Json& v) { return assign(s.session_hotkey, read_string(v)); }},
      {"webcam", [](S& s, const Json& v) { return assign(s.webcam, WebcamSettings::from_json(v)); }},
      {"watermarkPlace",
       [](S& s, const Json& v) {
         return assign(s.watermark_place,
                       read_variant<Corner>(v, corner_from_name, "Corner",
                                            "`top-left`, `top-right`, `bottom-left`, `bottom-right`, `middle-left`"));
       }},
      {"watermark", [](S& s, const Json& v) { return assign(s.watermark, read_bool(v)); }},
  };
  return f;
}

// Unicode white space, from UTF-8 text; invalid UTF-8 counts as not blank.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A lead byte announcing more bytes than remain, such as a lone 0xE2 at the end, makes the
    // text count as not blank.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Tab through carriage return, space, next line, no-break spaces, the 0x2000–0x200A spaces and
    // the line and paragraph separators.
    bool ws = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
              (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
              cp == 0x3000;
    if (!ws) return false;
    i += len;
  }
  return true;
}

// Stored names that are empty or all white space become "no value", so a blank name reads the same
// as null.
void blank_to_null(std::optional<std::string>& s) {
  if (s && is_blank(*s)) s.reset();
}

// Non-finite values take the fallback without clamping; finite ones are clamped, so 1.4 in [0, 1]
// becomes 1.0.
double finite_or(double v, double fallback, double lo, double hi) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}

// Snaps to the nearest of 30, 60, 120 and 144 using strict comparisons, so a tie goes to the lower
// rate. 45 gives 30, 132 gives 120, 0 gives 30, and anything far above gives 144.
std::uint32_t nearest_fps(std::uint32_t fps) {
  auto dist = [fps](std::uint32_t c) { return fps > c ? fps - c : c - fps; };
  std::uint32_t d30 = dist(30), d60 = dist(60), d120 = dist(120), d144 = dist(144);
  if (d144 < d120 && d144 < d60 && d144 < d30) return 144;
  if (d120 < d60 && d120 < d30) return 120;
  if (d60 < d30) return 60;
  return 30;
}

}  // namespace

// ---- names ------------------------------------------------------------------------------------

std::string_view quality_name(CaptureQuality q) {
  switch (q) {
    case CaptureQuality::low: return "low";
    case CaptureQuality::medium: return "medium";
    case CaptureQuality::high: return "high";
    case CaptureQuality::ultra: return "ultra";
  }
  // Reached only for a value outside the listed enumerators.
  return "high";
}

std::string_view corner_name(Corner c) {
  switch (c) {
    case Corner::top_left: return "top-left";
    case Corner::top_right: return "top-right";
    case Corner::bottom_left: return "bottom-left";
    case Corner::bottom_right: return "bottom-right";
    case Corner::middle_left: return "middle-left";
  }
  return "middle-left";
}

// Reverse lookup through `quality_name`, so the names live in one place; the match is exact and
// case-sensitive.
std::optional<CaptureQuality> quality_from_name(std::string_view s) {
  for (auto q : {CaptureQuality::low, CaptureQuality::medium, CaptureQuality::high, CaptureQuality::ultra}) {
    if (quality_name(q) == s) return q;
  }
  return std::nullopt;
}

std::optional<Corner> corner_from_name(std::string_view s) {
  for (auto c : {Corner::top_left, Corner::top_right, Corner::bottom_left, Corner::bottom_right, Corner::middle_left}) {
    if (corner_name(c) == s) return c;
  }
  return std::nullopt;
}

Result<Corner> deserialize_corner(const Json& j) {
  return read_variant<Corner>(j, corner_from_name, "Corner",
                              "`top-left`, `top-right`, `bottom-left`, `bottom-right`, `middle-left`");
}

// ---- JSON ----------------------------------------------------------------------------------------

Json WebcamMode::to_json() const {
  Json j = Json::object();
  j["width"] = width;
  j["height"] = height;
  j["fps"] = fps;
  j["format"] = format;
  return j;
}

// Stricter than `read_record`: the array form must have exactly four elements, and the object form
// must name all four keys. Other keys are ignored.
Result<WebcamMode> WebcamMode::from_json(const Json& j) {
  WebcamMode m;
  constexpr std::string_view kType = "struct WebcamMode";
  if (j.is_array()) {
    if (j.size() != 4) {
      return error("invalid length " + std::to_string(j.size()) + ", expected struct WebcamMode with 4 elements");
    }
    if (Status st = assign(m.width, read_u32(j[0])); !st) return in_field("width", std::move(st).take_error());
    if (Status st = assign(m.height, read_u32(j[1])); !st) return in_field("height", std::move(st).take_error());
    if (Status st = assign(m.fps, read_f64(j[2])); !st) return in_field("fps", std::move(st).take_error());
    if (Status st = assign(m.format, read_string(j[3])); !st) return in_field("format", std::move(st).take_error());
    return m;
  }
  if (!j.is_object()) return wrong_type(j, kType);
  // Tracks which required keys appeared, in the order of `names`.
  // {"width":1280,"height":720,"fps":30} ends with "missing field `format`".
  bool seen[4] = {false, false, false, false};
  const char* names[4] = {"width", "height", "fps", "format"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    Status st;
    if (k == "width") {
      st = assign(m.width, read_u32(it.value()));
      seen[0] = true;
    } else if (k == "height") {
      st = assign(m.height, read_u32(it.value()));
      seen[1] = true;
    } else if (k == "fps") {
      st = assign(m.fps, read_f64(it.value()));
      seen[2] = true;
    } else if (k == "format") {
      st = assign(m.format, read_string(it.value()));
      seen[3] = true;
    }
    // An unrecognised key leaves `st` default-constructed, which is treated as success, so it
    // passes here.
    if (!st) return in_field(k, std::move(st).take_error());
  }
  for (int i = 0; i < 4; ++i) {
    if (!seen[i]) return error(std::string("missing field `") + names[i] + "`");
  }
  return m;
}

Json WebcamSettings::to_json() const {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["device"] = json_or_null(device);
  // An absent mode is written as null, which the "mode" reader turns back into no value.
  j["mode"] = mode ? mode->to_json() : Json(nullptr);
  j["x"] = x;
  j["y"] = y;
  j["width"] = width;
  j["mirror"] = mirror;
  return j;
}

Result<WebcamSettings> WebcamSettings::from_json(const Json& j) {
  return read_record<WebcamSettings>(j, WebcamSettings{}, webcam_fields(), "struct WebcamSettings");
}

// Uses the same key names as `settings_fields`, so output read back through `from_json` restores
// every field.
Json RecorderSettings::to_json() const {
  Json j = Json::object();
  j["clipSeconds"] = clip_seconds;
  j["monitor"] = json_or_null(monitor);
  j["gameAudio"] = game_audio;
  j["microphone"] = microphone;
  j["callVoicesInClips"] = call_voices_in_clips;
  j["soundEffects"] = sound_effects;
  j["autoClip"] = auto_clip;
  j["autoClipDota"] = auto_clip_dota;
  j["fps"] = fps;
  j["height"] = height;
  j["quality"] = std::string(quality_name(quality));
  j["captureCursor"] = capture_cursor;
  j["gamesFirst"] = games_first;
  j["startOnLaunch"] = start_on_launch;
  j["saveHotkey"] = save_hotkey;
  j["sessionHotkey"] = session_hotkey;
  j["webcam"] = webcam.to_json();
  j["watermarkPlace"] = std::string(corner_name(watermark_place));
  j["watermark"] = watermark;
  return j;
}

std::string RecorderSettings::to_compact() const { return to_json().dump(); }
// Two-space indented text; this is what `SettingsStore::save` writes to disk.
std::string RecorderSettings::to_pretty() const { return to_json().dump(2); }

// Missing keys keep their `default_settings` values. The result is not sanitised here;
// `SettingsStore::load` does that.
Result<RecorderSettings> RecorderSettings::from_json(const Json& j) {
  return read_record<RecorderSettings>(j, default_settings(), settings_fields(), "struct RecorderSettings");
}

Result<RecorderSettings> RecorderSettings::from_text(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return std::move(j).take_error();
  return from_json(*j);
}

// ---- defaults and sanitising ----------------------------------------------------------------------

RecorderSettings default_settings() { return RecorderSettings{}; }

// A shortcut must parse and carry Alt or Control, or else be a function key. Anything failing
// `parse_shortcut` is unusable.
bool hotkey_usable(std::string_view text) {
  auto s = parse_shortcut(text);
  if (!s) return false;
  return (s->modifiers & (kAlt | kControl)) != 0 || s->is_function_key();
}

// Compares parsed shortcuts, so two spellings of one combination match. If either side fails to
// parse, it falls back to an ASCII case-insensitive text comparison.
bool same_hotkey(std::string_view a, std::string_view b) {
  auto sa = parse_shortcut(a);
  auto sb = parse_shortcut(b);
  if (sa && sb) return *sa == *sb;
  return ascii_iequal(a, b);
}

RecorderSettings sanitize_settings(RecorderSettings s) {
  // The clip length stays within 5 to 600 seconds: 3 becomes 5 and 900 becomes 600.
  s.clip_seconds = std::clamp<std::uint32_t>(s.clip_seconds, 5, 600);
  blank_to_null(s.monitor);
  s.webcam.x = finite_or(s.webcam.x, 0.73, 0.0, 1.0);
  s.webcam.y = finite_or(s.webcam.y, 0.71, 0.0, 1.0);
  s.webcam.width = finite_or(s.webcam.width, 0.25, 0.1, 0.6);
  blank_to_null(s.webcam.device);
  s.fps = nearest_fps(s.fps);
  // Only 0 or one of the four listed heights survives; any other height becomes 0.
  if (s.height != 0 && s.height != 720 && s.height != 1080 && s.height != 1440 && s.height != 2160) s.height = 0;
  if (!hotkey_usable(s.save_hotkey)) s.save_hotkey = "F8";
  // The session hotkey must be usable and differ from the save hotkey. If not, it takes F9, or F8
  // when F9 is the save key. With save "F9" and session "F9", the session key becomes "F8".
  if (!hotkey_usable(s.session_hotkey) || same_hotkey(s.session_hotkey, s.save_hotkey)) {
    s.session_hotkey = same_hotkey("F9", s.save_hotkey) ? "F8" : "F9";
  }
  return s;
}

// ---- the file and the store ---------------------------------------------------------------------------

std::optional<fs::path> settings_path() {
  // XDG_CONFIG_HOME counts only when set, non-empty and absolute; otherwise HOME/.config is used.
  // With neither, there is no settings file. HOME=/home/u gives
  // /home/u/.config/<identifier>/recorder.json.
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    base = fs::path(home) / ".config";
  }
  return base / kAppIdentifier / "recorder.json";
}

// A fixed path wins; otherwise the path is recomputed from the environment on every call.
std::optional<fs::path> SettingsStore::file() const { return file_fixed_ ? file_ : settings_path(); }

// Only the first call reads the file. A missing path, unreadable file or invalid content falls
// back to defaults without error, and the cache then holds until `save` replaces it. Each call
// returns a copy.
RecorderSettings SettingsStore::load() {
  std::lock_guard lock(mu_);
  if (!cache_) {
    RecorderSettings s = default_settings();
    if (auto path = file()) {
      if (auto bytes = read_file(*path)) {
        auto parsed = RecorderSettings::from_text(*bytes);
        if (parsed) s = sanitize_settings(std::move(parsed).value());
      }
    }
    cache_ = std::move(s);
  }
  return *cache_;
}

// The cache changes only after the write succeeds, so a failed save leaves both the file and
// `load` answering the old settings.
Status SettingsStore::save(const RecorderSettings& settings) {
  auto path = file();
  if (!path) return error(ErrorCode::no_config_dir);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return error(ec.message());
  // The file is written without the store's lock: only the cache swap takes it.
  Status st = write_file_atomic(*path, settings.to_pretty(), "recorder.json.tmp");
  if (!st) return st;
  std::lock_guard lock(mu_);
  cache_ = settings;
  return {};
}

// Without a registered store, the defaults are answered each time and nothing is cached.
RecorderSettings load_settings(const host::App& app) {
  auto store = app.state<SettingsStore>();
  if (!store) return default_settings();
  return store->load();
}

}  // namespace zentrova::recorder
