/*
 * Turns a JSON value into the short phrase that names its kind, then builds the two argument
 * failure sentences from that phrase. If a string was expected and the integer 3 arrived,
 * invalid_type gives "invalid type: integer `3`, expected a string".
 */
#include "shell/command_call.h"

namespace zentrova::shell {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      // dump() keeps the JSON quotes and escapes, so the text carries the string exactly as sent.
      return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Any other kind the Json type can hold is called just "value".
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

}  // namespace zentrova::shell
