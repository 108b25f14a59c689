/*
 * Parses field type text into a FieldType, recursing for the template argument with a depth limit.
 * The pointer flag comes from a trailing '*' or from a fixed set of component names. The array
 * length and the template argument each cut the base name short, and what is left before them,
 * trimmed, becomes the base.
 */
#include "entity/field_type.h"

#include <limits>

namespace tickreel {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An optional single sign, then one or more digits and nothing else; anything else (or overflow) gives 0.
std::int32_t parse_count(std::string_view s) {
  // These named constants map to fixed lengths; any other text is read as a signed decimal.
  if (s == "MAX_ITEM_STOCKS") return 8;
  if (s == "MAX_ABILITY_DRAFT_ABILITIES") return 48;
  if (s == "DOTA_ABILITY_DRAFT_HEROES_PER_GAME") return 10;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Allowing one past the int32 maximum lets "-2147483648" through. "2147483648" is then
    // rejected below and gives 0.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) return 0;
  return static_cast<std::int32_t>(value);
}

bool parse(std::string_view s, FieldType& out, int depth) {
  if (depth > kMaxFieldTypeDepth) return false;
  const std::size_t n = s.size();
  std::size_t end = n;
  if (n == 0) {
    out.pointer = false;
  } else if (s.back() == '*') {
    out.pointer = true;
    end = n - 1;
  } else if (s == "CBodyComponent" || s == "CLightComponent" || s == "CRenderComponent" || s == "CPlayerLocalData" ||
             s == "CPhysicsComponent") {
    out.pointer = true;
  }

  // For "uint16[4]" the count is 4 and the base is cut at the bracket, giving "uint16".
  if (const auto open = s.find('['); open != std::string_view::npos) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close < open) return false;
    out.count = parse_count(s.substr(open + 1, close - open - 1));
    end = open;
  }

  // The argument runs from the first '<' to the last '>', so a nested template is handed whole to
  // the recursive call, which trims it first.
  if (const auto lt = s.find('<'); lt != std::string_view::npos) {
    const auto gt = s.rfind('>');
    if (gt == std::string_view::npos || gt < lt) return false;
    auto arg = std::make_unique<FieldType>();
    if (!parse(trim(s.substr(lt + 1, gt - lt - 1)), *arg, depth + 1)) return false;
    out.template_arg = std::move(arg);
    end = lt;
  }

  out.base = std::string(trim(s.substr(0, end)));
  // A lone char becomes uint8; a char array keeps its name.
  if (out.base == "char" && out.count == 0) out.base = "uint8";
  return true;
}

}  // namespace

std::optional<FieldType> parse_field_type(std::string_view text) {
  FieldType t;
  if (!parse(text, t, 0)) return std::nullopt;
  return t;
}

}  // namespace tickreel
