/*
 * Keeps the event names the page listens to in a mutex-guarded list and serves the listen,
 * unlisten and emit commands. `connect_page_events` installs a page sink on the application's
 * event bus. The sink forwards an event to the main window only when the list wants its name, and
 * a new document empties the list. `emit` goes through the bus, so back-end listeners see it too.
 * `emit_to` delivers only to the main window's page.
 */
#include "shell/facilities/events.h"

#include <algorithm>

#include "host/event_bus.h"
#include "host/webkit_window.h"
#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "shell/web_protocols.h"

namespace zentrova::shell {

std::uint64_t PageListeners::add(std::string event) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and only increase, so 0 is never handed out and no two listeners of one object
  // share an id.
  const std::uint64_t id = next_++;
  entries_.push_back(Entry{id, std::move(event)});
  return id;
}

bool PageListeners::remove(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  // Both the id and the event must match, so a valid id given with another event's name removes
  // nothing.
  return std::erase_if(entries_, [&](const Entry& e) { return e.id == id && e.event == event; }) > 0;
}

bool PageListeners::wants(std::string_view event) const {
  std::lock_guard lock(mu_);
  // Repeated listens to one name add several entries, and any one of them is enough.
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.event == event; });
}

void PageListeners::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t PageListeners::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

std::string event_name(PlatformCall& call, const char* key = "event") {
  auto name = call.arg<std::string>(key);
  // Names are checked against the bus's rule; a bad one is thrown as `ParameterFailure` naming the
  // key and the command.
  if (!host::EventBus::valid_name(name)) {
    throw ParameterFailure{"invalid args `" + std::string(key) + "` for command `" + call.request().command +
                           "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."};
  }
  return name;
}

// A target is a window label ("main"), an object with a `label`, or "Any"/{"kind":"Any"}.
bool targets_main_window(const Json& target) {
  if (target.is_string()) return target == kMainWindow || target == "Any";
  if (target.is_object()) {
    auto kind = target.find("kind");
    // A `kind` of "Any" is accepted before any `label` is looked at.
    if (kind != target.end() && *kind == "Any") return true;
    auto label = target.find("label");
    return label != target.end() && *label == kMainWindow;
  }
  return false;
}

host::Answer add_listener(PlatformCall& call) {
  return host::Answer::ok(call.facilities().listeners.add(event_name(call)));
}

host::Answer remove_listener_of(PlatformCall& call, const char* id_key) {
  const auto name = event_name(call);
  const auto id = call.arg<std::uint64_t>(id_key);
  // The result of `remove` is ignored, so an unknown id still answers null.
  call.facilities().listeners.remove(name, id);
  return host::Answer::ok(nullptr);
}

}  // namespace

void connect_page_events(const PlatformContext& ctx, host::WebViewOptions& options) {
  std::weak_ptr<Facilities> weak = ctx.facilities;
  // The previous commit callback is kept and still runs after the list is cleared.
  options.on_page_committed = [weak, chained = std::move(options.on_page_committed)](const std::string& url) {
    if (auto f = weak.lock()) f->listeners.clear();
    if (chained) chained(url);
  };
  // The sink holds only a weak pointer, so once the facilities are gone it delivers nothing;
  // `window` may be empty or return null.
  ctx.app.events().set_page_sink([weak, window = ctx.main_window](const std::string& name, const Json& payload) {
    auto f = weak.lock();
    if (!f || !f->listeners.wants(name)) return;
    if (auto w = window ? window() : nullptr) w->deliver_event(name, payload);
  });
}

namespace event_cmd {

host::Answer listen(PlatformCall& call) { return add_listener(call); }

host::Answer unlisten(PlatformCall& call) { return remove_listener_of(call, "eventId"); }

host::Answer emit(PlatformCall& call) {
  const auto name = event_name(call);
  // A body that is not an object, or one without "payload", emits JSON null.
  const Json payload = call.body().is_object() ? call.body().value("payload", Json()) : Json();
  // The back end's listeners and the page's alike.
  call.app().emit(name, payload);
  return host::Answer::ok(nullptr);
}

host::Answer emit_to(PlatformCall& call) {
  const auto name = event_name(call);
  const Json& body = call.body();
  auto target = body.find("target");
  if (target == body.end()) {
    throw ParameterFailure{"invalid args `target` for command `" + call.request().command +
                           "`: command " + call.request().command + " missing required key target"};
  }
  const Json payload = body.value("payload", Json());
  // Only the page of the window named receives it; there is one window, "main".
  if (targets_main_window(*target) && call.facilities().listeners.wants(name)) {
    if (auto w = call.window()) w->deliver_event(name, payload);
  }
  return host::Answer::ok(nullptr);
}

}  // namespace event_cmd

namespace app_cmd {

host::Answer register_listener(PlatformCall& call) { return add_listener(call); }

host::Answer remove_listener(PlatformCall& call) { return remove_listener_of(call, "id"); }

}  // namespace app_cmd

}  // namespace zentrova::shell
