/*
 * Walks a chain of object keys through a parsed JSON value and turns the value found into an
 * object pointer, a string or a capped 32-bit count, giving nothing on any mismatch.
 */
#include "gsi/json_paths.h"

#include <limits>

namespace zentrova::gsi {

// An empty path returns doc itself.
const Json* json_at(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* at = &doc;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const Json* json_object_at(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* v = json_at(doc, path);
  return v && v->is_object() ? v : nullptr;
}

std::optional<std::string> json_str_at(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* v = json_at(doc, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Fractions fail the integer check, negatives give nothing, and larger values are clamped:
// 5,000,000,000 gives 4,294,967,295.
std::optional<std::uint32_t> json_u32(const Json* v) {
  // Non-negative values may be stored signed (documents built in code) or unsigned (parsed).
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  std::uint64_t n = v->is_number_unsigned() ? v->get<std::uint64_t>() : static_cast<std::uint64_t>(v->get<std::int64_t>());
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > cap ? cap : n);
}

std::optional<std::uint32_t> json_u32_at(const Json& doc, std::initializer_list<std::string_view> path) {
  return json_u32(json_at(doc, path));
}

}  // namespace zentrova::gsi
