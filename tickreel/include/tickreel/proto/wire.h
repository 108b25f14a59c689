#pragma once
// Table-driven Protocol Buffers wire codec. Each message type has a constexpr table of its fields,
// sorted by number; one generic loop decodes, sizes and encodes any message through its table.
// Fields a table does not declare are kept as raw bytes and written back in field-number order, so
// decoding and re-encoding a canonically ordered message gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

// A field that the message's table does not declare, as it came on the wire (key included).
struct UnknownField {
  std::uint32_t number = 0;
  Bytes raw;
  bool operator==(const UnknownField&) const = default;
};

struct UnknownFields {
  std::vector<UnknownField> fields;
  bool empty() const { return fields.empty(); }
  bool operator==(const UnknownFields&) const = default;
};

namespace proto {

// How a field is held and written. Wire types: varint 0, fixed32 5, length-delimited 2.
enum class Kind : std::uint8_t {
  Varint32,  // low 32 bits kept, written zero-extended (uint32_t)
  Int32,     // low 32 bits kept, written sign-extended (int32_t)
  Sint32,    // zig-zag (int32_t)
  Varint64,  // uint64_t
  Bool,      // bool
  Float,     // fixed32 as IEEE single (float)
  Fixed32,   // fixed32 as integer (uint32_t)
  String,    // UTF-8 checked (std::string)
  Bytes,     // raw octets (Bytes)
  Message,   // nested message
};

enum class Label : std::uint8_t { Optional, Plain, Repeated };

enum FieldFlags : std::uint8_t {
  kNone = 0,
  kPacked = 1,      // repeated scalar written packed
  kDecodeOnly = 2,  // decoded, never written back
};

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  const char* name;
  Kind kind;
  Label label;
  std::uint8_t flags;
  const MessageDesc* sub;                       // Kind::Message only
  void* (*member)(void* msg);                   // the member: std::optional<T>, T or std::vector<T>
  const void* (*cmember)(const void* msg);
  void* (*add)(void* member);                   // Kind::Message: get-or-create (optional) or append (repeated)
  std::size_t (*count)(const void* member);     // Kind::Message: 0/1 (optional) or size (repeated)
  const void* (*at)(const void* member, std::size_t i);
};

struct MessageDesc {
  const char* name;
  const FieldDesc* fields;
  std::size_t field_count;
  UnknownFields* (*unknown)(void* msg);
  const UnknownFields* (*cunknown)(const void* msg);
};

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using type = T; };
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type { using type = T; };

template <auto M> struct MemberOf;
template <class C, class T, T C::*M> struct MemberOf<M> {
  using Class = C;
  using Type = T;
};

}  // namespace detail

namespace detail {
template <Kind K> struct Storage;
template <> struct Storage<Kind::Varint32> { using type = std::uint32_t; };
template <> struct Storage<Kind::Int32> { using type = std::int32_t; };
template <> struct Storage<Kind::Sint32> { using type = std::int32_t; };
template <> struct Storage<Kind::Varint64> { using type = std::uint64_t; };
template <> struct Storage<Kind::Bool> { using type = bool; };
template <> struct Storage<Kind::Float> { using type = float; };
template <> struct Storage<Kind::Fixed32> { using type = std::uint32_t; };
template <> struct Storage<Kind::String> { using type = std::string; };
template <> struct Storage<Kind::Bytes> { using type = tickreel::Bytes; };

template <class T>
constexpr bool is_repeated_v = IsVector<T>::value && !std::is_same_v<T, tickreel::Bytes>;

template <class T>
using element_t = std::conditional_t<IsOptional<T>::value, typename IsOptional<T>::type,
                                     std::conditional_t<is_repeated_v<T>, typename IsVector<T>::type, T>>;
}  // namespace detail

