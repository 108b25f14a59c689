// Reading field-path operations from an entity bit stream and applying them to a path.
#pragma once

#include <cstdint>

#include "entity/field_path.h"
#include "tickreel/stream/slice_reader.h"

namespace tickreel {

// One op (0..39); consumes exactly the bits of its code.
inline int read_field_path_op(const FieldPathCodec& codec, SliceReader& r) {
  // The table is used only when 8 bits remain, since peek_bits(8) needs them. Peeking consumes
  // nothing, so a code longer than 8 bits (entry 255) is read again from the root below.
  if (r.bits_left() >= 8) {
    const auto entry = codec.lookup()[static_cast<std::uint8_t>(r.peek_bits(8))];
    if (entry.op != 255) {
      r.consume_bits(entry.length);
      return entry.op;
    }
  }
  const auto& nodes = codec.nodes();
  int node = codec.root();
  while (nodes[node].op < 0) node = nodes[node].child[r.read_bit() ? 1 : 0];
  return nodes[node].op;
}

namespace field_path_detail {

// Field-path varint: prefixes 1, 01, 001, 0001, 0000 announce 2, 4, 10, 17, 31 value bits.
inline std::uint32_t read_v(SliceReader& r) {
  // The prefix bits are read first; for example, bits 0 and 1 followed by a 4-bit value of 6 give
  // 6.
  if (r.read_bit()) return static_cast<std::uint32_t>(r.read_bits(2));
  if (r.read_bit()) return static_cast<std::uint32_t>(r.read_bits(4));
  if (r.read_bit()) return static_cast<std::uint32_t>(r.read_bits(10));
  if (r.read_bit()) return static_cast<std::uint32_t>(r.read_bits(17));
  // After four zero bits the value has 31 bits, so it stays below 2^31.
  return static_cast<std::uint32_t>(r.read_bits(31));
}

inline std::int32_t read_z(SliceReader& r) {
  const std::uint32_t u = r.read_varint32();
  // Zig-zag decoding maps 0, 1, 2, 3, 4 to 0, -1, 1, -2, 2.
  return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
}

inline void add(std::int16_t& c, std::uint32_t v) {
  // Addition wraps modulo 2^16, so a negative delta passed as an unsigned 32-bit number subtracts:
  // 5 plus 0xFFFFFFFE becomes 3.
  c = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(c) + v));
}

inline bool push(FieldPath& p, std::uint32_t v) {
  // Fails when the path already uses all seven components, and leaves it unchanged.
  if (p.last + 1 >= kFieldPathComponents) return false;
  ++p.last;
  p.components[p.last] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
  return true;
}

inline bool pop(FieldPath& p, std::uint32_t n) {
  if (n > p.last) return false;  // would leave no component
  p.last -= n;
  return true;
}

}  // namespace field_path_detail

