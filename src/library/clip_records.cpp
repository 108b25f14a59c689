/*
 * Reads and writes a clip's ".json" details sidecar, builds the entry the page gets for one clip,
 * picks names for new clips and guards concurrent detail writes. Details parse either as an object
 * keyed by name or as a positional array, both through `set_field`, whose case numbers follow
 * `kMetaKeys`. `clip_entry` combines the clip's own stat, its details, its poster and a summary of
 * its ".events.json" sidecar, where the events file's game wins over the details' game. Detail
 * writers serialise through a process-wide table of recursive mutexes, one per folder device/inode
 * and file name, and each entry is dropped once nobody holds or waits for it.
 */
#include "library/clip_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "core/fs.h"
#include "core/log.h"

namespace zentrova::library {

namespace {

// `is_corner_name` matches a name against exactly these five strings, so any other text read from
// a sidecar as `watermarkCorner` fails the whole record.
constexpr std::string_view kCorners[] = {"top-left", "top-right", "bottom-left", "bottom-right", "middle-left"};

// An empty string counts as blank, so an empty map name in the events file leaves the context
// without a map.
bool is_blank(std::string_view s) {
  // ASCII and the common Unicode blanks (NBSP, ideographic space, the general spaces).
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    std::string_view rest = s.substr(i);
    bool matched = false;
    // Each listed multi-byte sequence is consumed whole; a sequence that only partly matches falls
    // through to the range test below.
    for (std::string_view blank : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                   "\xE2\x81\x9F", "\xE3\x80\x80"}) {
      if (rest.substr(0, blank.size()) == blank) {
        i += blank.size();
        matched = true;
        break;
      }
    }
    // A run of three bytes starting E2 80 whose third byte lies in 80..8A is consumed as one blank
    // character.
    if (!matched && rest.size() >= 3 && static_cast<unsigned char>(rest[0]) == 0xE2 &&
        static_cast<unsigned char>(rest[1]) == 0x80 && static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
      i += 3;
      matched = true;
    }
    if (!matched) return false;
  }
  return true;
}

// Any number that is not an integer fails, and so does any integer below zero or above 4294967295.
std::optional<std::uint32_t> as_u32(const Json& v) {
  // The unsigned case comes first, so a value beyond the signed 64-bit range is never read through
  // `int64_t`.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// Same as `as_u32` but with no upper bound besides the type's own; negative values still fail.
std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Reads one optional member: null means absent; a wrong type fails the record.
template <class T, class F>
bool read_opt(const Json& v, std::optional<T>& out, F convert) {
  // Null clears the field even when an earlier duplicate key had set it.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto r = convert(v);
  if (!r) return false;
  out = *r;
  return true;
}

std::optional<std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<double> as_f64(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}
std::optional<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
std::optional<std::string> as_corner(const Json& v) {
  if (!v.is_string() || !is_corner_name(v.get<std::string>())) return std::nullopt;
  return v.get<std::string>();
}

// Each case number is both the key's position in `kMetaKeys` and the element's position in the
// array form, so the three must change together.
bool set_field(ClipMeta& m, std::size_t index, const Json& v) {
  switch (index) {
    case 0: {
      // Unlike the other fields, `version` is not optional: a null here fails the whole record.
      auto ver = as_u32(v);
      if (!ver) return false;
      m.version = *ver;
      return true;
    }
    case 1: return read_opt(v, m.duration_seconds, as_f64);
    case 2: return read_opt(v, m.width, as_u32);
    case 3: return read_opt(v, m.height, as_u32);
    case 4: return read_opt(v, m.cloud_clip_id, as_string);
    case 5: return read_opt(v, m.title, as_string);
    case 6: return read_opt(v, m.game, as_string);
    case 7: return read_opt(v, m.watermark, as_bool);
    case 8: return read_opt(v, m.watermark_corner, as_corner);
    default: return true;
  }
}

constexpr std::string_view kMetaKeys[] = {"version", "durationSeconds", "width",     "height",         "cloudClipId",
                                          "title",   "game",            "watermark", "watermarkCorner"};

}  // namespace

bool is_corner_name(std::string_view name) {
  return std::find(std::begin(kCorners), std::end(kCorners), name) != std::end(kCorners);
}

