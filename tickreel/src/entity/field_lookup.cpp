/*
 * Converts between dotted field names and field paths through a serializer's field lists, and
 * looks up an entity's value by either. Name-to-path walks the name left to right. At each level
 * it picks the first field whose name, with or without its send-node prefix, ends at the end of
 * the name or at a dot, and records that field's index as a path component. Path-to-name walks the
 * components the other way, appending names and four-digit element numbers. Each successful result
 * is stored in the serializer's name_to_path and path_to_name maps, which are checked before any
 * walk.
 */
#include "entity/field_lookup.h"

#include <cstdio>

namespace tickreel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" and at least one digit, nothing else, at most 65535.
bool parse_u16(std::string_view s, std::uint32_t& out) {
  // A lone "+" leaves an empty string and fails. Five digits can still exceed 65535 (70000, for
  // example), so the range is checked after the loop; with at most five digits v stays far below
  // 2^32.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  out = v;
  return true;
}

// Exactly four characters: four digits, or "+" and three digits.
bool parse_element4(std::string_view s, std::uint32_t& out) {
  if (s.size() != 4) return false;
  // With a leading "+" only three digits are read, so "+012" gives 12; a "+" in any other position
  // fails the digit test. The largest value is 9999.
  std::size_t i = s.front() == '+' ? 1 : 0;
  std::uint32_t v = 0;
  for (; i < 4; ++i) {
    if (!is_digit(s[i])) return false;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
  }
  out = v;
  return true;
}

void append_padded(std::string& out, std::uint16_t v) {
  char buf[8];
  // Pads to at least four digits, so 7 becomes "0007"; larger numbers such as 12345 print in full.
  std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(v));
  out += buf;
}

}  // namespace

void append_field_name(const Field& field, std::string& out) {
  if (field.send_node && !field.send_node->empty()) {
    out += *field.send_node;
    out += '.';
  }
  out += field.name;
}

std::pair<bool, std::size_t> match_field_name(const Field& field, std::string_view name, std::size_t pos) {
  // A position past the end gives an empty rest, which only an empty field name can match.
  const std::string_view rest = pos <= name.size() ? name.substr(pos) : std::string_view();
  const std::string& n = field.name;
  // The prefixed form is tried first, so a name that matches both forms returns the longer,
  // prefixed length.
  if (field.send_node && !field.send_node->empty()) {
    const std::string& s = *field.send_node;
    if (rest.size() >= s.size() + 1 + n.size() && rest.substr(0, s.size()) == s && rest[s.size()] == '.' &&
        rest.substr(s.size() + 1, n.size()) == n) {
      return {true, s.size() + 1 + n.size()};
    }
  }
  if (rest.substr(0, n.size()) == n && rest.size() >= n.size()) return {true, n.size()};
  return {false, 0};
}

Result<FieldPath> field_path_for_name(const Serializer& serializer, std::string_view name) {
  // Only names that resolved once are cached; a failing name is walked again on every call.
  if (auto it = serializer.name_to_path.find(name); it != serializer.name_to_path.end()) return it->second;
  auto fail = [&]() { return TickreelError::field_path_not_found(std::string(name)); };

  FieldPath path = FieldPath::root();
  std::uint32_t depth = 0;
  std::size_t pos = 0;
  const std::vector<std::shared_ptr<Field>>* fields = &serializer.fields;
  for (;;) {
    // A path has seven components, so the walk fails once every one is used.
    if (depth >= kFieldPathComponents) return fail();
    const Field* found = nullptr;
    std::size_t k = 0;
    std::size_t length = 0;
    // The first field in list order wins. A match must end at the end of the name or at a dot, so
    // a field named "m_a" does not match the start of "m_ab".
    for (; k < fields->size(); ++k) {
      const auto [matched, m] = match_field_name(*(*fields)[k], name, pos);
      if (matched && (pos + m == name.size() || name[pos + m] == '.')) {
        found = (*fields)[k].get();
        length = m;
        break;
      }
    }
    // Indices above 32767 would not fit the signed 16-bit component.
    if (!found || k > 32767) return fail();
    path.components[depth] = static_cast<std::int16_t>(k);
    if (pos + length == name.size()) {
      path.last = depth;
      break;
    }
    const std::size_t q = pos + length + 1;
    switch (found->kind) {
      case FieldKind::SerializerArray: {
        std::uint32_t element = 0;
        // A serializer array takes two components: the element, then the nested field's index. For
        // example, "m_items.0002.m_count" with m_items at index 4 and m_count at index 1 gives
        // components 4, 2, 1 and last 2.
        if (depth + 2 >= kFieldPathComponents) return fail();
        if (q + 4 > name.size() || !parse_element4(name.substr(q, 4), element)) return fail();
        if (q + 4 == name.size() || name[q + 4] != '.') return fail();  // an element must name a nested field
        path.components[depth + 1] = static_cast<std::int16_t>(element);
        depth += 2;
        pos = q + 5;
        fields = &found->nested->fields;
        continue;
      }
      // A pointer adds no element component; the next part of the name is resolved directly in the
      // nested serializer at the next depth.
      case FieldKind::SerializerPointer:
        depth += 1;
        pos = q;
        fields = &found->nested->fields;
        continue;
      case FieldKind::FixedArray:
      // The whole rest of the name must be the element number, so "m_arr.12" gives the components
      // (field index, 12) and the path ends there.
      case FieldKind::VariableArray: {
        std::uint32_t element = 0;
        if (depth + 1 >= kFieldPathComponents || !parse_u16(name.substr(q), element)) return fail();
        path.components[depth + 1] = static_cast<std::int16_t>(static_cast<std::uint16_t>(element));
        path.last = depth + 1;
        break;
      }
      case FieldKind::Simple:
        return fail();
    }
    break;
  }

  // The path's cached name is replaced by this spelling, so a path reached by both the prefixed
  // and the plain form of a name reports whichever form was resolved last.
  auto text = std::make_shared<const std::string>(name);
  serializer.name_to_path.emplace(*text, path);
  serializer.path_to_name[path] = std::move(text);
  return path;
}

