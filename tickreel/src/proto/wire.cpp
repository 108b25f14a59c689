/*
 * Decodes and encodes protobuf wire-format messages by walking descriptor tables (MessageDesc with
 * FieldDesc entries) that map field numbers to a kind, a label and accessors on an untyped message
 * pointer. decode_into starts decode_fields, which reads each key and looks the number up in the
 * table. A known field goes to decode_field, which recurses into sub-messages up to a depth bound.
 * An unknown field is skipped and its raw bytes are kept in the message's unknown list, and
 * failures gather (message, field) levels as they unwind. Encoding runs in two passes:
 * encoded_size sizes the message, then encode allocates exactly that many bytes and write_message
 * fills them, so field_size and write_field must agree byte for byte.
 */
#include "tickreel/proto/wire.h"

#include <cstring>
#include <utility>

#include "tickreel/text.h"

namespace tickreel::proto {
namespace {

// Bound on nesting depth for sub-messages and skipped groups; the top level is depth 0, so up to
// 100 nested levels are accepted.
constexpr int kRecursionLimit = 100;

// Error-text names for wire types 0 to 5; any larger value gives "?".
const char* wire_type_name(unsigned wire_type) {
  static constexpr const char* kNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return wire_type < 6 ? kNames[wire_type] : "?";
}

// Wire type of an unpacked field of this kind: 5 for the 32-bit fixed kinds, 2 for
// length-delimited kinds, and 0 (varint) for all others, including Varint64, Bool and Sint32.
unsigned wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::Float:
    case Kind::Fixed32: return 5;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message: return 2;
    default: return 0;
  }
}

// Scalar kinds are the ones that may arrive packed as a length-delimited run.
bool is_scalar(Kind kind) { return kind != Kind::String && kind != Kind::Bytes && kind != Kind::Message; }

// What went wrong, and the (message, field) levels from the innermost outwards.
struct Failure {
  // Appended while the failure unwinds, so the first entry is the innermost message.
  std::vector<std::pair<const char*, const char*>> levels;
  std::string cause;
};

// Read position and exclusive end over the input; readers check left() before advancing p.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
};