// Only the last extension is replaced, so "a.mp4" with "events.json" becomes "a.events.json", and
// a clip "a.events.mp4" gets the details "a.events.json".
fs::path sidecar_path(const fs::path& clip, std::string_view extension) {
  fs::path p = clip;
  p.replace_extension(std::string(extension));
  return p;
}

fs::path nth_clip_name(const fs::path& clip, unsigned i) {
  // Both 0 and 1 give the name unchanged; e.g. "Clip.mp4" with i = 3 gives "Clip_3.mp4".
  if (i <= 1) return clip;
  fs::path p = clip;
  p.replace_filename(clip.stem().string() + "_" + std::to_string(i) + clip.extension().string());
  return p;
}

bool clip_name_free(const fs::path& clip) {
  const auto absent = [](const fs::path& p) {
    struct stat st {};
    // `lstat` does not follow links, so a dangling link counts as taken, and any error besides
    // ENOENT (a denied permission, say) counts as taken too.
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
  };
  if (!absent(clip)) return false;
  for (const char* ext : kClipSidecars) {
    if (!absent(sidecar_path(clip, ext))) return false;
  }
  // Names whose sidecars overlap: the details of "<stem>.events.mp4" are this clip's events
  // file, and the events file of "<base>.mp4" is the details of a clip "<base>.events.mp4".
  // Neither clip may be there, whether or not that sidecar exists yet.
  constexpr std::string_view kEvents = ".events";
  const std::string stem = clip.stem().string();
  const std::string extension = clip.extension().string();
  // For "base.mp4" this checks "base.events.mp4"; the next test, for "base.events.mp4", checks
  // "base.mp4".
  if (!absent(clip.parent_path() / (stem + std::string(kEvents) + extension))) return false;
  // The length test keeps a stem that is exactly ".events" from being stripped to an empty name.
  if (stem.size() > kEvents.size() && stem.ends_with(kEvents) &&
      !absent(clip.parent_path() / (stem.substr(0, stem.size() - kEvents.size()) + extension))) {
    return false;
  }
  return true;
}

Result<fs::path> file_clip_part(const fs::path& part, const fs::path& first, unsigned from) {
  constexpr unsigned kNames = 100;
  // With from = 1 the names tried are "Clip.mp4", "Clip_2.mp4", up to "Clip_100.mp4"; a `from` of
  // 0 is treated as 1.
  for (unsigned i = std::max(from, 1u); i < std::max(from, 1u) + kNames; ++i) {
    fs::path name = nth_clip_name(first, i);
    if (!clip_name_free(name)) continue;
    if (rename_no_replace(part, name)) return name;
    // EEXIST means the name was taken after `clip_name_free` checked it, so the loop moves on to
    // the next name.
    if (errno != EEXIST) return error(errno_text(errno));  // else taken since it was looked at
  }
  // Every one of the 100 names was taken, so the answer carries the text for EEXIST.
  return error(errno_text(EEXIST));
}

Json ClipMeta::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  // A non-finite duration is written as null, so reading the file back yields no duration.
  j["durationSeconds"] = duration_seconds && std::isfinite(*duration_seconds) ? Json(*duration_seconds) : Json(nullptr);
  j["width"] = json_or_null(width);
  j["height"] = json_or_null(height);
  if (cloud_clip_id) j["cloudClipId"] = *cloud_clip_id;
  if (title) j["title"] = *title;
  if (game) j["game"] = *game;
  if (watermark) j["watermark"] = *watermark;
  if (watermark_corner) j["watermarkCorner"] = *watermark_corner;
  return j;
}

// A text that fails strict parsing, or parses to anything other than an object or an array, gives
// no details.
std::optional<ClipMeta> ClipMeta::from_text(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return std::nullopt;
  ClipMeta m;
  if (j->is_object()) {
    bool have_version = false;
    for (auto it = j->begin(); it != j->end(); ++it) {
      for (std::size_t i = 0; i < std::size(kMetaKeys); ++i) {
        // Keys not in `kMetaKeys` are skipped, so newer files with extra keys still load.
        if (kMetaKeys[i] != it.key()) continue;
        if (!set_field(m, i, it.value())) return std::nullopt;
        if (i == 0) have_version = true;
      }
    }
    if (!have_version) return std::nullopt;
    return m;
  }
  if (j->is_array()) {
    // Fewer than four elements or more than nine fails; e.g. [1, 12.5, 1920, 1080] gives version
    // 1, 12.5 seconds, 1920x1080, and the remaining fields absent.
    if (j->size() < 4 || j->size() > 9) return std::nullopt;
    for (std::size_t i = 0; i < j->size(); ++i) {
      if (!set_field(m, i, (*j)[i])) return std::nullopt;
    }
    return m;
  }
  return std::nullopt;
}

