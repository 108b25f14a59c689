// Copy-on-write tree of an entity's field values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "entity/field_path.h"
#include "entity/field_value.h"

namespace tickreel {

// A list of child nodes shared by plain (non-atomic) reference counting; states live on one thread.
class FieldState;

class FieldStateList {
 public:
  FieldStateList() = default;
  FieldStateList(const FieldStateList& other) : rep_(other.rep_) { retain(); }
  FieldStateList(FieldStateList&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  FieldStateList& operator=(const FieldStateList& other) {
    if (this != &other) {
      Rep* old = rep_;
      rep_ = other.rep_;
      retain();
      release(old);
    }
    return *this;
  }
  FieldStateList& operator=(FieldStateList&& other) noexcept {
    if (this != &other) {
      Rep* old = rep_;
      rep_ = std::exchange(other.rep_, nullptr);
      release(old);
    }
    return *this;
  }
  ~FieldStateList() { release(rep_); }

  bool present() const { return rep_ != nullptr; }
  bool shared() const;
  std::size_t size() const;
  const FieldState& operator[](std::size_t i) const;
  const FieldState* get(std::size_t i) const;

  // Makes the list present and private to this holder (copying one level when shared).
  std::vector<FieldState>& make_private();
  // Identity of the shared list (for tests of sharing).
  const void* identity() const { return rep_; }

 private:
  struct Rep;
  void retain() const;
  static void release(Rep* rep);
  Rep* rep_ = nullptr;
};

class FieldState {
 public:
  std::optional<FieldValue> value;
  FieldStateList children;
  // For a polymorphic pointer: the derived-type index read with its value (0: the declared type).
  std::uint32_t type_index = 0;
};

struct FieldStateList::Rep {
  std::vector<FieldState> nodes;
  std::uint32_t count = 1;
};

inline void FieldStateList::retain() const {
  if (rep_) ++rep_->count;
}
inline void FieldStateList::release(Rep* rep) {
  if (rep && --rep->count == 0) delete rep;
}
inline bool FieldStateList::shared() const { return rep_ && rep_->count > 1; }
inline std::size_t FieldStateList::size() const { return rep_ ? rep_->nodes.size() : 0; }
inline const FieldState& FieldStateList::operator[](std::size_t i) const { return rep_->nodes[i]; }
inline const FieldState* FieldStateList::get(std::size_t i) const {
  return (rep_ && i < rep_->nodes.size()) ? &rep_->nodes[i] : nullptr;
}
inline std::vector<FieldState>& FieldStateList::make_private() {
  if (!rep_) {
    rep_ = new Rep();
  } else if (rep_->count > 1) {
    Rep* copy = new Rep();
    copy->nodes = rep_->nodes;  // one level: nodes copied, their own lists shared
    --rep_->count;
    rep_ = copy;
  }
  return rep_->nodes;
}

// Copy of a state: the root value copied, the child list shared.
inline FieldState copy_field_state(const FieldState& state) { return state; }

// Stores the value at the path, creating nodes on the way. `nodes_created` counts appended nodes, so callers
// can bound the growth that one update causes.
FieldState& field_state_set(FieldState& root, const FieldPath& path, FieldValue value,
                           std::size_t* nodes_created = nullptr);

// The node at the path under the root's children, or nullptr when a list on the way is missing or too short.
const FieldState* field_state_get(const FieldStateList& children, const FieldPath& path);

}  // namespace tickreel