std::shared_ptr<const std::string> field_name_for_path(const Serializer& serializer, const FieldPath& path) {
  if (auto it = serializer.path_to_name.find(path); it != serializer.path_to_name.end()) return it->second;
  const std::uint32_t last = path.last;
  if (last >= kFieldPathComponents) return nullptr;
  // The cast to 16 bits turns a negative component such as the root's -1 into 65535, which is
  // outside every field list, so such a path yields nullptr.
  auto at = [&](std::uint32_t i) { return static_cast<std::uint16_t>(path.components[i]); };
  const std::vector<std::shared_ptr<Field>>* fields = &serializer.fields;
  if (at(0) >= fields->size()) return nullptr;
  const Field* f = (*fields)[at(0)].get();
  std::uint32_t i = 0;
  std::string text;
  for (;;) {
    append_field_name(*f, text);
    bool done = true;
    switch (f->kind) {
      case FieldKind::Simple:
        break;
      // Only one element number follows an array field; any components after it are not named.
      case FieldKind::FixedArray:
      case FieldKind::VariableArray:
        if (i < last) {
          text += '.';
          append_padded(text, at(i + 1));
        }
        break;
      case FieldKind::SerializerArray:
        if (i + 1 == last) {  // ends at the element index: the element's count, named by the index
          text += '.';
          append_padded(text, at(i + 1));
        } else if (i + 2 <= last) {
          text += '.';
          append_padded(text, at(i + 1));
          text += '.';
          i += 2;
          fields = &f->nested->fields;
          if (at(i) >= fields->size()) return nullptr;
          f = (*fields)[at(i)].get();
          done = false;
        }
        break;
      case FieldKind::SerializerPointer:
        if (i < last) {
          text += '.';
          i += 1;
          fields = &f->nested->fields;
          if (at(i) >= fields->size()) return nullptr;
          f = (*fields)[at(i)].get();
          done = false;
        }
        break;
    }
    if (done) break;
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  // Only path_to_name is filled here; name_to_path gets an entry only when field_path_for_name
  // resolves the name.
  serializer.path_to_name[path] = shared;
  return shared;
}

Result<const FieldValue*> field_value_by_path(const FieldState& state, const EntityClass& cls, const FieldPath& path) {
  // A path whose last index is out of range is treated as absent without searching the state tree.
  const FieldState* node = path.last < kFieldPathComponents ? field_state_get(state.children, path) : nullptr;
  if (node && node->value) return &*node->value;
  // The error carries the path's dotted name when the class has a serializer and the path maps to
  // a name; otherwise the name is empty.
  const auto name = cls.serializer ? field_name_for_path(*cls.serializer, path) : nullptr;
  return TickreelError::property_not_found(name ? *name : std::string(), cls.network_name, fmt_field_path(path));
}

Result<const FieldValue*> field_value_by_name(const Entity& entity, std::string_view name) {
  if (!entity.cls || !entity.cls->serializer) return TickreelError::field_path_not_found(std::string(name));
  auto path = field_path_for_name(*entity.cls->serializer, name);
  if (!path) return path.take_error();
  return field_value_by_path(entity.state, *entity.cls, path.value());
}

}  // namespace tickreel