Json ClipContext::to_json() const {
  Json j = Json::object();
  j["map"] = json_or_null(map);
  j["matchId"] = json_or_null(match_id);
  j["matchStartedAtMs"] = json_or_null(match_started_at_ms);
  // The rounds range goes out as a two-element array [first, last].
  j["rounds"] = rounds ? Json::array({rounds->first, rounds->second}) : Json(nullptr);
  j["kills"] = kills;
  j["multiKill"] = json_or_null(multi_kill);
  j["hero"] = json_or_null(hero);
  return j;
}

Json ClipEntry::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  j["sizeBytes"] = size_bytes;
  j["createdAtMs"] = created_at_ms;
  j["posterPath"] = json_or_null(poster_path);
  j["durationSeconds"] = duration_seconds && std::isfinite(*duration_seconds) ? Json(*duration_seconds) : Json(nullptr);
  j["width"] = json_or_null(width);
  j["height"] = json_or_null(height);
  j["session"] = session;
  j["cloudClipId"] = json_or_null(cloud_clip_id);
  j["title"] = json_or_null(title);
  j["game"] = json_or_null(game);
  j["context"] = context ? context->to_json() : Json(nullptr);
  j["watermark"] = json_or_null(watermark);
  j["watermarkCorner"] = json_or_null(watermark_corner);
  return j;
}

std::optional<ClipMeta> read_clip_meta(const fs::path& clip) {
  auto bytes = read_file(sidecar_path(clip, "json"));
  if (!bytes) return std::nullopt;
  return ClipMeta::from_text(*bytes);
}

// Both the clip path and the folder path reaching it through a link give the same key, because the
// folder is identified by its device and inode.
ClipMetaKey clip_meta_key(const fs::path& clip) {
  const fs::path details = sidecar_path(clip, "json");
  fs::path folder = details.parent_path();
  // A bare file name has an empty parent, which would fail `stat`; the current folder is looked at
  // instead.
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return ClipMetaKey{st.st_dev, st.st_ino, details.filename().string()};
  std::error_code ec;
  fs::path whole = fs::absolute(details, ec);
  // Device and inode 0 mark a key made from path text, which is absolute when `absolute` succeeds.
  return ClipMetaKey{0, 0, (ec ? details : whole).lexically_normal().string()};
}

namespace {

// The locks of the details in use: an entry lives while a `ClipMetaLock` holds its mutex.
struct ClipMetaLocks {
  std::mutex mu;
  // These are weak pointers, so the table never keeps a mutex alive; each live `ClipMetaLock` owns
  // it.
  std::map<ClipMetaKey, std::weak_ptr<std::recursive_mutex>> held;
};

ClipMetaLocks& clip_meta_locks() {
  static ClipMetaLocks locks;
  return locks;
}

}  // namespace

// `lock_` is declared after `mutex_`, so `*mutex_` is set before the lock is taken; this blocks
// until the clip's mutex is free.
ClipMetaLock::ClipMetaLock(ClipMetaKey key, std::shared_ptr<std::recursive_mutex> mutex)
    : key_(std::move(key)), mutex_(std::move(mutex)), lock_(*mutex_) {}

ClipMetaLock::~ClipMetaLock() {
  if (!mutex_) return;  // moved from
  // Unlocked first, so a waiter can proceed before this thread contends for the table mutex.
  lock_.unlock();
  ClipMetaLocks& locks = clip_meta_locks();
  std::lock_guard guard(locks.mu);
  mutex_.reset();
  auto it = locks.held.find(key_);
  // `expired` is checked under the table mutex: if another thread has just taken this entry in
  // `lock_clip_meta`, its shared pointer keeps the entry alive and it stays.
  if (it != locks.held.end() && it->second.expired()) locks.held.erase(it);
}