// LEB128 of at most 10 bytes, least significant group first: 0xAC 0x02 gives 0x2C | (2 << 7) =
// 300. The tenth byte may only be 0 or 1 (value bit 63), so longer or wider encodings fail. On a
// truncated input it returns false and out is left untouched.
bool read_varint(Cursor& c, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (c.p == c.end) return false;
    const std::uint8_t b = *c.p++;
    if (i == 9 && b > 1) return false;
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// Stores the cause and returns false so callers can write return fail(...) or ok || fail(...).
bool fail(Failure& f, std::string cause) {
  f.cause = std::move(cause);
  return false;
}

// A key is number << 3 | wire type: 0x08 is field 1 varint, 0x12 is field 2 length-delimited. Keys
// wider than 32 bits, wire types 6 and 7, and field number 0 are rejected.
bool read_key(Cursor& c, unsigned& wire_type, std::uint32_t& number, Failure& f) {
  std::uint64_t key = 0;
  if (!read_varint(c, key)) return fail(f, "invalid varint");
  if (key > 0xFFFFFFFFu) return fail(f, "invalid key value: " + std::to_string(key));
  wire_type = static_cast<unsigned>(key & 7);
  if (wire_type > 5) return fail(f, "invalid wire type value: " + std::to_string(wire_type));
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail(f, "invalid tag value: 0");
  return true;
}

// The length is checked against the bytes left after its own varint, so callers may advance p by
// len with no further check.
bool read_length(Cursor& c, std::size_t& len, Failure& f) {
  std::uint64_t v = 0;
  if (!read_varint(c, v)) return fail(f, "invalid varint");
  if (v > c.left()) return fail(f, "buffer underflow");
  len = static_cast<std::size_t>(v);
  return true;
}

// Moves past one value without interpreting it; number is only used to match a group's end tag,
// and depth bounds group nesting.
bool skip_field(Cursor& c, unsigned wire_type, std::uint32_t number, int depth, Failure& f) {
  switch (wire_type) {
    case 0: {
      std::uint64_t v;
      return read_varint(c, v) || fail(f, "invalid varint");
    }
    case 1:
      if (c.left() < 8) return fail(f, "buffer underflow");
      c.p += 8;
      return true;
    case 2: {
      std::size_t len;
      if (!read_length(c, len, f)) return false;
      // read_length has already bounded len by the bytes left.
      c.p += len;
      return true;
    }
    // A group is skipped key by key until an EndGroup whose number equals the start's (start group
    // 5 must close with end group 5); nested groups recurse with depth + 1.
    case 3: {
      if (depth >= kRecursionLimit) return fail(f, "recursion limit reached");
      while (true) {
        unsigned wt;
        std::uint32_t n;
        if (!read_key(c, wt, n, f)) return false;
        if (wt == 4) return n == number || fail(f, "unexpected end group tag");
        if (!skip_field(c, wt, n, depth + 1, f)) return false;
      }
    }
    // An EndGroup reached outside a group being skipped has nothing to close.
    case 4: return fail(f, "unexpected end group tag");
    case 5:
      if (c.left() < 4) return fail(f, "buffer underflow");
      c.p += 4;
      return true;
  }
  return fail(f, "invalid wire type value: " + std::to_string(wire_type));
}

// The member's C++ type follows the label: std::optional<T> and plain T are overwritten, so a
// repeated key keeps the last value, while std::vector<T> appends.
template <class T>
void store(const FieldDesc& d, void* member, T value) {
  switch (d.label) {
    case Label::Optional: *static_cast<std::optional<T>*>(member) = std::move(value); break;
    case Label::Plain: *static_cast<T*>(member) = std::move(value); break;
    case Label::Repeated: static_cast<std::vector<T>*>(member)->push_back(std::move(value)); break;
  }
}

// Assembles little-endian bytes independent of host order: 01 00 00 00 gives 1.
bool read_fixed32(Cursor& c, std::uint32_t& out, Failure& f) {
  if (c.left() < 4) return fail(f, "buffer underflow");
  out = std::uint32_t{c.p[0]} | std::uint32_t{c.p[1]} << 8 | std::uint32_t{c.p[2]} << 16 |
        std::uint32_t{c.p[3]} << 24;
  c.p += 4;
  return true;
}

// One scalar value of the field's kind, stored into its member.
bool read_scalar(const FieldDesc& d, void* member, Cursor& c, Failure& f) {
  // Float and Fixed32 arrive as four fixed bytes; a float keeps the exact bit pattern through
  // memcpy.
  if (d.kind == Kind::Float || d.kind == Kind::Fixed32) {
    std::uint32_t bits;
    if (!read_fixed32(c, bits, f)) return false;
    if (d.kind == Kind::Fixed32) {
      store<std::uint32_t>(d, member, bits);
    } else {
      float value;
      std::memcpy(&value, &bits, 4);
      store<float>(d, member, value);
    }
    return true;
  }
  std::uint64_t v;
  // Every other scalar kind is a varint.
  if (!read_varint(c, v)) return fail(f, "invalid varint");
  switch (d.kind) {
    case Kind::Varint32: store<std::uint32_t>(d, member, static_cast<std::uint32_t>(v)); break;
    // Low 32 bits read as two's complement, so the 10-byte encoding of -1 yields -1.
    case Kind::Int32: store<std::int32_t>(d, member, static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); break;
    case Kind::Sint32: {
      const auto u = static_cast<std::uint32_t>(v);
      // Zig-zag decode: u = 3 gives 1 ^ 0xFFFFFFFF = -2, u = 4 gives 2 ^ 0 = 2.
      store<std::int32_t>(d, member, static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))));
      break;
    }
    case Kind::Varint64: store<std::uint64_t>(d, member, v); break;
    case Kind::Bool: store<bool>(d, member, v != 0); break;
    // Kinds without a varint form store nothing, though the varint has been consumed.
    default: break;
  }
  return true;
}

// Forward declaration so sub-message decoding can recurse.
bool decode_fields(const MessageDesc& desc, void* msg, Cursor& c, const std::uint8_t* limit, int depth,
                   Failure& f);

// Linear scan that stops once a larger number appears, so it relies on the table being in
// ascending number order; nullptr marks an unknown field.
const FieldDesc* find_field(const MessageDesc& desc, std::uint32_t number) {
  for (std::size_t i = 0; i < desc.field_count; ++i) {
    const FieldDesc& d = desc.fields[i];
    if (d.number == number) return &d;
    if (d.number > number) break;
  }
  return nullptr;
}

