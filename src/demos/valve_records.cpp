/*
 * Turns the game coordinator's match-list reply into ValveMatch records, and moves those records
 * and the helper's result file to and from JSON. The reply arrives as raw Protocol Buffers wire
 * bytes. decode_proto_fields walks one message level into ProtoField entries whose byte slices
 * point into the input. decode_match_list re-walks those nested slices level by level without
 * copying, so the input must outlive every entry. A sub-message that will not walk is skipped
 * rather than failing the whole list. from_json and parse stop at the first member that breaks the
 * reading rules and return nothing.
 */
#include "demos/valve_records.h"

#include <algorithm>
#include <limits>

#include "gsi/text.h"

namespace zentrova::demos {

namespace {

// Every replay file name ends with this, and is_replay_url requires it and strips it before
// checking the characters left.
constexpr std::string_view kReplaySuffix = ".dem.bz2";

// A varint of at most 10 bytes at `pos`; nothing when it runs past the end or past 10 bytes.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(bytes[pos++]);
    // Each byte adds its low 7 bits at the next 7-bit position, least significant group first, and
    // a clear top bit ends the number; bytes 0x96 0x01 give 0x16 | (1 << 7) = 150 and move pos on
    // by 2.
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80u) == 0) return value;
  }
  // Ten bytes all with the top bit set do not form a varint.
  return std::nullopt;
}

// Assembles `width` bytes little-endian, first byte lowest; every caller has already checked that
// pos + width fits in `bytes`.
std::uint64_t read_le(std::string_view bytes, std::size_t pos, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(bytes[pos + i])} << (8 * i);
  return v;
}

// Skips length-delimited entries that share the number, so only a varint or fixed value is
// returned.
const ProtoField* first_plain(const std::vector<ProtoField>& fields, std::uint32_t number) {
  for (const auto& f : fields)
    if (f.number == number && !f.bytes) return &f;
  return nullptr;
}

// Skips plain entries that share the number.
std::optional<std::string_view> first_bytes(const std::vector<ProtoField>& fields, std::uint32_t number) {
  for (const auto& f : fields)
    if (f.number == number && f.bytes) return f.bytes;
  return std::nullopt;
}

// No slot, or a slot past the end of the list, gives nothing instead of reading out of range.
std::optional<std::int32_t> at_slot(const std::vector<std::int32_t>& values, std::optional<std::size_t> slot) {
  if (!slot || *slot >= values.size()) return std::nullopt;
  return values[*slot];
}

// Reading rules of one record member: absent and null are the same; a wrong type is invalid.
bool read_int32(const Json& j, std::optional<std::int32_t>& out) {
  if (j.is_null()) return true;
  if (!j.is_number_integer()) return false;
  // Unsigned and signed integers are range-checked on their own types; anything outside the int32
  // range is invalid and leaves `out` unchanged.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  const auto v = j.get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// Same rule for text: null leaves `out` as it was, and any non-string is invalid.
bool read_text(const Json& j, std::optional<std::string>& out) {
  if (j.is_null()) return true;
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

}  // namespace

std::optional<std::vector<ProtoField>> decode_proto_fields(std::string_view bytes) {
  std::vector<ProtoField> fields;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto key = read_varint(bytes, pos);
    if (!key) return std::nullopt;
    ProtoField f;
    // The key holds the field number above its low three bits, which give the wire type; key 0x22
    // (34) is field 4, type 2.
    f.number = static_cast<std::uint32_t>(*key >> 3);
    switch (*key & 7) {
      case 0: {
        auto v = read_varint(bytes, pos);
        if (!v) return std::nullopt;
        f.value = *v;
        break;
      }
      case 1:
        // The subtraction cannot wrap, because pos never passes the end of the input.
        if (bytes.size() - pos < 8) return std::nullopt;
        f.value = read_le(bytes, pos, 8);
        pos += 8;
        break;
      case 2: {
        auto len = read_varint(bytes, pos);
        // The length is compared with the bytes left rather than added to pos, so a huge length
        // cannot overflow; `value` also records the length.
        if (!len || *len > bytes.size() - pos) return std::nullopt;
        f.bytes = bytes.substr(pos, static_cast<std::size_t>(*len));
        f.value = *len;
        pos += static_cast<std::size_t>(*len);
        break;
      }
      case 5:
        if (bytes.size() - pos < 4) return std::nullopt;
        f.value = read_le(bytes, pos, 4);
        pos += 4;
        break;
      // Group and undefined wire types make the whole input invalid.
      default: return std::nullopt;
    }
    fields.push_back(f);
  }
  return fields;
}

std::vector<std::string_view> field_byte_slices(const std::vector<ProtoField>& fields, std::uint32_t number) {
  std::vector<std::string_view> out;
  for (const auto& f : fields)
    if (f.number == number && f.bytes) out.push_back(*f.bytes);
  return out;
}

