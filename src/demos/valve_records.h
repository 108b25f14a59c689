// The records of the Valve match list and their sources: `ValveMatch` and `HelperResult` (the
// JSON result file the helper process writes and the match list reads), the schema-less walk of
// the Protocol Buffers wire format, the decoding of the game coordinator's match-list reply, and
// `is_replay_url`, the shape check of a replay URL that the helper, the match list and the replay
// download apply.
//
// Threads: any thread; nothing is kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zentrova::demos {

// The replay servers: "http://" + prefix + digits + "." + domain + "/730/".
inline constexpr std::string_view kReplayHostPrefix = "replay";
inline constexpr std::string_view kReplayDomain = "valve.net";

// One listed match. Written with its keys in this order, "url" left out.
struct ValveMatch {
  std::string match_id;  // unsigned 64-bit, decimal
  std::uint64_t time = 0;
  std::optional<std::string> map;
  std::optional<std::array<std::int32_t, 2>> score;  // the user's team first
  std::optional<std::int32_t> kills;
  std::optional<std::int32_t> assists;
  std::optional<std::int32_t> deaths;
  std::optional<std::int32_t> duration;
  std::optional<std::string> url;  // in memory and read, never written
  bool available = false;

  Json to_json() const;
  // Nothing when the object breaks the reading rules.
  static std::optional<ValveMatch> from_json(const Json& j);
  bool operator==(const ValveMatch&) const = default;
};

// The helper's result file: {"matches":[...],"urls":[...],"error":...}, written compactly.
struct HelperResult {
  std::vector<ValveMatch> matches;
  std::vector<std::optional<std::string>> urls;
  std::optional<std::string> error;

  std::string serialize() const;
  // Nothing for text that is not a valid result (a key given twice anywhere included).
  static std::optional<HelperResult> parse(std::string_view text);
};

// One entry of the wire walk.
struct ProtoField {
  std::uint32_t number = 0;
  std::optional<std::string_view> bytes;  // length-delimited entries only; points into the input
  std::uint64_t value = 0;                // varint, fixed value, or the byte string's length
};

// The entries in order; nothing when the input is not well-formed wire data.
std::optional<std::vector<ProtoField>> decode_proto_fields(std::string_view bytes);
std::vector<std::string_view> field_byte_slices(const std::vector<ProtoField>& fields, std::uint32_t number);
// Plain values and packed varints, cut to 32 bits and taken as signed.
std::vector<std::int32_t> field_int32_values(const std::vector<ProtoField>& fields, std::uint32_t number);

// The matches of a match-list reply, newest first; never fails (bad data gives fewer matches).
std::vector<ValveMatch> decode_match_list(std::string_view body, std::uint64_t steam_id);

bool is_replay_url(std::string_view url);

}  // namespace zentrova::demos
