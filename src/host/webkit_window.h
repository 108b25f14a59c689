// The main window on Linux: a GTK window holding a WebKitGTK web view.
//
// The window layer knows nothing of commands or assets: it serves custom URI schemes through
// handlers given to it ("app" for the page, "ipc" for the command bridge, "asset" for files;
// the shell supplies them), injects a user script at document start, delivers events to the
// page as JSON values through a fixed page function, and reports close requests.
//
// The window shows pages of its own origins only: every other navigation, in any frame, is
// refused, and links the user follows out of them (and every new-window request) are handed to
// `on_external_link` instead of being loaded. The user script reaches only the first origin's
// top frame.
//
// Threads: create and every GTK call on the main thread. The public requests of host::Window
// and `deliver_event` may be called from any thread; they are carried to the main thread
// through the MainLoop. A scheme handler runs on the main thread; its `finish` may be called
// from any thread, once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/bridge.h"
#include "host/window.h"

namespace zentrova::host {

class MainLoop;

struct SchemeRequest {
  std::string scheme;
  std::string uri;     // the whole URI
  std::string method;  // "GET", "POST", "OPTIONS", ...
  std::string path;    // the URI's path, percent-escapes kept
  Headers headers;
  Bytes body;          // POST bodies, read whole before the handler runs
  // The body passed the window's limit and was not read; the handler answers 413.
  bool body_too_large = false;
  // The origin of the page shown in the web view that made the request ("app://localhost"),
  // empty when the view is gone. Requests without an Origin header (an <img>, a <video>) are
  // known by this alone.
  std::string page_origin;

  const std::string* header(std::string_view name) const;  // case-insensitive
};

// An open file whose bytes [offset, offset + length) form an answer's body. The descriptor is
// owned and closed with the last reference.
struct FileSlice {
  FileSlice(int fd, std::uint64_t offset, std::uint64_t length) : fd(fd), offset(offset), length(length) {}
  ~FileSlice();
  FileSlice(const FileSlice&) = delete;
  FileSlice& operator=(const FileSlice&) = delete;
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
};

struct SchemeResponse {
  int status = 200;
  std::string mime = "application/octet-stream";
  Headers headers;
  Bytes body;
  // When set, the body is read from this file slice instead of `body`: streamed in bounded
  // chunks off the main thread, never held whole.
  std::shared_ptr<const FileSlice> file;

  static SchemeResponse text(int status, std::string text);
};

// The origin of a URL ("scheme://host[:port]", scheme and host in lower case), or empty for a URL
// without a host (about:blank, data:, a malformed text).
std::string uri_origin(std::string_view uri);

using SchemeFinish = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeFinish)>;

struct WebViewOptions {
  std::string label = "main";
  std::string title = "Zentrova";
  int width = 1280;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool visible = true;
  std::string url;                        // the first page
  // The origins whose pages the window may show; the first is the application's own and alone
  // receives `init_script`. Empty: the origin of `url`.
  std::vector<std::string> origins;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<std::string> cors_schemes;  // schemes that other origins may call with CORS
  // Request bodies larger than this are not read; the handler sees `body_too_large`.
  std::size_t max_body_bytes = 128u * 1024u * 1024u;
  std::string init_script;                // runs at document start in the own origin's top frame
  // The JavaScript function that receives events: called as fn(name, payload).
  std::string event_function = "window.__ZENTROVA_DELIVER__";
  // Asked on a close request (window manager, or the page's own close); true keeps the window.
  std::function<bool()> on_close_requested;
  // Called once the window is gone.
  std::function<void()> on_destroyed;
  // A link the user followed out of the window's origins, or a new-window request: the URL is
  // handed here and never loaded in the window. Main thread.
  std::function<void(const std::string& url)> on_external_link;
  // Each finished page load, with its URL. Main thread.
  std::function<void(const std::string& url)> on_page_loaded;
  // Each page load that has replaced the document shown (the first load, a reload, a
  // navigation; not a move within the same document), with its URL, as the load commits:
  // whatever the old page had set up is gone. Main thread.
  std::function<void(const std::string& url)> on_page_committed;
};

class WebKitWindow : public Window, public std::enable_shared_from_this<WebKitWindow> {
 public:
  // Creates the window and loads the first page. Main thread only.
  static Result<std::shared_ptr<WebKitWindow>> create(std::shared_ptr<MainLoop> loop, WebViewOptions options);
  ~WebKitWindow() override;

  std::string label() const override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  bool is_visible() const override;
  Status close() override;

  // Further window requests for the page's own window commands.
  Status minimize();
  Status toggle_maximize();
  Status start_dragging();

  // Sends an event to the page: the name and payload travel as values (never pasted into
  // script text). Any thread.
  void deliver_event(const std::string& name, const Json& payload);

  // Runs an async JavaScript function body in the page with named JSON arguments (each
  // argument a JSON value visible by its name); the result comes back as JSON text, or the
  // error text. Any thread; `done` runs on the main thread.
  void call_page_function(const std::string& body, const Json& args,
                          std::function<void(Result<std::string>)> done);

  // Saves the window's current web content as PNG (tests, diagnostics). Main thread.
  void snapshot_png(const std::string& path, std::function<void(Status)> done);

  // The GTK objects behind the window, for the shell's window, web view and menu requests: the
  // GtkWindow, the vertical GtkBox that holds the web view (a menu bar goes above it) and the
  // WebKitWebView. Main thread only; null once the window is gone.
  void* native_window() const;
  void* native_content_box() const;
  void* native_web_view() const;

  // Loaded page count (load-finished events), for tests.
  int pages_loaded() const;
  bool destroyed() const;

  struct Impl;  // opaque; public only for the GTK callbacks

 private:
  explicit WebKitWindow(std::unique_ptr<Impl> impl);
  Status on_main(std::function<void()> fn);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrova::host
