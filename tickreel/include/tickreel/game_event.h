#pragma once
// Game events: the descriptors declared by the event list and the decoded events with their values.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tickreel/error.h"
#include "tickreel/proto/net_messages.h"

namespace tickreel {

struct GameEventKey {
  std::string name;
  std::uint32_t index = 0;  // position in the descriptor's keys
  std::int32_t type = 0;
};

struct GameEventDescriptor {
  std::string name;
  std::vector<std::shared_ptr<const GameEventKey>> keys;  // message order
  std::unordered_map<std::string, std::shared_ptr<const GameEventKey>> keys_by_name;  // later duplicate wins
};

// Event id to descriptor.
using GameEventDescriptors = std::unordered_map<std::int32_t, std::shared_ptr<const GameEventDescriptor>>;

// Variants in order: String, Float, Int, Bool, Byte, U64.
using EventValue = std::variant<std::string, float, std::int32_t, bool, std::uint8_t, std::uint64_t>;

// One decoded event; valid only during the on_game_event call that receives it.
struct DemoGameEvent {
  std::vector<EventValue> values;  // one per key, message order
  std::int32_t id = 0;
  const GameEventDescriptors* descriptors = nullptr;
};

GameEventDescriptors index_event_descriptors(CSvcMsgGameEventList&& list);

// Keys to values by each key's type. A type outside 1..9 (or absent) is malformed data: the event is
// not built, so it is never delivered as if that key had a value.
Result<std::vector<EventValue>> event_values_from_keys(const std::vector<CSvcMsgGameEvent::KeyT>& keys);
Result<DemoGameEvent> decode_game_event(CSvcMsgGameEvent&& event, const GameEventDescriptors& descriptors);

// The descriptor's name; the empty text when the event's id has no descriptor.
std::string_view game_event_name(const DemoGameEvent& event);
// The value of the named key (exact comparison), or "Unknown key: {}" (also when the id has no descriptor).
Result<const EventValue*> game_event_value_by_name(const DemoGameEvent& event, std::string_view name);

Result<bool> event_value_to_bool(const EventValue& value);
Result<std::string> event_value_to_string(const EventValue& value);
Result<float> event_value_to_f32(const EventValue& value);
Result<std::int32_t> event_value_to_i32(const EventValue& value);

// Bool(true), Float(1.0), String("ak47"), ...
std::string fmt_event_value(const EventValue& value);

}  // namespace tickreel
