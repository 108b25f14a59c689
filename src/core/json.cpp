/*
 * Parses JSON through nlohmann without exceptions, either leniently in one pass or strictly in
 * two: first a SAX pass through StrictCheck that rejects a repeated key or deep nesting, then a
 * normal parse that builds the value.
 */
#include "core/json.h"

#include <vector>

namespace zentrova {

std::optional<Json> parse_json(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {

// A SAX pass over the text that fails on a key repeated within one object or on deep nesting.
class StrictCheck {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  static constexpr std::size_t kMaxDepth = 64;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  // Each object gets its own key list, popped at end_object, so a key may repeat across sibling or
  // nested objects.
  bool start_object(std::size_t) {
    if (!enter()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    // A linear search, so an object with n keys costs about n²/2 comparisons.
    for (const auto& seen : keys_.back()) {
      if (seen == k) {
        error_ = "duplicate field `" + k + "`";
        return false;
      }
    }
    keys_.back().push_back(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error_text() const { return error_; }

 private:
  bool enter() {
    // Arrays and objects count alike: the 65th bracket open at once fails.
    if (++depth_ > kMaxDepth) {
      error_ = "nested too deeply";
      return false;
    }
    return true;
  }
  std::vector<std::vector<std::string>> keys_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  StrictCheck check;
  if (!Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
    // Without text from StrictCheck, the error is the general "malformed JSON".
    return error(check.error_text().empty() ? std::string("malformed JSON") : check.error_text());
  }
  // The text is parsed again to build the value, since StrictCheck keeps nothing of it.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return error("malformed JSON");
  return j;
}

}  // namespace zentrova