bool decode_field(const FieldDesc& d, void* msg, unsigned wire_type, Cursor& c, int depth, Failure& f) {
  void* member = d.member(msg);
  // A repeated scalar arriving as length-delimited is a packed run; it is accepted whatever the
  // kPacked flag says.
  if (d.label == Label::Repeated && is_scalar(d.kind) && wire_type == 2) {
    std::size_t len;
    if (!read_length(c, len, f)) return false;
    const std::uint8_t* packed_end = c.p + len;
    // The packed cursor keeps the outer end, so a value that crosses packed_end is read whole and
    // then caught by the check below rather than cut short.
    Cursor packed{c.p, c.end};
    while (packed.p < packed_end) {
      if (!read_scalar(d, member, packed, f)) return false;
    }
    if (packed.p != packed_end) return fail(f, "delimited length exceeded");
    c.p = packed_end;
    return true;
  }
  // Outside the packed case the wire type must match exactly: an Int32 sent as type 5 fails with
  // "invalid wire type: ThirtyTwoBit (expected Varint)".
  const unsigned expected = wire_type_of(d.kind);
  if (wire_type != expected) {
    return fail(f, std::string("invalid wire type: ") + wire_type_name(wire_type) + " (expected " +
                       wire_type_name(expected) + ")");
  }
  switch (d.kind) {
    case Kind::String:
    case Kind::Bytes: {
      std::size_t len;
      if (!read_length(c, len, f)) return false;
      const auto* start = c.p;
      c.p += len;
      if (d.kind == Kind::String) {
        std::string text(reinterpret_cast<const char*>(start), len);
        // Strings must be valid UTF-8; bytes are copied as they are.
        if (!is_valid_utf8(text)) return fail(f, "invalid string value: data is not UTF-8 encoded");
        store<std::string>(d, member, std::move(text));
      } else {
        store<Bytes>(d, member, Bytes(start, start + len));
      }
      return true;
    }
    case Kind::Message: {
      std::size_t len;
      if (!read_length(c, len, f)) return false;
      // Checked after the length so the error names this field; a message at depth 100 cannot hold
      // another.
      if (depth + 1 > kRecursionLimit) return fail(f, "recursion limit reached");
      void* sub = d.add(member);
      // The nested decode shares cursor c with limit c.p + len, so on success c sits just past the
      // sub-message.
      return decode_fields(*d.sub, sub, c, c.p + len, depth + 1, f);
    }
    default: return read_scalar(d, member, c, f);
  }
}

bool decode_fields(const MessageDesc& desc, void* msg, Cursor& c, const std::uint8_t* limit, int depth,
                   Failure& f) {
  while (c.p < limit) {
    // Kept so an unknown field's raw bytes include its key and can be written back unchanged.
    const std::uint8_t* start = c.p;
    unsigned wire_type;
    std::uint32_t number;
    if (!read_key(c, wire_type, number, f)) return false;
    const FieldDesc* d = find_field(desc, number);
    if (d == nullptr) {
      if (!skip_field(c, wire_type, number, depth, f)) return false;
      // Unknown fields are kept in arrival order as key plus value bytes; write_message emits them
      // again.
      desc.unknown(msg)->fields.push_back({number, Bytes(start, c.p)});
      continue;
    }
    if (!decode_field(*d, msg, wire_type, c, depth, f)) {
      // Key and skip failures add no level here; the level is added by the caller that owns this
      // message's field.
      f.levels.emplace_back(desc.name, d->name);
      return false;
    }
  }
  // A field that ran past limit, such as a length crossing the end of its sub-message, leaves c.p
  // beyond limit and fails here.
  if (c.p != limit) return fail(f, "delimited length exceeded");
  return true;
}

// ---- encoding ----

std::size_t key_size(std::uint32_t number, unsigned wire_type) {
  // Encoded key length: field 16 with wire type 2 gives 130, which takes 2 bytes.
  return varint_size((std::uint64_t{number} << 3) | wire_type);
}

// The 64-bit varint a scalar member encodes to.
std::uint64_t varint_value(Kind kind, const void* value) {
  switch (kind) {
    case Kind::Varint32: return *static_cast<const std::uint32_t*>(value);
    case Kind::Int32:
      // Int32 is sign-extended, so any negative value takes 10 bytes (-1 becomes all 64 bits set).
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(*static_cast<const std::int32_t*>(value)));
    case Kind::Sint32: {
      const auto v = *static_cast<const std::int32_t*>(value);
      // Zig-zag encode: -1 gives 1, 1 gives 2, -2 gives 3.
      return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
    }
    case Kind::Varint64: return *static_cast<const std::uint64_t*>(value);
    case Kind::Bool: return *static_cast<const bool*>(value) ? 1 : 0;
    default: return 0;
  }
}

