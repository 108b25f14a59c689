#include "host/bridge.h"

#include <atomic>
#include <strings.h>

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

}  // namespace zentrova::host
