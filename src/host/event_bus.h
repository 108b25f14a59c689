// The event bus: named events with a JSON payload, delivered to native listeners (on the
// emitting thread) and to the page through the page sink that the window layer installs.
// Event names are an area, "://" and a kebab-case name.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace zentrova::host {

class EventBus {
 public:
  using Listener = std::function<void(const Json& payload)>;
  using PageSink = std::function<void(const std::string& name, const Json& payload)>;

  // True when the name is a valid event name: letters, digits, '-', '/', ':' and '_'.
  static bool valid_name(std::string_view name);

  // Adds a native listener; answers its id, or an error for an invalid name.
  Result<std::uint64_t> listen(const std::string& name, Listener fn);
  void unlisten(std::uint64_t id);

  // Sends the event to the page and to the native listeners of that name.
  void emit(const std::string& name, const Json& payload);

  // Installed by the window layer (or the headless harness); replaces any earlier sink.
  void set_page_sink(PageSink sink);

  // Drops every listener and the page sink (at shutdown: they hold handles on the application).
  void clear();

 private:
  struct Entry {
    std::uint64_t id;
    std::string name;
    Listener fn;
  };
  std::mutex mu_;
  std::vector<Entry> listeners_;
  PageSink page_sink_;
  std::uint64_t next_id_ = 1;
};

}  // namespace zentrova::host