std::vector<std::int32_t> field_int32_values(const std::vector<ProtoField>& fields, std::uint32_t number) {
  std::vector<std::int32_t> out;
  for (const auto& f : fields) {
    if (f.number != number) continue;
    if (!f.bytes) {
      // A plain entry counts once, cut to its low 32 bits and read as signed, so 0xFFFFFFFF
      // becomes -1.
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value)));
      continue;
    }
    // A length-delimited entry is read as a packed run of varints, each converted the same way.
    std::size_t pos = 0;
    while (pos < f.bytes->size()) {
      auto v = read_varint(*f.bytes, pos);
      if (!v) return out;  // a broken packed run ends the whole collection
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
    }
  }
  return out;
}

std::vector<ValveMatch> decode_match_list(std::string_view body, std::uint64_t steam_id) {
  std::vector<ValveMatch> matches;
  auto top = decode_proto_fields(body);
  if (!top) return matches;
  // Only the low 32 bits of the Steam ID are compared, because player ids in the reply are read as
  // 32-bit values.
  const auto account = static_cast<std::uint32_t>(steam_id);
  // Each field 4 of the top message is one match; a match that fails to walk is dropped without
  // affecting the others.
  for (std::string_view raw : field_byte_slices(*top, 4)) {
    auto match = decode_proto_fields(raw);
    if (!match) continue;
    ValveMatch m;
    const ProtoField* id = first_plain(*match, 1);
    const ProtoField* time = first_plain(*match, 2);
    // A missing time gives 0, and a missing id gives match_id "0".
    m.time = time ? time->value : 0;
    m.match_id = std::to_string(id ? id->value : 0);
    // The map name is field 10 inside the field-3 sub-message; an empty name leaves map unset.
    if (auto block = first_bytes(*match, 3)) {
      if (auto inner = decode_proto_fields(*block)) {
        if (auto name = first_bytes(*inner, 10); name && !name->empty()) m.map = gsi::utf8_lossy(*name);
      }
    }
    // Field 5 entries are the match's rounds; rounds that fail to walk are left out, and a match
    // with none is not listed at all.
    std::vector<std::vector<ProtoField>> rounds;
    for (std::string_view r : field_byte_slices(*match, 5)) {
      if (auto walked = decode_proto_fields(r)) rounds.push_back(std::move(*walked));
    }
    if (rounds.empty()) continue;
    // The replay link and all final statistics come from the last round only.
    const auto& last = rounds.back();
    if (auto url = first_bytes(last, 3)) {
      std::string text = gsi::utf8_lossy(*url);
      // The URL is kept, and the match marked available, only when it has the replay server shape.
      if (is_replay_url(text)) {
        m.url = std::move(text);
        m.available = true;
      }
    }
    std::optional<std::size_t> slot;
    // The user's slot is their index among the field-1 ids of the first round with a walkable
    // players block (field 2); later rounds are not searched, even when the user is missing from
    // that one.
    for (const auto& r : rounds) {
      auto players = first_bytes(r, 2);
      if (!players) continue;
      auto walked = decode_proto_fields(*players);
      if (!walked) continue;
      const auto ids = field_int32_values(*walked, 1);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (static_cast<std::uint32_t>(ids[i]) == account) {
          slot = i;
          break;
        }
      }
      break;
    }
    // Field 12 holds the two team scores. Slots 5 and up get the pair swapped so the user's team
    // comes first: scores 16,9 at slot 7 become 9,16.
    const auto scores = field_int32_values(last, 12);
    if (scores.size() >= 2) {
      m.score = std::array<std::int32_t, 2>{scores[0], scores[1]};
      if (slot && *slot >= 5) m.score = std::array<std::int32_t, 2>{scores[1], scores[0]};
    }
    // The per-player lists use the same slot; an unknown slot leaves kills, assists and deaths
    // unset.
    m.kills = at_slot(field_int32_values(last, 5), slot);
    m.assists = at_slot(field_int32_values(last, 6), slot);
    m.deaths = at_slot(field_int32_values(last, 7), slot);
    if (const ProtoField* d = first_plain(last, 15)) {
      m.duration = static_cast<std::int32_t>(static_cast<std::uint32_t>(d->value));
    }
    matches.push_back(std::move(m));
  }
  // Newest first; the stable sort keeps matches with equal times in reply order.
  std::stable_sort(matches.begin(), matches.end(), [](const ValveMatch& a, const ValveMatch& b) { return a.time > b.time; });
  return matches;
}

