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

// Rejects the request from inside a command body with TEXT as the parameter failure.
[[noreturn]] inline void fail_parameter(std::string text) { throw ParameterFailure{std::move(text)}; }

// The answer to a command that only succeeds or fails: null, or the error's text.
inline host::Answer status_answer(const Status& st) {
  if (!st) return host::Answer::fail_text(st.error());
  return host::Answer::ok(nullptr);
}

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
  // `name`: the command's name in failure texts when it differs from the request's (a platform
  // command "plugin:opener|open_url" is named "open_url").
  CommandCall(host::App app, host::InvokeRequest& request, std::string name)
      : app_(std::move(app)), request_(request), name_(std::move(name)) {}

  const host::App& app() const { return app_; }
  host::InvokeRequest& request() { return request_; }
  const std::string& command() const { return name_.empty() ? request_.command : name_; }

  // The body answers later through the returned responder (a command whose work waits on
  // something that is not a task thread); what the body returns is then ignored. A body that
  // fails after asking still answers with its failure (only the first answer counts).
  host::Responder later() {
    later_ = true;
    return request_.responder;
  }
  bool answered_later() const { return later_; }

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
    auto r = try_arg<T>(key);
    if (!r) throw ParameterFailure{r.error()};
    return std::move(r).value();
  }

  // An optional JSON argument: absent and null both give no value.
  template <class T>
  std::optional<T> opt(std::string_view key) {
    auto r = try_opt<T>(key);
    if (!r) throw ParameterFailure{r.error()};
    return std::move(r).value();
  }

  // The same two with the failure text as a value (for callers outside the dispatcher).
  template <class T>
  Result<T> try_arg(std::string_view key) {
    auto member = lookup(key);
    if (!member) return std::move(member).take_error();
    if (!*member) return error(wrap(key, "command " + command() + " missing required key " + std::string(key)));
    return convert<T>(key, **member);
  }

  template <class T>
  Result<std::optional<T>> try_opt(std::string_view key) {
    auto member = lookup(key);
    if (!member) return std::move(member).take_error();
    if (!*member || (*member)->is_null()) return std::optional<T>();
    auto r = convert<T>(key, **member);
    if (!r) return std::move(r).take_error();
    return std::optional<T>(std::move(r).value());
  }

 private:
  std::string wrap(std::string_view key, const std::string& inner) const {
    return "invalid args `" + std::string(key) + "` for command `" + command() + "`: " + inner;
  }

  // The body's member of that key (nullptr when there is none); raw bodies fail at their first
  // JSON argument, and so does an argument whose decoding already failed while parsing.
  Result<const Json*> lookup(std::string_view key) const {
    if (std::holds_alternative<host::Bytes>(request_.body)) {
      return error(wrap(key, "command " + command() + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
    }
    const Json& body = std::get<Json>(request_.body);
    if (!body.is_object()) return static_cast<const Json*>(nullptr);
    for (const auto& [argument, text] : request_.argument_faults) {
      if (argument == key) return error(wrap(key, text));
    }
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  }

  template <class T>
  Result<T> convert(std::string_view key, const Json& v) const {
    auto r = ArgReader<T>::read(v);
    if (!r) return error(wrap(key, r.error()));
    return std::move(r).value();
  }

  host::App app_;
  host::InvokeRequest& request_;
  std::string name_;
  bool later_ = false;
};

}  // namespace zentrova::shell
