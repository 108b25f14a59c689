#include "host/bridge.h"

#include <strings.h>

#include <algorithm>
#include <atomic>

namespace zentrova::host {

struct Responder::Shared {
  Sink sink;
  std::atomic<bool> done{false};
  ~Shared() {
    if (!done.exchange(true) && sink) sink(Answer::fail_text("request dropped"));
  }
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

bool Responder::respond(Answer answer) const {
  if (!shared_ || shared_->done.exchange(true)) return false;
  if (shared_->sink) shared_->sink(std::move(answer));
  return true;
}

bool Responder::answered() const { return !shared_ || shared_->done.load(); }

const std::string* InvokeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

bool parse_json_arguments(std::string_view text, InvokeRequest& request) {
  if (text.empty()) text = "{}";
  // Keys seen in each open object; arrays open no scope of keys.
  std::vector<std::vector<std::string>> open;
  std::vector<bool> is_object;
  std::string argument;  // the top-level key whose value is being read
  std::vector<std::pair<std::string, std::string>> faults;
  auto note = [&](const std::string& key, std::string text_) {
    for (const auto& f : faults) {
      if (f.first == key) return;  // the first fault of an argument is the one reported
    }
    faults.emplace_back(key, std::move(text_));
  };
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        is_object.push_back(true);
        break;
      case Json::parse_event_t::array_start:
        is_object.push_back(false);
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        if (!is_object.empty()) is_object.pop_back();
        break;
      case Json::parse_event_t::array_end:
        if (!is_object.empty()) is_object.pop_back();
        break;
      case Json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        auto& seen = open.back();
        const bool repeated = std::find(seen.begin(), seen.end(), key) != seen.end();
        if (!repeated) seen.push_back(key);
        if (is_object.size() == 1) {
          argument = key;
          if (repeated) note(key, "duplicate field `" + key + "`");
        } else if (repeated) {
          note(argument, "duplicate field `" + key + "`");
        }
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  Json body = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (body.is_discarded()) return false;
  request.body = std::move(body);
  request.argument_faults = std::move(faults);
  return true;
}

}  // namespace zentrova::host
