#include "host/bridge.h"

#include <strings.h>

#include <atomic>
#include <unordered_map>
#include <unordered_set>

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

namespace {

// Reads a command body into its JSON value in one pass and notes the repeated keys on the way.
// Each open object keeps a hash index of its keys, so the value and the check cost time in
// proportion to the text (the plain reader of insertion-ordered objects searches every earlier
// key for each new one). A repeated key keeps the first one's place and takes the last value, as
// the plain reader does.
class ArgumentReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    open_.emplace_back();
    open_.back().is_object = true;
    return true;
  }
  bool key(string_t& k) override {
    Open& object = open_.back();
    auto [at, added] = object.index.try_emplace(k, object.members.size());
    if (added) object.members.emplace_back(k, Json());
    object.pending = at->second;
    if (open_.size() == 1) {
      argument_ = k;
      if (!added) note(k, k);
    } else if (!added) {
      note(argument_, k);
    }
    return true;
  }
  bool end_object() override {
    Open object = std::move(open_.back());
    open_.pop_back();
    Json value = Json::object();
    auto& members = value.get_ref<Json::object_t&>();
    members.reserve(object.members.size());
    // Straight into the member list: the keys are known to be distinct.
    for (auto& [k, v] : object.members) members.emplace_back(std::move(k), std::move(v));
    return put(std::move(value));
  }
  bool start_array(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool end_array() override {
    Json value(std::move(open_.back().items));
    open_.pop_back();
    return put(std::move(value));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Json take_value() { return std::move(value_); }
  std::vector<std::pair<std::string, std::string>> take_faults() { return std::move(faults_); }

 private:
  struct Open {
    bool is_object = false;
    std::vector<std::pair<std::string, Json>> members;  // an object's, in the order of first appearance
    std::unordered_map<std::string, std::size_t> index;  // key -> place in members
    std::size_t pending = 0;                             // the member whose value comes next
    Json::array_t items;                                 // an array's
  };

  bool put(Json value) {
    if (open_.empty()) {
      value_ = std::move(value);
    } else if (Open& top = open_.back(); top.is_object) {
      top.members[top.pending].second = std::move(value);
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  // The first fault of an argument is the one reported.
  void note(const std::string& argument, const std::string& key) {
    if (noted_.insert(argument).second) faults_.emplace_back(argument, "duplicate field `" + key + "`");
  }

  std::vector<Open> open_;
  Json value_;
  std::string argument_;  // the top-level key whose value is being read
  std::vector<std::pair<std::string, std::string>> faults_;
  std::unordered_set<std::string> noted_;
};

}  // namespace

bool parse_json_arguments(std::string_view text, InvokeRequest& request) {
  if (text.empty()) text = "{}";
  ArgumentReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return false;
  request.body = reader.take_value();
  request.argument_faults = reader.take_faults();
  return true;
}

}  // namespace zentrova::host