bool is_replay_url(std::string_view u) {
  constexpr std::string_view kScheme = "http://";
  if (!u.starts_with(kScheme)) return false;
  u.remove_prefix(kScheme.size());
  if (!u.starts_with(kReplayHostPrefix)) return false;
  u.remove_prefix(kReplayHostPrefix.size());
  std::size_t digits = 0;
  while (digits < u.size() && u[digits] >= '0' && u[digits] <= '9') ++digits;
  // At least one digit must follow the host prefix.
  if (digits == 0) return false;
  u.remove_prefix(digits);
  if (!u.starts_with('.')) return false;
  u.remove_prefix(1);
  if (!u.starts_with(kReplayDomain)) return false;
  u.remove_prefix(kReplayDomain.size());
  constexpr std::string_view kGame = "/730/";
  if (!u.starts_with(kGame)) return false;
  u.remove_prefix(kGame.size());
  // The rest must be longer than the 8-character suffix, so a bare ".dem.bz2" is rejected.
  if (u.size() < 9 || !u.ends_with(kReplaySuffix)) return false;
  while (u.ends_with(kReplaySuffix)) u.remove_suffix(kReplaySuffix.size());
  // The file name may hold only digits and underscores.
  return std::all_of(u.begin(), u.end(), [](char c) { return (c >= '0' && c <= '9') || c == '_'; });
}

// Absent optionals are written as JSON null, and url is not written, so a match read back from
// this form has no url.
Json ValveMatch::to_json() const {
  Json j = Json::object();
  j["matchId"] = match_id;
  j["time"] = time;
  j["map"] = json_or_null(map);
  j["score"] = score ? Json::array({(*score)[0], (*score)[1]}) : Json(nullptr);
  j["kills"] = json_or_null(kills);
  j["assists"] = json_or_null(assists);
  j["deaths"] = json_or_null(deaths);
  j["duration"] = json_or_null(duration);
  j["available"] = available;
  return j;
}

std::optional<ValveMatch> ValveMatch::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ValveMatch m;
  bool has_id = false, has_time = false, has_available = false;
  // Unknown keys are ignored; any known member of the wrong type rejects the whole object.
  for (const auto& [key, value] : j.items()) {
    if (key == "matchId") {
      if (!value.is_string()) return std::nullopt;
      m.match_id = value.get<std::string>();
      has_id = true;
    } else if (key == "time") {
      // time must be an integer the JSON reader holds as unsigned, so a negative or fractional
      // time is rejected.
      if (!value.is_number_unsigned()) return std::nullopt;
      m.time = value.get<std::uint64_t>();
      has_time = true;
    } else if (key == "available") {
      if (!value.is_boolean()) return std::nullopt;
      m.available = value.get<bool>();
      has_available = true;
    } else if (key == "map") {
      if (!read_text(value, m.map)) return std::nullopt;
    } else if (key == "url") {
      if (!read_text(value, m.url)) return std::nullopt;
    } else if (key == "score") {
      // A null score means no score; otherwise both elements must be present, non-null int32
      // values.
      if (value.is_null()) continue;
      if (!value.is_array() || value.size() != 2) return std::nullopt;
      std::optional<std::int32_t> a, b;
      if (!read_int32(value[0], a) || !read_int32(value[1], b) || !a || !b) return std::nullopt;
      m.score = std::array<std::int32_t, 2>{*a, *b};
    } else if (key == "kills") {
      if (!read_int32(value, m.kills)) return std::nullopt;
    } else if (key == "assists") {
      if (!read_int32(value, m.assists)) return std::nullopt;
    } else if (key == "deaths") {
      if (!read_int32(value, m.deaths)) return std::nullopt;
    } else if (key == "duration") {
      if (!read_int32(value, m.duration)) return std::nullopt;
    }
  }
  // matchId, time and available are required; every other member may be absent.
  if (!has_id || !has_time || !has_available) return std::nullopt;
  return m;
}

std::string HelperResult::serialize() const {
  Json j = Json::object();
  Json list = Json::array();
  for (const auto& m : matches) list.push_back(m.to_json());
  j["matches"] = std::move(list);
  Json u = Json::array();
  // Absent URLs and error are written as null; dump() with no indent gives the compact form.
  for (const auto& url : urls) u.push_back(json_or_null(url));
  j["urls"] = std::move(u);
  j["error"] = json_or_null(error);
  return j.dump();
}

std::optional<HelperResult> HelperResult::parse(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto matches = j.find("matches");
  auto urls = j.find("urls");
  // matches and urls must both exist and be arrays; error may be missing.
  if (matches == j.end() || urls == j.end() || !matches->is_array() || !urls->is_array()) return std::nullopt;
  HelperResult r;
  for (const auto& m : *matches) {
    auto match = ValveMatch::from_json(m);
    // One bad match rejects the whole result instead of dropping just that match.
    if (!match) return std::nullopt;
    r.matches.push_back(std::move(*match));
  }
  for (const auto& u : *urls) {
    std::optional<std::string> url;
    if (!read_text(u, url)) return std::nullopt;
    r.urls.push_back(std::move(url));
  }
  if (auto e = j.find("error"); e != j.end()) {
    if (!read_text(*e, r.error)) return std::nullopt;
  }
  return r;
}

}  // namespace zentrova::demos