// One table entry for the member M (a pointer to member) held as kind K. The member's type must match
// the kind (checked at compile time): std::optional<E>, E or std::vector<E> of the kind's storage E.
template <auto M, Kind K>
constexpr FieldDesc field(std::uint32_t number, const char* name, std::uint8_t flags = kNone,
                          const MessageDesc* sub = nullptr) {
  using C = typename detail::MemberOf<M>::Class;
  using T = typename detail::MemberOf<M>::Type;
  using E = detail::element_t<T>;
  if constexpr (K != Kind::Message) {
    static_assert(std::is_same_v<E, typename detail::Storage<K>::type>, "member type does not match its kind");
  }
  FieldDesc d{};
  d.number = number;
  d.name = name;
  d.kind = K;
  d.flags = flags;
  d.sub = sub;
  if constexpr (detail::IsOptional<T>::value) {
    d.label = Label::Optional;
  } else if constexpr (detail::is_repeated_v<T>) {
    d.label = Label::Repeated;
  } else {
    d.label = Label::Plain;
  }
  d.member = [](void* m) -> void* { return &(static_cast<C*>(m)->*M); };
  d.cmember = [](const void* m) -> const void* { return &(static_cast<const C*>(m)->*M); };
  if constexpr (detail::IsOptional<T>::value) {
    d.add = [](void* p) -> void* {
      auto& o = *static_cast<std::optional<E>*>(p);
      if (!o) o.emplace();
      return &*o;
    };
    d.count = [](const void* p) -> std::size_t { return static_cast<const std::optional<E>*>(p)->has_value(); };
    d.at = [](const void* p, std::size_t) -> const void* { return &**static_cast<const std::optional<E>*>(p); };
  } else if constexpr (detail::is_repeated_v<T>) {
    d.add = [](void* p) -> void* { return &static_cast<std::vector<E>*>(p)->emplace_back(); };
    d.count = [](const void* p) -> std::size_t { return static_cast<const std::vector<E>*>(p)->size(); };
    d.at = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const std::vector<E>*>(p))[i]; };
  } else {
    d.add = [](void* p) -> void* { return p; };
    d.count = [](const void*) -> std::size_t { return 1; };
    d.at = [](const void* p, std::size_t) -> const void* { return p; };
  }
  return d;
}

template <class C>
constexpr MessageDesc message(const char* name, const FieldDesc* fields, std::size_t count) {
  return {name, fields, count, [](void* m) -> UnknownFields* { return &static_cast<C*>(m)->unknown_fields; },
          [](const void* m) -> const UnknownFields* { return &static_cast<const C*>(m)->unknown_fields; }};
}

constexpr bool sorted_by_number(const FieldDesc* fields, std::size_t count) {
  for (std::size_t i = 1; i < count; ++i)
    if (fields[i - 1].number >= fields[i].number) return false;
  return true;
}

// Generic operations over a table. decode_into merges into *msg (fields seen again replace or merge).
bool decode_into(const MessageDesc& desc, void* msg, ByteView bytes, DecodeError* error);
std::size_t encoded_size(const MessageDesc& desc, const void* msg);
Bytes encode(const MessageDesc& desc, const void* msg);

// The bytes of the length-delimited field `number` of a message of `desc`, borrowed from `bytes` without
// decoding the message (the last occurrence wins, as in decode_into). The other fields are checked only for
// their framing and wire types. Absent: a null optional. False and the codec's text on malformed bytes.
bool find_bytes_field(const MessageDesc& desc, ByteView bytes, std::uint32_t number, std::optional<ByteView>& out,
                      DecodeError* error);

// Varint helpers shared with the tests' wire builder.
constexpr std::size_t varint_size(std::uint64_t v) {
  unsigned bits = 63 - static_cast<unsigned>(__builtin_clzll(v | 1));
  return (bits * 9 + 73) / 64;
}

}  // namespace proto

// Every message type provides `static const proto::MessageDesc& descriptor();`.
template <class M>
Result<M> decode_message(ByteView bytes) {
  M msg{};
  DecodeError error;
  if (!proto::decode_into(M::descriptor(), &msg, bytes, &error)) return TickreelError::decode(std::move(error));
  return msg;
}

template <class M>
Bytes encode_message(const M& msg) {
  return proto::encode(M::descriptor(), &msg);
}

template <class M>
std::size_t encoded_message_size(const M& msg) {
  return proto::encoded_size(M::descriptor(), &msg);
}

}  // namespace tickreel