ClipMetaLock lock_clip_meta(const fs::path& clip) {
  ClipMetaKey key = clip_meta_key(clip);
  std::shared_ptr<std::recursive_mutex> mutex;
  {
    ClipMetaLocks& locks = clip_meta_locks();
    std::lock_guard guard(locks.mu);
    // `operator[]` inserts an empty slot for a new key; `lock()` then yields null for both a new
    // and an expired slot, and a fresh mutex goes in.
    std::weak_ptr<std::recursive_mutex>& slot = locks.held[key];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<std::recursive_mutex>();
      slot = mutex;
    }
  }
  // Waited for outside the table's own lock: other clips' locks go on meanwhile.
  return ClipMetaLock(std::move(key), std::move(mutex));
}

bool clip_meta_locked(const fs::path& clip) {
  // The answer is a snapshot taken under the table mutex and may change as soon as that is
  // released.
  const ClipMetaKey key = clip_meta_key(clip);
  ClipMetaLocks& locks = clip_meta_locks();
  std::lock_guard guard(locks.mu);
  auto it = locks.held.find(key);
  return it != locks.held.end() && !it->second.expired();
}

Status store_clip_meta(const fs::path& clip, const ClipMeta& meta) {
  fs::path path = sidecar_path(clip, "json");
  std::string text;
  try {
    // Serialising happens before the lock, so a throwing `dump` returns an error without touching
    // the file and the lock covers only the write.
    text = meta.to_json().dump(2);
  } catch (const std::exception& e) {
    log_line("recorder", std::string("could not write clip details: ") + e.what());
    return error(e.what());
  }
  // The mutex is recursive because callers such as `ensure_poster` already hold this clip's lock
  // when they call here.
  auto lock = lock_clip_meta(clip);
  // Through a temporary file: a full disk leaves the old sidecar or none, never a cut one.
  Status st = write_file_atomic(path, text);
  if (!st) log_line("recorder", "could not write " + path_text(path) + ": " + st.error());
  return st;
}

void remove_clip_files(const fs::path& clip) {
  ::unlink(clip.c_str());
  for (const char* ext : kClipSidecars) ::unlink(sidecar_path(clip, ext).c_str());
}

