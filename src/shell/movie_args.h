// Reading the movie commands' records and options from the page. A record is an object (keys it
// does not list are ignored; a listed key that is missing takes its default or, when required,
// fails with "missing field `key`") or an array of its field values in order (shorter: the rest
// take their defaults; too short for a required field: "invalid length N, expected struct R with
// M elements"; longer than the record: "invalid length N, expected fewer elements in array"); any
// other JSON value fails with "invalid type: ..., expected struct R". An option is its name as a
// string, or an object with that name as its one key and null as its value; an unknown name fails
// with "unknown variant `name`, expected one of `a`, `b`, ...". A defaulted field may not be
// null; it must be left out to take its default.
#pragma once

#include <string>
#include <type_traits>

#include "movie/records.h"
#include "movie/requests.h"
#include "shell/command_call.h"

namespace zentrova::shell {

// The text of an option's names: "`a`, `b`, `c`".
template <class E>
std::string option_name_list() {
  std::string out;
  for (const auto& [name, value] : movie::OptionNames<E>::accepted) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(name) + "`";
  }
  return out;
}

template <class E>
struct ArgReader<E, std::void_t<decltype(movie::OptionNames<E>::accepted)>> {
  static Result<E> by_name(const std::string& name) {
    for (const auto& [accepted, value] : movie::OptionNames<E>::accepted) {
      if (name == accepted) return value;
    }
    return error("unknown variant `" + name + "`, expected one of " + option_name_list<E>());
  }
  static Result<E> read(const Json& j) {
    if (j.is_string()) return by_name(j.get<std::string>());
    if (j.is_object()) {
      if (j.size() != 1) return error(invalid_value(j, "map with a single key"));
      auto value = by_name(j.begin().key());
      if (!value) return value;
      if (!j.begin().value().is_null()) return error(invalid_type(j.begin().value(), "unit variant"));
      return value;
    }
    return error(invalid_type(j, "string or map"));
  }
};

template <>
struct ArgReader<movie::KillChoice> {
  static Result<movie::KillChoice> read(const Json& j);
};
template <>
struct ArgReader<movie::Direction> {
  static Result<movie::Direction> read(const Json& j);
};
template <>
struct ArgReader<movie::Choice> {
  static Result<movie::Choice> read(const Json& j);
};
template <>
struct ArgReader<movie::ItemSkin> {
  static Result<movie::ItemSkin> read(const Json& j);
};
template <>
struct ArgReader<movie::Cosmetics> {
  static Result<movie::Cosmetics> read(const Json& j);
};

}  // namespace zentrova::shell