std::size_t scalar_size(Kind kind, const void* value) {
  if (kind == Kind::Float || kind == Kind::Fixed32) return 4;
  return varint_size(varint_value(kind, value));
}

// Byte step between elements of the member's vector, used by element_at; it must match the type
// chosen in scalar_elements.
std::size_t element_stride(Kind kind) {
  switch (kind) {
    case Kind::Varint32:
    case Kind::Fixed32: return sizeof(std::uint32_t);
    case Kind::Int32:
    case Kind::Sint32: return sizeof(std::int32_t);
    case Kind::Varint64: return sizeof(std::uint64_t);
    case Kind::Bool: return sizeof(bool);
    case Kind::Float: return sizeof(float);
    default: return 0;
  }
}

// Elements of a field as (pointer, count). Repeated bool is not used by any table (vector<bool>).
struct Elements {
  // Address of the first element, or null when there are none.
  const void* first = nullptr;
  std::size_t count = 0;
};

// Optional gives 0 or 1 element, Plain always 1, and Repeated the vector's contiguous storage.
// Repeated bool gives none because std::vector<bool> has no data().
template <class T>
Elements elements_of(const FieldDesc& d, const void* member) {
  switch (d.label) {
    case Label::Optional: {
      const auto& o = *static_cast<const std::optional<T>*>(member);
      return o ? Elements{&*o, 1} : Elements{};
    }
    // A plain scalar is counted even when zero, so it is always encoded, unlike an empty plain
    // string or bytes.
    case Label::Plain: return {member, 1};
    case Label::Repeated: {
      const auto& v = *static_cast<const std::vector<T>*>(member);
      if constexpr (std::is_same_v<T, bool>) {
        return {};
      } else {
        return {v.data(), v.size()};
      }
    }
  }
  return {};
}

// Picks the element type from the kind; it must agree with element_stride and with the types
// read_scalar stores.
Elements scalar_elements(const FieldDesc& d, const void* member) {
  switch (d.kind) {
    case Kind::Varint32:
    case Kind::Fixed32: return elements_of<std::uint32_t>(d, member);
    case Kind::Int32:
    case Kind::Sint32: return elements_of<std::int32_t>(d, member);
    case Kind::Varint64: return elements_of<std::uint64_t>(d, member);
    case Kind::Bool: return elements_of<bool>(d, member);
    case Kind::Float: return elements_of<float>(d, member);
    default: return {};
  }
}

// Element i is found by byte offset i times the kind's stride.
const void* element_at(const Elements& e, Kind kind, std::size_t i) {
  return static_cast<const std::uint8_t*>(e.first) + i * element_stride(kind);
}

// The bytes of the i-th string or bytes element of a field (nullptr when absent or empty plain).
std::pair<const void*, std::size_t> blob_at(const FieldDesc& d, const void* member, std::size_t i) {
  // For Repeated, i must be below blob_count.
  if (d.kind == Kind::String) {
    const std::string* s = nullptr;
    if (d.label == Label::Optional) {
      const auto& o = *static_cast<const std::optional<std::string>*>(member);
      s = o ? &*o : nullptr;
    } else if (d.label == Label::Plain) {
      s = static_cast<const std::string*>(member);
      // An empty plain string counts as absent and is not encoded.
      if (s->empty()) s = nullptr;
    } else {
      s = &(*static_cast<const std::vector<std::string>*>(member))[i];
    }
    return s ? std::pair<const void*, std::size_t>{s->data(), s->size()} : std::pair<const void*, std::size_t>{};
  }
  const Bytes* b = nullptr;
  if (d.label == Label::Optional) {
    const auto& o = *static_cast<const std::optional<Bytes>*>(member);
    b = o ? &*o : nullptr;
  } else if (d.label == Label::Plain) {
    b = static_cast<const Bytes*>(member);
    if (b->empty()) b = nullptr;
  } else {
    b = &(*static_cast<const std::vector<Bytes>*>(member))[i];
  }
  return b ? std::pair<const void*, std::size_t>{b->data(), b->size()} : std::pair<const void*, std::size_t>{};
}