std::optional<std::pair<std::string, ClipContext>> clip_context(const fs::path& clip) {
  fs::path events = sidecar_path(clip, "events.json");
  struct stat st {};
  // An events file over 1 MiB (1048576 bytes) is not read at all, and neither is one that cannot
  // be looked at.
  if (::stat(events.c_str(), &st) != 0 || st.st_size > 1048576) return std::nullopt;
  auto bytes = read_file(events);
  if (!bytes) return std::nullopt;
  auto j = parse_json_strict(*bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto game_it = j->find("game");
  if (game_it == j->end() || !game_it->is_string()) return std::nullopt;
  std::string game = game_it->get<std::string>();
  // Only these two games give a context; any other value gives none, so `clip_entry` falls back to
  // the details' game.
  if (game != "cs2" && game != "dota2") return std::nullopt;

  ClipContext ctx;
  if (auto m = j->find("map"); m != j->end() && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    std::string map = m->get<std::string>();
    if (!is_blank(map)) ctx.map = map;
  }
  if (auto m = j->find("match"); m != j->end() && !m->is_null()) {
    if (!m->is_object()) return std::nullopt;
    if (auto id = m->find("id"); id != m->end() && !id->is_null()) {
      if (!id->is_string()) return std::nullopt;
      // An empty match id is treated as absent, while any non-string id fails the whole context.
      if (!id->get<std::string>().empty()) ctx.match_id = id->get<std::string>();
    }
    if (auto at = m->find("startedAtMs"); at != m->end() && !at->is_null()) {
      auto v = as_u64(*at);
      if (!v) return std::nullopt;
      ctx.match_started_at_ms = *v;
    }
  }
  std::optional<std::uint32_t> best_multi;
  std::optional<std::string> last_weapon;
  if (auto evs = j->find("events"); evs != j->end() && !evs->is_null()) {
    if (!evs->is_array()) return std::nullopt;
    // Any event that is not an object, has no string kind or has a badly typed field fails the
    // whole context, not just that event.
    for (const Json& e : *evs) {
      if (!e.is_object()) return std::nullopt;
      auto kind_it = e.find("kind");
      if (kind_it == e.end() || !kind_it->is_string()) return std::nullopt;
      std::string kind = kind_it->get<std::string>();
      std::optional<std::uint32_t> round, round_kills;
      std::optional<std::string> weapon;
      if (auto r = e.find("round"); r != e.end() && !r->is_null()) {
        round = as_u32(*r);
        if (!round) return std::nullopt;
      }
      if (auto r = e.find("roundKills"); r != e.end() && !r->is_null()) {
        round_kills = as_u32(*r);
        if (!round_kills) return std::nullopt;
      }
      if (auto w = e.find("weapon"); w != e.end() && !w->is_null()) {
        if (!w->is_string()) return std::nullopt;
        weapon = w->get<std::string>();
      }
      // Both kinds count toward `kills`, so a headshot event adds one kill.
      if (kind == "kill" || kind == "headshot") ++ctx.kills;
      // Only these three kinds with a `roundKills` value feed the best multi-kill; other kinds'
      // counts are ignored.
      if ((kind == "ace" || kind == "rampage" || kind == "multiKill") && round_kills) {
        best_multi = std::max(best_multi.value_or(0), *round_kills);
      }
      // Rounds are tracked only for cs2; e.g. events in rounds 4, 2 and 9 give the range (2, 9).
      if (round && game == "cs2") {
        if (!ctx.rounds) ctx.rounds = std::make_pair(*round, *round);
        ctx.rounds->first = std::min(ctx.rounds->first, *round);
        ctx.rounds->second = std::max(ctx.rounds->second, *round);
      }
      if (weapon) last_weapon = weapon;
    }
  }
  // A best of 2 gives no multi-kill, 4 gives 4, and 7 is capped to 5.
  if (best_multi && *best_multi >= 3) ctx.multi_kill = std::min<std::uint32_t>(*best_multi, 5);
  // For dota2 the hero is the weapon of the last event that named one, if any did.
  if (game == "dota2") ctx.hero = last_weapon;
  return std::make_pair(game, ctx);
}

std::optional<ClipEntry> clip_entry(const fs::path& clip) {
  struct stat st {};
  // `stat` follows links, so a clip reached through a link reports the target's size and time.
  if (::stat(clip.c_str(), &st) != 0) return std::nullopt;
  // A modification time before the epoch cannot be turned into an unsigned millisecond count, so
  // such a clip is not listed.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  if (!clip.has_filename()) return std::nullopt;
  ClipEntry e;
  // The modification time serves as the creation time; e.g. tv_sec 12 and tv_nsec 345678901 give
  // 12345 ms.
  e.created_at_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  e.size_bytes = static_cast<std::uint64_t>(st.st_size);
  fs::path poster = sidecar_path(clip, "jpg");
  e.name = path_text(clip.filename());
  e.path = path_text(clip);
  ClipMeta meta;
  meta.version = 0;
  bool have_meta = false;
  if (auto m = read_clip_meta(clip)) {
    meta = *m;
    have_meta = true;
  }
  auto ctx = clip_context(clip);
  e.game = ctx ? std::optional<std::string>(ctx->first) : (have_meta ? meta.game : std::nullopt);
  if (ctx) e.context = ctx->second;
  // `rfind` starting at position 0 only tests whether the name starts with the prefix.
  e.session = e.name.rfind("Zentrova_Session_", 0) == 0;
  struct stat pst {};
  // A poster counts only as a regular file reached by `stat`; a folder of that name gives no
  // poster path.
  if (::stat(poster.c_str(), &pst) == 0 && S_ISREG(pst.st_mode)) e.poster_path = path_text(poster);
  // Without readable details, these fields stay absent and only the stat data, poster and context
  // fill the entry.
  if (have_meta) {
    e.duration_seconds = meta.duration_seconds;
    e.width = meta.width;
    e.height = meta.height;
    e.cloud_clip_id = meta.cloud_clip_id;
    e.title = meta.title;
    e.watermark = meta.watermark;
    e.watermark_corner = meta.watermark_corner;
  }
  return e;
}

Result<Json> clip_entry_or_not_found(const std::optional<ClipEntry>& entry) {
  if (!entry) return error(ErrorCode::clip_not_found);
  return entry->to_json();
}

}  // namespace zentrova::library
