// The command bridge's request and answer. The page invokes a named command with a JSON body
// or a raw body with headers; the back end answers exactly once, with JSON, raw bytes or an
// error value. The window layer (WebKitGTK) and the headless harness both build requests
// and deliver answers through these types.
//
// Threads: a request and its responder may be moved to any thread; the responder is safe to
// answer from any thread, and only the first answer counts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace zentrova::host {

using Bytes = std::vector<unsigned char>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A command body: JSON (normally an object keyed by camelCase names) or raw bytes.
using Body = std::variant<Json, Bytes>;

// What travels back to the page.
struct Answer {
  enum class Kind { json, raw, error };
  Kind kind = Kind::json;
  Json json;   // the JSON answer, or the error value (usually a JSON string)
  Bytes raw;   // the raw answer

  static Answer ok(Json v) { return Answer{Kind::json, std::move(v), {}}; }
  static Answer bytes(Bytes b) { return Answer{Kind::raw, nullptr, std::move(b)}; }
  static Answer fail(Json v) { return Answer{Kind::error, std::move(v), {}}; }
  static Answer fail_text(std::string text) { return fail(Json(std::move(text))); }
};

// Accepts exactly one answer. Copies share the once-only state. A responder whose every copy
// is dropped unanswered rejects the call with "request dropped", so a page never waits forever.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink);

  // Delivers the answer; false when the call was already answered.
  bool respond(Answer answer) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct InvokeRequest {
  std::string command;
  // When the call arrived: a command that acts on "now" (a save of the last seconds) goes by
  // this instant, not by when a worker got round to it.
  std::chrono::system_clock::time_point received = std::chrono::system_clock::now();
  Body body = Json::object();
  Headers headers;
  Responder responder;
  // Arguments of the JSON body that cannot be decoded although the body parsed: the argument's
  // key and the decoding's text ("duplicate field `k`" for a key given twice inside it, or the
  // argument's own key given twice). Taking such an argument fails with that text.
  std::vector<std::pair<std::string, std::string>> argument_faults;

  const std::string* header(std::string_view name) const;  // case-insensitive
};

// Parses a JSON command body into the request's body and argument faults; false when the text
// is not exactly one JSON value. An empty text is the empty object.
bool parse_json_arguments(std::string_view text, InvokeRequest& request);

}  // namespace zentrova::host
