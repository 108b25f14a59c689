/*
 * Writes field-path operations and sequences of field paths as bits that read_field_path_op and
 * apply_field_path_op read back. An op's code is found by searching the shared code tree. Each
 * path is written as one op 35 or op 26 against the path written before it, starting from the
 * given previous path.
 */
#include "entity/field_path_writer.h"

namespace tickreel {
namespace {

// Depth-first search for the op's leaf; `code` collects the steps, the root's first, in bit 0 upwards.
bool find_op(const FieldPathCodec& codec, int node, int op, std::uint64_t code, unsigned depth,
             std::uint64_t& out_code, unsigned& out_length) {
  const auto& n = codec.nodes()[static_cast<std::size_t>(node)];
  if (n.op >= 0) {
    if (n.op != op) return false;
    out_code = code;
    out_length = depth;
    return true;
  }
  // The search stops at depth 63, so the shift that sets a code bit stays inside 64 bits.
  if (depth >= 63) return false;
  return find_op(codec, n.child[0], op, code, depth + 1, out_code, out_length) ||
         find_op(codec, n.child[1], op, code | (std::uint64_t{1} << depth), depth + 1, out_code, out_length);
}

std::uint32_t zigzag(std::int32_t v) {
  // Maps -1 to 1, 1 to 2 and -2 to 3, the inverse of read_z.
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}

}  // namespace

Status encode_field_path_op(const FieldPathCodec& codec, BitStreamWriter& w, int op) {
  std::uint64_t code = 0;
  unsigned length = 0;
  // The tree is searched on every call; an op with no leaf gives an I/O error and writes nothing.
  if (!find_op(codec, codec.root(), op, 0, 0, code, length)) return TickreelError::io("unknown field-path op");
  w.write_bits(code, length);
  return Status::success();
}

void write_field_path_varint(BitStreamWriter& w, std::uint32_t v) {
  // Prefix bits go out lowest bit first, so 0b10 in 2 bits writes 0 then 1, which read_v reads as
  // the 4-bit case. The value 5 becomes bits 0 and 1 followed by the 4-bit value 5.
  if (v < 4) {
    w.write_bits(1, 1);
    w.write_bits(v, 2);
  } else if (v < 16) {
    w.write_bits(0b10, 2);
    w.write_bits(v, 4);
  } else if (v < 1024) {
    w.write_bits(0b100, 3);
    w.write_bits(v, 10);
  } else if (v < 131072) {
    w.write_bits(0b1000, 4);
    w.write_bits(v, 17);
  } else {
    w.write_bits(0, 4);
    // Only the low 31 bits of larger values are written.
    w.write_bits(v & 0x7FFFFFFFu, 31);
  }
}

Status write_field_paths(const FieldPathCodec& codec, BitStreamWriter& w, const FieldPath& previous,
                         std::span<const FieldPath> paths) {
  const FieldPath* q = &previous;
  for (const FieldPath& p : paths) {
    auto diff = [&](std::uint32_t i) {
      // The difference is taken modulo 2^16, so going from the root's -1 to 0 gives 1.
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(p.components[i]) -
                                       static_cast<std::uint16_t>(q->components[i]));
    };
    // A shorter path pops the surplus components with op 35, whose deltas are added exactly as
    // read.
    if (p.last < q->last) {
      if (auto st = encode_field_path_op(codec, w, 35); !st) return st;
      write_field_path_varint(w, q->last - p.last);
      for (std::uint32_t i = 0; i <= p.last; ++i) {
        const bool differs = p.components[i] != q->components[i];
        w.write_bit(differs);
        if (differs) w.write_varint(zigzag(diff(i)));
      }
    } else {
      if (auto st = encode_field_path_op(codec, w, 26); !st) return st;
      for (std::uint32_t i = 0; i <= q->last; ++i) {
        const bool differs = p.components[i] != q->components[i];
        w.write_bit(differs);
        if (differs) {
          // Op 26 adds one to the number it reads: the zig-zag of d - 1.
          const std::int32_t d = diff(i);
          // Worked example: from the root path (-1) to (0), d is 1 and 0 is written; op 26 reads
          // zig-zag 0, adds 1, and gets 0.
          w.write_varint(d > 0 ? static_cast<std::uint32_t>(2 * d - 2) : static_cast<std::uint32_t>(1 - 2 * d));
        }
      }
      // New components are pushed with their absolute values; a path of equal length writes a
      // count of 0.
      w.write_ubitvar(p.last - q->last);
      for (std::uint32_t i = q->last + 1; i <= p.last; ++i) {
        write_field_path_varint(w, static_cast<std::uint16_t>(p.components[i]));
      }
    }
    // No end op is written here.
    q = &p;
  }
  return Status::success();
}

}  // namespace tickreel
