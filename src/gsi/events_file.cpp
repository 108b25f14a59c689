/*
 * Keeps the per-game event history bounded, writes the events that fall within a clip's time span
 * to a JSON sidecar beside the clip, and parses such sidecars back. Writing flows from the history
 * through clip_events_json, which filters and makes times relative, to write_clip_events, which
 * writes atomically and logs failures; write_game_events_for_clip supplies each game's record
 * under its lock. Reading parses with a callback that rejects repeated members, then accepts each
 * record in object or positional array form through small typed readers sharing one error wording.
 */
#include "gsi/events_file.h"

#include <limits>
#include <set>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "gsi/text.h"

namespace zentrova::gsi {

void prune_event_history(EventHistory& history, std::uint64_t now_ms) {
  // At now 10,900,000 ms the threshold is 100,000, so an entry at 99,999 goes; when now is under
  // three hours the threshold is 0. Only the front is examined, and the loop stops at the first
  // entry that is both recent enough and within the count limit.
  const std::uint64_t threshold = now_ms > kHistoryMaxAgeMs ? now_ms - kHistoryMaxAgeMs : 0;
  while (!history.empty()) {
    if (history.size() > kHistoryMaxEntries || history.front().at_ms < threshold) history.pop_front();
    else break;
  }
}

std::optional<std::string> clip_events_json(std::string_view game, const std::optional<std::string>& map,
                                            const std::optional<MatchHead>& match, const EventHistory& history,
                                            SysTime start, SysTime end) {
  const std::uint64_t start_ms = ms_from_sys(start);
  const std::uint64_t end_ms = ms_from_sys(end);
  Json events = Json::array();
  for (const auto& e : history) {
    // Both ends are inclusive, and "t" is the offset from start in seconds: an event at 12,500 ms
    // with start 10,000 ms gets 2.5.
    if (e.at_ms < start_ms || e.at_ms > end_ms) continue;
    Json item = Json::object();
    item["t"] = static_cast<double>(e.at_ms - start_ms) / 1000.0;
    item["kind"] = e.kind;
    if (e.round) item["round"] = *e.round;
    if (e.round_kills) item["roundKills"] = *e.round_kills;
    if (e.weapon) item["weapon"] = *e.weapon;
    if (e.detail) item["detail"] = *e.detail;
    events.push_back(std::move(item));
  }
  // No event in the span means no text, and so no sidecar is written.
  if (events.empty()) return std::nullopt;
  Json doc = Json::object();
  doc["version"] = 2;
  doc["game"] = std::string(game);
  if (map && !is_blank(*map)) doc["map"] = *map;
  if (match) {
    Json head = Json::object();
    // A match head is always written whole: a missing id becomes "" and a missing start 0.
    head["id"] = match->id.value_or("");
    head["startedAtMs"] = match->started_at_ms.value_or(0);
    doc["match"] = std::move(head);
  }
  doc["events"] = std::move(events);
  // Indented two spaces; invalid UTF-8 in strings is replaced rather than throwing.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

fs::path events_sidecar_path(const fs::path& clip) {
  fs::path p = clip;
  // "clip.mp4" becomes "clip.events.json"; a name without an extension gains ".events.json".
  p.replace_extension("events.json");
  return p;
}

EventsWrite write_clip_events(const fs::path& clip, std::string_view game, const std::optional<std::string>& map,
                              const std::optional<MatchHead>& match, const EventHistory& history, SysTime start,
                              SysTime end) {
  auto text = clip_events_json(game, map, match, history, start, end);
  if (!text) return EventsWrite::no_events;
  // A failed write is logged under the game's name and reported as failed, so callers can still
  // tell that events existed.
  if (auto st = write_file_atomic(events_sidecar_path(clip), *text); !st) {
    log_line(game, "could not write events: " + st.error());
    return EventsWrite::failed;
  }
  return EventsWrite::written;
}

template <>
bool write_game_events_for_clip<Cs2>(const host::App& app, const fs::path& clip, SysTime start, SysTime end) {
  auto record = app.state<Cs2>();
  if (!record) return false;
  std::lock_guard lock(record->mu);
  std::optional<MatchHead> match;
  // An empty CS2 match id means no match head. Comparing with no_events makes a failed write count
  // as true.
  if (!record->match_id.empty()) match = MatchHead{record->match_id, record->match_started_ms};
  return write_clip_events(clip, "cs2", record->map_name, match, record->history, start, end) !=
         EventsWrite::no_events;
}

template <>
bool write_game_events_for_clip<Dota2>(const host::App& app, const fs::path& clip, SysTime start, SysTime end) {
  auto record = app.state<Dota2>();
  if (!record) return false;
  std::lock_guard lock(record->mu);
  std::optional<MatchHead> match;
  // Dota 2 uses an unset id for no match, and its sidecars never carry a map.
  if (record->match_id) match = MatchHead{record->match_id, record->match_started_ms};
  return write_clip_events(clip, "dota2", std::nullopt, match, record->history, start, end) !=
         EventsWrite::no_events;
}

// ---- reading ------------------------------------------------------------------------------

namespace {

// The type wording of reader errors, e.g. "integer `-3`" or "floating point `1.5`".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<std::optional<std::string>> opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

template <class T>
Result<std::optional<T>> opt_unsigned(const Json& v, std::string_view name) {
  if (v.is_null()) return std::optional<T>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return error("invalid value: " + describe(v) + ", expected " + std::string(name));
    return std::optional<T>(static_cast<T>(n));
  }
  if (v.is_number_integer()) return error("invalid value: " + describe(v) + ", expected " + std::string(name));
  return invalid_type(v, name);
}

// Evaluates a Result, returns its error from the enclosing function on failure, and otherwise
// moves the value into target.
#define TRY_ASSIGN(target, expr)                       \
  do {                                                 \
    auto r_ = (expr);                                  \
    if (!r_) return std::move(r_).take_error();        \
    target = std::move(*r_);                           \
  } while (0)

// The positional form must be exactly [id, startedAtMs]; the object form ignores unknown keys and
// leaves missing ones unset.
Result<MatchHead> read_match(const Json& v) {
  MatchHead m;
  if (v.is_array()) {
    if (v.size() != 2) return error("invalid length " + std::to_string(v.size()) + ", expected struct MatchHead with 2 elements");
    TRY_ASSIGN(m.id, opt_string(v[0]));
    TRY_ASSIGN(m.started_at_ms, opt_unsigned<std::uint64_t>(v[1], "u64"));
    return m;
  }
  if (!v.is_object()) return invalid_type(v, "struct MatchHead");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "id") TRY_ASSIGN(m.id, opt_string(it.value()));
    else if (it.key() == "startedAtMs") TRY_ASSIGN(m.started_at_ms, opt_unsigned<std::uint64_t>(it.value(), "u64"));
  }
  return m;
}