// 0 or 1 for optional and plain (an empty plain value counts 0), and the vector size for repeated.
std::size_t blob_count(const FieldDesc& d, const void* member) {
  const bool text = d.kind == Kind::String;
  switch (d.label) {
    case Label::Optional:
      return text ? static_cast<const std::optional<std::string>*>(member)->has_value()
                  : static_cast<const std::optional<Bytes>*>(member)->has_value();
    case Label::Plain:
      return text ? !static_cast<const std::string*>(member)->empty() : !static_cast<const Bytes*>(member)->empty();
    case Label::Repeated:
      return text ? static_cast<const std::vector<std::string>*>(member)->size()
                  : static_cast<const std::vector<Bytes>*>(member)->size();
  }
  return 0;
}

std::size_t field_size(const FieldDesc& d, const void* msg) {
  // Decode-only fields add nothing here and are skipped by write_field as well.
  if (d.flags & kDecodeOnly) return 0;
  const void* member = d.cmember(msg);
  switch (d.kind) {
    case Kind::Message: {
      std::size_t total = 0;
      const std::size_t n = d.count(member);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t body = encoded_size(*d.sub, d.at(member, i));
        // Each sub-message costs key, length varint and body. Its body size is computed again in
        // write_field, so nested sizes are recomputed at each level.
        total += key_size(d.number, 2) + varint_size(body) + body;
      }
      return total;
    }
    case Kind::String:
    case Kind::Bytes: {
      std::size_t total = 0;
      const std::size_t n = blob_count(d, member);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = blob_at(d, member, i).second;
        total += key_size(d.number, 2) + varint_size(len) + len;
      }
      return total;
    }
    default: {
      const Elements e = scalar_elements(d, member);
      if (e.count == 0) return 0;
      std::size_t values = 0;
      for (std::size_t i = 0; i < e.count; ++i) values += scalar_size(d.kind, element_at(e, d.kind, i));
      // Packed: one key, one length and the values. Varint32 values 1, 300, 5 take 1 + 2 + 1 = 4
      // bytes, so the field is 1 + 1 + 4 = 6 bytes.
      if (d.label == Label::Repeated && (d.flags & kPacked)) {
        return key_size(d.number, 2) + varint_size(values) + values;
      }
      // Unpacked: one key per element.
      return e.count * key_size(d.number, wire_type_of(d.kind)) + values;
    }
  }
}

// Writes through p without an end bound, so the buffer must already hold encoded_size bytes.
struct Writer {
  std::uint8_t* p;
  // 300 is written as 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
  }
  void key(std::uint32_t number, unsigned wire_type) { varint((std::uint64_t{number} << 3) | wire_type); }
  void raw(const void* data, std::size_t n) {
    // The guard avoids calling memcpy with a possibly null source for an empty run.
    if (n) std::memcpy(p, data, n);
    p += n;
  }
  // Fixed kinds go out little-endian whatever the host order, with float bits taken by memcpy.
  void scalar(Kind kind, const void* value) {
    if (kind == Kind::Float || kind == Kind::Fixed32) {
      std::uint32_t bits;
      std::memcpy(&bits, value, 4);
      const std::uint8_t le[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                  static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
      raw(le, 4);
    } else {
      varint(varint_value(kind, value));
    }
  }
};

void write_message(const MessageDesc& desc, const void* msg, Writer& w);

// Makes the same choices as field_size, in the same order, so the byte count matches.
void write_field(const FieldDesc& d, const void* msg, Writer& w) {
  if (d.flags & kDecodeOnly) return;
  const void* member = d.cmember(msg);
  switch (d.kind) {
    case Kind::Message: {
      const std::size_t n = d.count(member);
      for (std::size_t i = 0; i < n; ++i) {
        const void* sub = d.at(member, i);
        w.key(d.number, 2);
        // The length prefix comes from a fresh size computation of the sub-message.
        w.varint(encoded_size(*d.sub, sub));
        write_message(*d.sub, sub, w);
      }
      return;
    }
    case Kind::String:
    case Kind::Bytes: {
      const std::size_t n = blob_count(d, member);
      for (std::size_t i = 0; i < n; ++i) {
        const auto [data, len] = blob_at(d, member, i);
        w.key(d.number, 2);
        w.varint(len);
        w.raw(data, len);
      }
      return;
    }
    default: {
      const Elements e = scalar_elements(d, member);
      if (e.count == 0) return;
      // The total value size is summed first because the length precedes the values.
      if (d.label == Label::Repeated && (d.flags & kPacked)) {
        std::size_t values = 0;
        for (std::size_t i = 0; i < e.count; ++i) values += scalar_size(d.kind, element_at(e, d.kind, i));
        w.key(d.number, 2);
        w.varint(values);
        for (std::size_t i = 0; i < e.count; ++i) w.scalar(d.kind, element_at(e, d.kind, i));
        return;
      }
      for (std::size_t i = 0; i < e.count; ++i) {
        w.key(d.number, wire_type_of(d.kind));
        w.scalar(d.kind, element_at(e, d.kind, i));
      }
    }
  }
}

