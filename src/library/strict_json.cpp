/*
 * Parses the text twice. A SAX handler that builds nothing runs first and refuses a key repeated
 * within one object, as well as deep nesting. Only if that passes does the ordinary parser build
 * the value.
 */
#include "library/strict_json.h"

#include <string>
#include <vector>

namespace zentrova::library {

namespace {

class DuplicateKeyCheck {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (keys_.size() >= 64) return false;  // nesting cap
    keys_.emplace_back();
    return true;
  }
  // Keys are compared only within the innermost open object: {"a":{"a":1}} passes, while
  // {"a":1,"a":2} fails at the second "a".
  bool key(string_t& k) {
    for (const auto& seen : keys_.back()) {
      if (seen == k) return false;
    }
    keys_.back().push_back(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return true;
  }
  // Arrays are counted apart from objects: the 64th nested array already fails, while objects
  // allow 64 levels.
  bool start_array(std::size_t) { return ++arrays_ < 64; }
  bool end_array() {
    --arrays_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::vector<std::vector<std::string>> keys_;
  int arrays_ = 0;
};

}  // namespace

std::optional<Json> parse_json_strict(std::string_view text) {
  DuplicateKeyCheck check;
  // The final true makes the parse strict, so anything but white space after the value fails.
  if (!Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  // With exceptions off, a failure shows as a discarded value instead of a throw.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace zentrova::library