// The positional form is [kind, round, roundKills, weapon]; in the object form only "kind" is
// required, and "detail" and other keys are skipped.
Result<Event> read_event(const Json& v) {
  Event e;
  if (v.is_array()) {
    if (v.size() != 4) return error("invalid length " + std::to_string(v.size()) + ", expected struct Event with 4 elements");
    if (!v[0].is_string()) return invalid_type(v[0], "a string");
    e.kind = v[0].get<std::string>();
    TRY_ASSIGN(e.round, opt_unsigned<std::uint32_t>(v[1], "u32"));
    TRY_ASSIGN(e.round_kills, opt_unsigned<std::uint32_t>(v[2], "u32"));
    TRY_ASSIGN(e.weapon, opt_string(v[3]));
    return e;
  }
  if (!v.is_object()) return invalid_type(v, "struct Event");
  bool has_kind = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    if (k == "kind") {
      if (!it.value().is_string()) return invalid_type(it.value(), "a string");
      e.kind = it.value().get<std::string>();
      has_kind = true;
    } else if (k == "round") {
      TRY_ASSIGN(e.round, opt_unsigned<std::uint32_t>(it.value(), "u32"));
    } else if (k == "roundKills") {
      TRY_ASSIGN(e.round_kills, opt_unsigned<std::uint32_t>(it.value(), "u32"));
    } else if (k == "weapon") {
      TRY_ASSIGN(e.weapon, opt_string(it.value()));
    }
  }
  if (!has_kind) return error("missing field `kind`");
  return e;
}

// One bad event fails the whole list.
Result<std::vector<Event>> read_events(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<Event> out;
  for (const auto& item : v) {
    auto e = read_event(item);
    if (!e) return std::move(e).take_error();
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::optional<MatchHead>> opt_match(const Json& v) {
  if (v.is_null()) return std::optional<MatchHead>();
  auto m = read_match(v);
  if (!m) return std::move(m).take_error();
  return std::optional<MatchHead>(std::move(*m));
}

}  // namespace

Result<EventsFile> read_events_file(std::string_view bytes) {
  // Repeated members make the document unreadable: track the keys of every open object.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  // Each opened object pushes a fresh key set and each close pops it, so a key may recur at other
  // depths or in sibling objects, but a repeat within one object sets duplicate. Returning true
  // keeps every parsed value.
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  // With exceptions off, malformed input yields a discarded value instead of throwing.
  Json doc = Json::parse(bytes.begin(), bytes.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return error("malformed JSON");
  if (duplicate) return error("duplicate field");

  EventsFile f;
  if (doc.is_array()) {
    // Three or four elements are taken; with three, events stay empty.
    if (doc.size() < 3 || doc.size() > 4) {
      return error("invalid length " + std::to_string(doc.size()) + ", expected struct EventsFile with 4 elements");
    }
    TRY_ASSIGN(f.game, opt_string(doc[0]));
    TRY_ASSIGN(f.map, opt_string(doc[1]));
    TRY_ASSIGN(f.match, opt_match(doc[2]));
    if (doc.size() == 4) TRY_ASSIGN(f.events, read_events(doc[3]));
    return f;
  }
  if (!doc.is_object()) return invalid_type(doc, "struct EventsFile");
  // Unknown members such as "version" are skipped, and missing ones keep their defaults.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& k = it.key();
    if (k == "game") TRY_ASSIGN(f.game, opt_string(it.value()));
    else if (k == "map") TRY_ASSIGN(f.map, opt_string(it.value()));
    else if (k == "match") TRY_ASSIGN(f.match, opt_match(it.value()));
    else if (k == "events") TRY_ASSIGN(f.events, read_events(it.value()));
  }
  return f;
}

}  // namespace zentrova::gsi