// Applies op 0..38, reading its operands right after the code. False for malformed input (a push of an
// eighth component, a pop that leaves no component, op 37 on a one-component path, op 39 or above).
inline bool apply_field_path_op(int op, SliceReader& r, FieldPath& p) {
  using namespace field_path_detail;
  auto& c = p.components;
  // cl is evaluated again on each use, so after a push or pop it names the new last component.
  auto cl = [&]() -> std::int16_t& { return c[p.last]; };
  switch (op) {
    case 0: add(cl(), 1); return true;
    case 1: add(cl(), 2); return true;
    case 2: add(cl(), 3); return true;
    case 3: add(cl(), 4); return true;
    case 4: add(cl(), read_v(r) + 5); return true;
    case 5: return push(p, 0);
    case 6: return push(p, read_v(r));
    // The increment applies to the last component before the push; the new component then starts
    // at 0.
    case 7: add(cl(), 1); return push(p, 0);
    case 8: add(cl(), 1); return push(p, read_v(r));
    case 9: add(cl(), read_v(r)); return push(p, 0);
    case 10: {
      // Operands are read in order and the add happens before the push, so a failing push still
      // leaves the previous component changed and both operands consumed.
      add(cl(), read_v(r) + 2);
      return push(p, read_v(r) + 1);
    }
    case 11: {
      add(cl(), static_cast<std::uint32_t>(r.read_bits(3)) + 2);
      return push(p, static_cast<std::uint32_t>(r.read_bits(3)) + 1);
    }
    case 12: {
      add(cl(), static_cast<std::uint32_t>(r.read_bits(4)) + 2);
      return push(p, static_cast<std::uint32_t>(r.read_bits(4)) + 1);
    }
    // && stops at the first failing push, so the operands after it are left unread.
    case 13: return push(p, read_v(r)) && push(p, read_v(r));
    case 14: return push(p, static_cast<std::uint32_t>(r.read_bits(5))) && push(p, static_cast<std::uint32_t>(r.read_bits(5)));
    case 15: return push(p, read_v(r)) && push(p, read_v(r)) && push(p, read_v(r));
    case 16:
      return push(p, static_cast<std::uint32_t>(r.read_bits(5))) && push(p, static_cast<std::uint32_t>(r.read_bits(5))) &&
             push(p, static_cast<std::uint32_t>(r.read_bits(5)));
    case 17: add(cl(), 1); return push(p, read_v(r)) && push(p, read_v(r));
    case 18:
      add(cl(), 1);
      return push(p, static_cast<std::uint32_t>(r.read_bits(5))) && push(p, static_cast<std::uint32_t>(r.read_bits(5)));
    case 19: add(cl(), 1); return push(p, read_v(r)) && push(p, read_v(r)) && push(p, read_v(r));
    case 20:
      add(cl(), 1);
      return push(p, static_cast<std::uint32_t>(r.read_bits(5))) && push(p, static_cast<std::uint32_t>(r.read_bits(5))) &&
             push(p, static_cast<std::uint32_t>(r.read_bits(5)));
    case 21: add(cl(), r.read_ubitvar() + 2); return push(p, read_v(r)) && push(p, read_v(r));
    case 22:
      add(cl(), r.read_ubitvar() + 2);
      return push(p, static_cast<std::uint32_t>(r.read_bits(5))) && push(p, static_cast<std::uint32_t>(r.read_bits(5)));
    case 23: add(cl(), r.read_ubitvar() + 2); return push(p, read_v(r)) && push(p, read_v(r)) && push(p, read_v(r));
    case 24:
      add(cl(), r.read_ubitvar() + 2);
      return push(p, static_cast<std::uint32_t>(r.read_bits(5))) && push(p, static_cast<std::uint32_t>(r.read_bits(5))) &&
             push(p, static_cast<std::uint32_t>(r.read_bits(5)));
    case 25: {
      const std::uint32_t n = r.read_ubitvar();
      add(cl(), r.read_ubitvar());
      // The count is checked against the free components only after both numbers are read and the
      // add is done; after that check the pushes in the loop cannot fail.
      if (n > kFieldPathComponents - 1 - p.last) return false;
      for (std::uint32_t i = 0; i < n; ++i) push(p, read_v(r));
      return true;
    }
    case 26: {
      const std::uint32_t last = p.last;
      for (std::uint32_t i = 0; i <= last; ++i) {
        // Each component of the path as it stood has a flag bit. A set flag adds the zig-zag
        // number plus one, so a stored 0 adds 1 and a stored 1 (zig-zag -1) adds 0.
        if (r.read_bit()) add(c[i], static_cast<std::uint32_t>(read_z(r)) + 1u);
      }
      const std::uint32_t n = r.read_ubitvar();
      if (n > kFieldPathComponents - 1 - p.last) return false;
      for (std::uint32_t i = 0; i < n; ++i) push(p, read_v(r));
      return true;
    }
    case 27:
      if (!pop(p, 1)) return false;
      add(cl(), 1);
      return true;
    case 28:
      if (!pop(p, 1)) return false;
      add(cl(), read_v(r) + 1);
      return true;
    // Ops 29 to 32 drop back to the first component and move it forward by at least one.
    case 29: p.last = 0; add(c[0], 1); return true;
    case 30: p.last = 0; add(c[0], read_v(r) + 1); return true;
    case 31: p.last = 0; add(c[0], static_cast<std::uint32_t>(r.read_bits(3)) + 1); return true;
    case 32: p.last = 0; add(c[0], static_cast<std::uint32_t>(r.read_bits(6)) + 1); return true;
    case 33:
      // The pop count comes from the stream; popping as many components as exist, or more, fails.
      if (!pop(p, read_v(r))) return false;
      add(cl(), 1);
      return true;
    case 34:
      if (!pop(p, read_v(r))) return false;
      add(cl(), static_cast<std::uint32_t>(read_z(r)));
      return true;
    case 35:
      if (!pop(p, read_v(r))) return false;
      // After the pop, op 35 continues as op 36 on the shorter path.
      [[fallthrough]];
    case 36:
      for (std::uint32_t i = 0; i <= p.last; ++i) {
        if (r.read_bit()) add(c[i], static_cast<std::uint32_t>(read_z(r)));
      }
      return true;
    case 37:
      // Op 37 moves the component before the last one forward and keeps the last one.
      if (p.last == 0) return false;
      add(c[p.last - 1], 1);
      return true;
    case 38:
      for (std::uint32_t i = 0; i <= p.last; ++i) {
        // A 4-bit field minus 7 gives deltas from -7 to 8; through the unsigned wrap in add, a
        // field of 3 gives -4.
        if (r.read_bit()) add(c[i], static_cast<std::uint32_t>(r.read_bits(4)) - 7u);
      }
      return true;
    default: return false;
  }
}

}  // namespace tickreel
