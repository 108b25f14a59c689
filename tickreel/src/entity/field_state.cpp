/*
 * Reads and writes nodes of the field tree by path. Setting calls make_private on every list along
 * the path, so lists shared with copied states stay unchanged. Getting only reads and returns
 * nullptr at the first missing node.
 */
#include "entity/field_state.h"

namespace tickreel {

FieldState& field_state_set(FieldState& root, const FieldPath& path, FieldValue value, std::size_t* nodes_created) {
  FieldState* node = &root;
  for (std::uint32_t i = 0; i <= path.last; ++i) {
    std::vector<FieldState>& list = node->children.make_private();
    const std::size_t index = static_cast<std::uint16_t>(path.components[i]);
    if (list.size() <= index) {
      // The count includes the gap: index 5 on a list of 2 appends 4 nodes.
      if (nodes_created) *nodes_created += index + 1 - list.size();
      list.resize(index + 1);
    }
    node = &list[index];
  }
  node->value = std::move(value);
  return *node;
}

const FieldState* field_state_get(const FieldStateList& children, const FieldPath& path) {
  const FieldState* node = children.get(static_cast<std::uint16_t>(path.components[0]));
  for (std::uint32_t i = 1; node && i <= path.last; ++i) {
    node = node->children.get(static_cast<std::uint16_t>(path.components[i]));
  }
  return node;
}

}  // namespace tickreel
