/*
 * Decodes game events against the descriptor list that names their keys. index_event_descriptors
 * turns that list into a map from event id to shared descriptors whose keys record their position.
 * decode_game_event converts each key of an event, in order, into a typed EventValue and keeps a
 * pointer to that map. Lookups by name then go through the descriptor and index into the values.
 * The remaining functions render values as debug text and convert them to plain types.
 */
#include "tickreel/game_event.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tickreel/text.h"

namespace tickreel {

GameEventDescriptors index_event_descriptors(CSvcMsgGameEventList&& list) {
  GameEventDescriptors map;
  map.reserve(list.descriptors.size());
  for (auto& d : list.descriptors) {
    auto descriptor = std::make_shared<GameEventDescriptor>();
    descriptor->name = std::move(d.name).value_or(std::string{});
    descriptor->keys.reserve(d.keys.size());
    for (auto& k : d.keys) {
      auto key = std::make_shared<GameEventKey>();
      key->name = std::move(k.name).value_or(std::string{});
      // A key's index is its position in the descriptor; game_event_value_by_name uses it to index
      // the event's values.
      key->index = static_cast<std::uint32_t>(descriptor->keys.size());
      key->type = static_cast<std::int32_t>(k.type.value_or(0));
      // With duplicate key names both stay in keys, but name lookup finds the later one.
      descriptor->keys_by_name.insert_or_assign(key->name, key);
      descriptor->keys.push_back(std::move(key));
    }
    // A missing id becomes 0; a later descriptor with the same id replaces the earlier one.
    map.insert_or_assign(static_cast<std::int32_t>(d.eventid.value_or(0)), std::move(descriptor));
  }
  return map;
}

Result<std::vector<EventValue>> event_values_from_keys(const std::vector<CSvcMsgGameEvent::KeyT>& keys) {
  std::vector<EventValue> values;
  values.reserve(keys.size());
  for (const auto& k : keys) {
    // The key type picks the alternative: 1 string, 2 float, 3 and 8 from val_long and 4 and 9
    // from val_short as int32, 5 byte, 6 bool, 7 uint64. A missing field gives its zero value.
    switch (k.type.value_or(0)) {
      case 1: {
        // A missing val_string is read as empty bytes.
        const Bytes& bytes = k.val_string ? *k.val_string : Bytes{};
        values.emplace_back(std::in_place_index<0>, utf8_lossy(as_text(bytes)));
        break;
      }
      case 2: values.emplace_back(std::in_place_index<1>, k.val_float.value_or(0.0f)); break;
      case 3:
      case 8: values.emplace_back(std::in_place_index<2>, static_cast<std::int32_t>(k.val_long.value_or(0))); break;
      case 4:
      case 9: values.emplace_back(std::in_place_index<2>, static_cast<std::int32_t>(k.val_short.value_or(0))); break;
      case 5: values.emplace_back(std::in_place_index<4>, static_cast<std::uint8_t>(k.val_byte.value_or(0))); break;
      case 6: values.emplace_back(std::in_place_index<3>, k.val_bool.value_or(false)); break;
      case 7: values.emplace_back(std::in_place_index<5>, k.val_uint64.value_or(0)); break;
      // Any other type, including a missing one read as 0, fails the whole event.
      default:
        return TickreelError::malformed("game event key of unknown type " +
                                        std::to_string(static_cast<std::int32_t>(k.type.value_or(0))));
    }
  }
  return values;
}

Result<DemoGameEvent> decode_game_event(CSvcMsgGameEvent&& event, const GameEventDescriptors& descriptors) {
  auto values = event_values_from_keys(event.keys);
  // A bad key fails the decode, and no partial event is returned.
  if (!values) return values.take_error();
  DemoGameEvent out;
  out.values = std::move(values.value());
  out.id = static_cast<std::int32_t>(event.eventid.value_or(0));
  // Only a pointer is kept, so the descriptor map must outlive the event, and name lookups see
  // later changes to the map.
  out.descriptors = &descriptors;
  return out;
}

namespace {
const GameEventDescriptor* descriptor_of(const DemoGameEvent& event) {
  // Returns null when the event was not decoded against a map or when its id is not in the map.
  if (event.descriptors == nullptr) return nullptr;
  const auto it = event.descriptors->find(event.id);
  return it == event.descriptors->end() ? nullptr : it->second.get();
}
}  // namespace

std::string_view game_event_name(const DemoGameEvent& event) {
  const GameEventDescriptor* d = descriptor_of(event);
  // The view points into the descriptor and is valid only while the map holds it. An unknown event
  // gives an empty name.
  return d ? std::string_view(d->name) : std::string_view{};
}

Result<const EventValue*> game_event_value_by_name(const DemoGameEvent& event, std::string_view name) {
  const GameEventDescriptor* d = descriptor_of(event);
  if (d != nullptr) {
    const auto it = d->keys_by_name.find(std::string(name));
    // The bound check covers events that carry fewer values than their descriptor has keys.
    if (it != d->keys_by_name.end() && it->second->index < event.values.size()) {
      return &event.values[it->second->index];
    }
  }
  // Also reached when the event has no descriptor at all.
  return TickreelError::game_event_unknown_key(std::string(name));
}

namespace {

std::string debug_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Shortest decimal that reads back to the same float, always with a fraction or an exponent.
std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // If to_chars fails, the text starts empty and ends up as ".0".
  std::string text(buf, ec == std::errc{} ? end : buf);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string fmt_event_value(const EventValue& value) {
  switch (value.index()) {
    // The alternative order here matches the in_place_index values used when decoding.
    case 0: return "String(" + debug_string(std::get<0>(value)) + ")";
    case 1: return "Float(" + debug_float(std::get<1>(value)) + ")";
    case 2: return "Int(" + std::to_string(std::get<2>(value)) + ")";
    case 3: return std::string("Bool(") + (std::get<3>(value) ? "true" : "false") + ")";
    case 4: return "Byte(" + std::to_string(std::get<4>(value)) + ")";
    case 5: return "U64(" + std::to_string(std::get<5>(value)) + ")";
  }
  return {};
}

Result<bool> event_value_to_bool(const EventValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  return TickreelError::game_event_conversion(fmt_event_value(value), "bool");
}

Result<std::string> event_value_to_string(const EventValue& value) {
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  return TickreelError::game_event_conversion(fmt_event_value(value), "String");
}

Result<float> event_value_to_f32(const EventValue& value) {
  if (const float* f = std::get_if<float>(&value)) return *f;
  return TickreelError::game_event_conversion(fmt_event_value(value), "f32");
}

Result<std::int32_t> event_value_to_i32(const EventValue& value) {
  switch (value.index()) {
    case 1: {
      const float f = std::get<1>(value);
      // Floats saturate: NaN gives 0, 3e9 gives the int32 maximum and -3e9 the minimum, while 2.7
      // truncates to 2.
      if (std::isnan(f)) return 0;
      if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
      if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
      return static_cast<std::int32_t>(f);
    }
    case 2: return std::get<2>(value);
    case 4: return static_cast<std::int32_t>(std::get<4>(value));
    case 5: {
      const std::uint64_t v = std::get<5>(value);
      // Values above 2147483647 fail, and the error shows the plain number rather than U64(...).
      if (v <= 2147483647u) return static_cast<std::int32_t>(v);
      return TickreelError::game_event_conversion(std::to_string(v), "i32");
    }
    // Strings and bools never convert to i32.
    default: return TickreelError::game_event_conversion(fmt_event_value(value), "i32");
  }
}

}  // namespace tickreel