// Merges known fields in table order with unknown fields: each unknown field whose number is below
// the next known field goes first. With fields 1, 5 and unknowns 3, 9 the output is 1, 3, 5, 9.
// The list is not sorted, so unknowns 9 then 3 both come after field 5, and an unknown equal to a
// known number follows it.
void write_message(const MessageDesc& desc, const void* msg, Writer& w) {
  const auto& unknown = desc.cunknown(msg)->fields;
  std::size_t u = 0;
  for (std::size_t i = 0; i < desc.field_count; ++i) {
    const FieldDesc& d = desc.fields[i];
    while (u < unknown.size() && unknown[u].number < d.number) {
      w.raw(unknown[u].raw.data(), unknown[u].raw.size());
      ++u;
    }
    write_field(d, msg, w);
  }
  for (; u < unknown.size(); ++u) w.raw(unknown[u].raw.data(), unknown[u].raw.size());
}

}  // namespace

// On failure msg may hold the fields decoded before the error. Levels are joined innermost first,
// giving text such as "Inner.name: Outer.inner: invalid varint".
bool decode_into(const MessageDesc& desc, void* msg, ByteView bytes, DecodeError* error) {
  Cursor c{bytes.data(), bytes.data() + bytes.size()};
  Failure f;
  if (decode_fields(desc, msg, c, c.end, 0, f)) return true;
  if (error) {
    std::string text;
    for (const auto& [message, field] : f.levels) {
      text += message;
      text += '.';
      text += field;
      text += ": ";
    }
    text += f.cause;
    error->description = std::move(text);
  }
  return false;
}

// Scans only top-level fields and sets out to a view into bytes over the payload of the last field
// with this number that is known to the table; out stays empty, with true, when there is none.
// Known fields are checked for wire type along the way.
bool find_bytes_field(const MessageDesc& desc, ByteView bytes, std::uint32_t number, std::optional<ByteView>& out,
                      DecodeError* error) {
  Cursor c{bytes.data(), bytes.data() + bytes.size()};
  Failure f;
  out.reset();
  // No levels are gathered here, so messages build the "Message.field: " prefix by hand before
  // calling this.
  const auto failed = [&]() {
    if (error) error->description = f.cause;
    return false;
  };
  while (c.p < c.end) {
    unsigned wire_type;
    std::uint32_t n;
    if (!read_key(c, wire_type, n, f)) return failed();
    const FieldDesc* d = find_field(desc, n);
    if (d != nullptr) {
      const unsigned expected = wire_type_of(d->kind);
      const bool packed = d->label == Label::Repeated && is_scalar(d->kind) && wire_type == 2;
      if (wire_type != expected && !packed) {
        f.cause = std::string(desc.name) + "." + d->name + ": invalid wire type: " + wire_type_name(wire_type) +
                  " (expected " + wire_type_name(expected) + ")";
        return failed();
      }
    }
    if (d != nullptr && n == number) {
      std::size_t len;
      if (!read_length(c, len, f)) {
        f.cause = std::string(desc.name) + "." + d->name + ": " + f.cause;
        return failed();
      }
      out = ByteView(c.p, len);
      c.p += len;
      continue;
    }
    // Groups skipped here start at depth 0.
    if (!skip_field(c, wire_type, n, 0, f)) {
      if (d != nullptr) f.cause = std::string(desc.name) + "." + d->name + ": " + f.cause;
      return failed();
    }
  }
  return true;
}

// Sum of known field sizes plus the raw unknown bytes, matching what write_message emits.
std::size_t encoded_size(const MessageDesc& desc, const void* msg) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < desc.field_count; ++i) total += field_size(desc.fields[i], msg);
  for (const auto& u : desc.cunknown(msg)->fields) total += u.raw.size();
  return total;
}

// The buffer is sized exactly once and then filled, which the unbounded Writer relies on.
Bytes encode(const MessageDesc& desc, const void* msg) {
  Bytes out(encoded_size(desc, msg));
  Writer w{out.data()};
  write_message(desc, msg, w);
  return out;
}

}  // namespace tickreel::proto
