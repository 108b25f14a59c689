/*
 * Keeps native listeners by name under one mutex and sends each emitted event first to the page
 * sink, then to every listener of exactly that name. Emit copies the matching listeners and the
 * sink under the lock and calls them after releasing it, so a listener may listen, unlisten or
 * emit again without deadlocking; clear likewise destroys what it took only after the lock is
 * gone.
 */
#include "host/event_bus.h"

#include <algorithm>
#include <cctype>

namespace zentrova::host {

bool EventBus::valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Result<std::uint64_t> EventBus::listen(const std::string& name, Listener fn) {
  if (!valid_name(name)) return error("invalid event name");
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  listeners_.push_back(Entry{id, name, std::move(fn)});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // An id that is unknown or already removed changes nothing.
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

void EventBus::emit(const std::string& name, const Json& payload) {
  std::vector<Listener> fns;
  PageSink sink;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : listeners_) {
      if (e.name == name) fns.push_back(e.fn);
    }
    sink = page_sink_;
  }
  if (sink) sink(name, payload);
  for (auto& fn : fns) fn(payload);
}

void EventBus::set_page_sink(PageSink sink) {
  std::lock_guard lock(mu_);
  page_sink_ = std::move(sink);
}

void EventBus::clear() {
  std::vector<Entry> listeners;
  PageSink sink;
  {
    std::lock_guard lock(mu_);
    listeners.swap(listeners_);
    sink.swap(page_sink_);
  }
}

}  // namespace zentrova::host
