/*
 * Turns the page's JSON for the movie commands into typed records. Each reader first calls
 * record_fields, which maps either the object form or the positional array form onto the record's
 * declared field order and checks the required fields. It then hands each slot to read_field,
 * read_nullable or read_f32, stops at the first failing field and passes that field's error up
 * unchanged. A null slot means the field was absent, so the record keeps the value its default
 * constructor gave it.
 */
#include "shell/movie_args.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zentrova::shell {

namespace {

// The values of a record's fields in declared order, from its object or array form; null where a
// field is absent. `required` leading fields must be present.
template <std::size_t N>
Result<std::array<const Json*, N>> record_fields(const Json& j, std::string_view record,
                                                 const std::array<std::string_view, N>& names, std::size_t required) {
  // Slots start null, and the field readers treat a null slot as "absent".
  std::array<const Json*, N> fields{};
  if (j.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = j.find(names[i]);
      if (it != j.end()) {
        fields[i] = &*it;
      } else if (i < required) {
        return error("missing field `" + std::string(names[i]) + "`");
      }
    }
    return fields;
  }
  if (j.is_array()) {
    // Both length checks run before any element is taken. With N = 4, a five-element array fails
    // here; with required = 2, [1] fails at the next check, whose message names the record and N.
    if (j.size() > N) return error("invalid length " + std::to_string(j.size()) + ", expected fewer elements in array");
    if (j.size() < required) {
      return error("invalid length " + std::to_string(j.size()) + ", expected struct " + std::string(record) + " with " +
                   std::to_string(N) + " elements");
    }
    // Elements fill slots from the front, so ItemSkin [5, 12] sets item and paintKit and leaves
    // wear and seed null, which gives them their defaults.
    for (std::size_t i = 0; i < j.size(); ++i) fields[i] = &j[i];
    return fields;
  }
  return error(invalid_type(j, "struct " + std::string(record)));
}

// Reads a present field into `out`; an absent one leaves `out` (its default) alone.
template <class T>
Status read_field(const Json* field, T& out) {
  if (!field) return {};
  // A present null is passed to the type's reader rather than skipped, so a defaulted field given
  // as null fails here instead of keeping its default.
  auto value = ArgReader<T>::read(*field);
  if (!value) return std::move(value).take_error();
  out = std::move(value).value();
  return {};
}

// A field that may be null: null and absent both leave it empty.
template <class T>
Status read_nullable(const Json* field, std::optional<T>& out) {
  // Callers pass a freshly constructed record, so returning without writing leaves the optional
  // empty for both null and absent.
  if (!field || field->is_null()) return {};
  T value{};
  if (auto st = read_field(field, value); !st) return st;
  out = std::move(value);
  return {};
}

// Any JSON number, kept as a single-precision float.
Status read_f32(const Json* field, float& out) {
  if (!field) return {};
  if (!field->is_number()) return error(invalid_type(*field, "f32"));
  // Integers are accepted too. The value is read as a double and then narrowed, so 0.1 becomes the
  // nearest float. A null wear is not a number and fails.
  out = static_cast<float>(field->get<double>());
  return {};
}

}  // namespace

Result<movie::KillChoice> ArgReader<movie::KillChoice>::read(const Json& j) {
  static constexpr std::array<std::string_view, 3> kNames{"id", "camera", "slow"};
  // All three fields are required, so the array form must have exactly three elements.
  auto fields = record_fields(j, "KillChoice", kNames, 3);
  if (!fields) return std::move(fields).take_error();
  movie::KillChoice c;
  if (auto st = read_field((*fields)[0], c.id); !st) return std::move(st).take_error();
  if (auto st = read_field((*fields)[1], c.camera); !st) return std::move(st).take_error();
  if (auto st = read_field((*fields)[2], c.slow); !st) return std::move(st).take_error();
  return c;
}

Result<movie::Direction> ArgReader<movie::Direction>::read(const Json& j) {
  static constexpr std::array<std::string_view, 2> kNames{"intro", "leadSeconds"};
  // No field is required, so {} or [] gives a Direction made entirely of defaults.
  auto fields = record_fields(j, "Direction", kNames, 0);
  if (!fields) return std::move(fields).take_error();
  movie::Direction d;
  if (auto st = read_field((*fields)[0], d.intro); !st) return std::move(st).take_error();
  if (auto st = read_field((*fields)[1], d.lead_seconds); !st) return std::move(st).take_error();
  return d;
}

Result<movie::Choice> ArgReader<movie::Choice>::read(const Json& j) {
  static constexpr std::array<std::string_view, 2> kNames{"player", "round"};
  // Both fields are required, so [1] fails with "invalid length 1, expected struct Choice with 2
  // elements".
  auto fields = record_fields(j, "Choice", kNames, 2);
  if (!fields) return std::move(fields).take_error();
  movie::Choice c;
  if (auto st = read_field((*fields)[0], c.player); !st) return std::move(st).take_error();
  if (auto st = read_field((*fields)[1], c.round); !st) return std::move(st).take_error();
  return c;
}

Result<movie::ItemSkin> ArgReader<movie::ItemSkin>::read(const Json& j) {
  static constexpr std::array<std::string_view, 4> kNames{"item", "paintKit", "wear", "seed"};
  // Only item is required; paintKit, wear and seed may be left out of an object or dropped from
  // the end of an array. Wear goes through read_f32 rather than the generic reader.
  auto fields = record_fields(j, "ItemSkin", kNames, 1);
  if (!fields) return std::move(fields).take_error();
  movie::ItemSkin s;
  if (auto st = read_field((*fields)[0], s.item); !st) return std::move(st).take_error();
  if (auto st = read_field((*fields)[1], s.paint_kit); !st) return std::move(st).take_error();
  if (auto st = read_f32((*fields)[2], s.wear); !st) return std::move(st).take_error();
  if (auto st = read_field((*fields)[3], s.seed); !st) return std::move(st).take_error();
  return s;
}

Result<movie::Cosmetics> ArgReader<movie::Cosmetics>::read(const Json& j) {
  static constexpr std::array<std::string_view, 7> kNames{"weapons", "knifeCt", "knifeT", "glovesCt",
                                                          "glovesT", "agentCt", "agentT"};
  // Nothing is required. The six knife, gloves and agent slots go through read_nullable, so null
  // clears them, while weapons goes through read_field and may not be null.
  auto fields = record_fields(j, "Cosmetics", kNames, 0);
  if (!fields) return std::move(fields).take_error();
  movie::Cosmetics c;
  const auto& f = *fields;
  if (auto st = read_field(f[0], c.weapons); !st) return std::move(st).take_error();
  if (auto st = read_nullable(f[1], c.knife_ct); !st) return std::move(st).take_error();
  if (auto st = read_nullable(f[2], c.knife_t); !st) return std::move(st).take_error();
  if (auto st = read_nullable(f[3], c.gloves_ct); !st) return std::move(st).take_error();
  if (auto st = read_nullable(f[4], c.gloves_t); !st) return std::move(st).take_error();
  if (auto st = read_nullable(f[5], c.agent_ct); !st) return std::move(st).take_error();
  if (auto st = read_nullable(f[6], c.agent_t); !st) return std::move(st).take_error();
  return c;
}

}  // namespace zentrova::shell
