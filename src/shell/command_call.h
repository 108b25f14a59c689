// Taking a command's parameters out of a request, with the exact failure texts the page sees.
//
// A command body asks its CommandCall for its parameters in the declared order: managed state
// objects by type (`state<T>("recorder")`), JSON arguments by key (`arg<T>("path")`, or
// `opt<T>("title")` for an optional one), the application handle and the raw request. The first
// parameter that fails ends the command: the dispatcher rejects the request with its text and
// the body does not go on. (That unwinding is internal to the dispatcher; nothing is thrown
// across its boundary.)
//
// JSON argument types: std::string, bool, std::uint32_t, std::uint64_t, double, std::vector<T>,
// and records: a record type T provides `static Result<T> from_json(const Json&)`, which must
// accept the object form and the array form (field values in field order).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace zentrova::shell {

// Raised inside the dispatcher when a parameter cannot be taken.
struct ParameterFailure {
  std::string text;
};

// "string \"abc\"", "integer `-1`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map": the kind of a JSON value as the argument texts name it.
std::string describe_json_value(const Json& v);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

template <class T, class = void>
struct ArgReader {
  static Result<T> read(const Json& j) { return T::from_json(j); }
};

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const Json& j) {
    if (!j.is_string()) return error(invalid_type(j, "a string"));
    return j.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static Result<bool> read(const Json& j) {
    if (!j.is_boolean()) return error(invalid_type(j, "a boolean"));
    return j.get<bool>();
  }
};

template <>
struct ArgReader<double> {
  static Result<double> read(const Json& j) {
    if (!j.is_number()) return error(invalid_type(j, "f64"));
    return j.get<double>();
  }
};

template <class T>
struct ArgReader<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 8) return "u64";
    else if constexpr (sizeof(T) == 4) return "u32";
    else if constexpr (sizeof(T) == 2) return "u16";
    else return "u8";
  }
  static Result<T> read(const Json& j) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > std::numeric_limits<T>::max()) return error(invalid_value(j, name()));
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return error(invalid_value(j, name()));
      return static_cast<T>(v);
    }
    return error(invalid_type(j, name()));
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& j) {
    if (!j.is_array()) return error(invalid_type(j, "a sequence"));
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& e : j) {
      auto r = ArgReader<T>::read(e);
      if (!r) return std::move(r).take_error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

class CommandCall {
 public:
  CommandCall(host::App app, host::InvokeRequest& request) : app_(std::move(app)), request_(request) {}

  const host::App& app() const { return app_; }
  host::InvokeRequest& request() { return request_; }
  const std::string& command() const { return request_.command; }

  // A managed state object; fails when no object of that type was ever registered.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) {
    auto s = app_.state<T>();
    if (!s) {
      throw ParameterFailure{"state not managed for field `" + std::string(key) + "` on command `" + command() +
                             "`. You must call `.manage()` before using this command"};
    }
    return s;
  }

  // A required JSON argument.
  template <class T>
  T arg(std::string_view key) {
    const Json* member = find(key);
    if (!member) fail(key, "command " + command() + " missing required key " + std::string(key));
    return convert<T>(key, *member);
  }

  // An optional JSON argument: absent and null both give no value.
  template <class T>
  std::optional<T> opt(std::string_view key) {
    const Json* member = find(key);
    if (!member || member->is_null()) return std::nullopt;
    return convert<T>(key, *member);
  }

 private:
  [[noreturn]] void fail(std::string_view key, const std::string& inner) {
    throw ParameterFailure{"invalid args `" + std::string(key) + "` for command `" + command() + "`: " + inner};
  }

  // The body's member of that key; raw bodies fail at their first JSON argument.
  const Json* find(std::string_view key) {
    if (const auto* raw = std::get_if<host::Bytes>(&request_.body)) {
      (void)raw;
      fail(key, "command " + command() + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    }
    const Json& body = std::get<Json>(request_.body);
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  }

  template <class T>
  T convert(std::string_view key, const Json& v) {
    auto r = ArgReader<T>::read(v);
    if (!r) fail(key, r.error());
    return std::move(r).value();
  }

  host::App app_;
  host::InvokeRequest& request_;
};

}  // namespace zentrova::shell
