// The page's event listeners: which event names the page listens to ("plugin:event|listen",
// "plugin:app|register_listener"). The window is sent only the events it listens to; events the
// back end emits and events the page emits ("plugin:event|emit") reach it alike.
//
// Threads: any; locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::host {
struct WebViewOptions;
}  // namespace zentrova::host

namespace zentrova::shell {

struct PlatformContext;

class PageListeners {
 public:
  // Adds a listener; answers its id (never 0).
  std::uint64_t add(std::string event);
  // Removes the listener of that id and event; false when there is none.
  bool remove(std::string_view event, std::uint64_t id);
  // True when the page listens to the event.
  bool wants(std::string_view event) const;
  // Every listener is gone (the page was loaded anew).
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string event;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t next_ = 1;
};

// Wires the page's events for the window that `options` will make (the context's main window):
// the page is sent the events it listens to, and each new document (a reload, a navigation)
// starts with no listeners, so an old page's listeners are never served again. Main thread,
// before the window is made.
void connect_page_events(const PlatformContext& ctx, host::WebViewOptions& options);

}  // namespace zentrova::shell
