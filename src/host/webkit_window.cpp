/*
 * Builds a GTK window around a WebKit view on an ephemeral context, routes custom URI schemes to
 * their handlers, keeps navigation within the window's own origins and runs page scripts that
 * receive string arguments. A scheme request's body is read by chained asynchronous chunk reads,
 * then handed to its handler with a once-only finish callback that builds WebKit's response on the
 * main thread; file answers stream from a descriptor through a small GInputStream subclass.
 * Methods called off the main thread reach GTK through the main loop's dispatch, and each queued
 * job checks that the window is not gone before touching its widgets.
 */
#include "host/webkit_window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "core/ascii.h"
#include "core/log.h"
#include "platform/glib_ptr.h"

namespace zentrova::host {

using platform::adopt;
using platform::GObjectPtr;
using platform::Owned;

namespace {

// Falls back to the word Status when libsoup knows no phrase for the code, so the response never
// gets a null reason.
const char* reason_phrase(int status) {
  const char* r = soup_status_get_phrase(static_cast<guint>(status));
  return r ? r : "Status";
}

}  // namespace

// A linear scan with ASCII case folding: Content-Type and content-type match, and the first of two
// equal names wins.
const std::string* SchemeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return &v;
  }
  return nullptr;
}

// A negative descriptor means none is owned.
FileSlice::~FileSlice() {
  if (fd >= 0) ::close(fd);
}

std::string uri_origin(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string out;
  const char* host = g_uri_get_host(parsed);
  if (host && *host) {
    std::string h = host;
    std::string scheme = g_uri_get_scheme(parsed);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // GLib returns an IPv6 literal without its brackets; a colon can only come from such a host,
    // so the brackets are put back.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    out = scheme + "://" + h;
    if (int port = g_uri_get_port(parsed); port > 0) out += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return out;
}

// The text's bytes go in unchanged; no charset is named in the MIME type.
SchemeResponse SchemeResponse::text(int status, std::string text) {
  SchemeResponse r;
  r.status = status;
  r.mime = "text/plain";
  r.body.assign(text.begin(), text.end());
  return r;
}

// A toplevel window is owned by GTK's list of toplevels: ours ends when we destroy it.
using ToplevelPtr = Owned<GtkWidget, &gtk_widget_destroy>;

// Everything the window owns. GTK signals and the scheme entries get it as a raw pointer, so it
// must outlive every connection; the destructor disconnects them first.
struct WebKitWindow::Impl {
  std::shared_ptr<MainLoop> loop;
  WebViewOptions options;
  ToplevelPtr window;              // released (not destroyed) when GTK destroys it first
  GtkWidget* box = nullptr;        // owned by the window
  WebKitWebView* view = nullptr;   // owned by the box
  GObjectPtr<WebKitWebContext> context;
  // Read from any thread; written by show, hide and on_destroy.
  std::atomic<bool> visible{false};
  // Set once by the destroy signal; from then on every native access is skipped.
  std::atomic<bool> gone{false};
  // Counts finished loads, not commits.
  std::atomic<int> loads{0};
  // Scheme handlers, kept alive for the context's callbacks.
  std::vector<std::unique_ptr<std::pair<Impl*, SchemeHandler>>> handlers;

  // Whether the window may show this URL: a page of one of its origins, an empty frame, or a
  // blob of one of its origins.
  bool may_show(std::string_view url) const {
    if (url == "about:blank" || url == "about:srcdoc") return true;
    if (url.substr(0, 5) == "blob:") url.remove_prefix(5);
    const std::string origin = uri_origin(url);
    return !origin.empty() && std::find(options.origins.begin(), options.origins.end(), origin) != options.origins.end();
  }

  // On the main thread: the window (and with it the view) is destroyed without calling back
  // into this object, then the context is released.
  ~Impl() {
    // Without a window GTK destroyed it already and on_destroy cleared the pointers. Disconnecting
    // first keeps the destroy signal raised by window.reset() from reaching this object while it
    // is being torn down.
    if (window) {
      g_signal_handlers_disconnect_by_data(window.get(), this);
      if (view) g_signal_handlers_disconnect_by_data(view, this);
    }
    view = nullptr;
    window.reset();
    context.reset();
  }
};

namespace {

// A GInputStream over a FileSlice: each read takes at most kSliceChunk bytes with pread. It is
// not pollable, so GIO runs its asynchronous reads on its worker threads, off the main loop.
constexpr gsize kSliceChunk = 256 * 1024;

// Laid out as a GObject instance: the parent struct comes first so GLib's casts to GInputStream
// land on it.
struct SliceStream {
  GInputStream parent_instance;
  // Held through a heap pointer because GObject allocates the instance without running C++
  // constructors; finalize deletes it.
  std::shared_ptr<const FileSlice>* slice;
  // Bytes already returned, counted from the slice's offset.
  std::uint64_t done;
  // The stream is made on the main thread, read on GIO's worker threads one read at a time and
  // finalised wherever its last reference goes. GIO orders all of that under its own locks,
  // which the thread checker cannot see; each step also passes this counter (acquire and
  // release), which states the same order in our code.
  std::uint32_t handoff;
};

void hand_over(SliceStream* self) {
  std::atomic_ref<std::uint32_t>(self->handoff).fetch_add(1, std::memory_order_acq_rel);
}

struct SliceStreamClass {
  GInputStreamClass parent_class;
};

GType slice_stream_get_type();
gpointer slice_stream_parent_class = nullptr;

// Runs on GIO's worker threads. Each call returns at most one chunk, and 0 once the slice's length
// has been delivered, which ends the stream. Example: a 600 KiB slice read with a 1 MiB buffer
// returns 256, 256 and 88 KiB, then 0.
gssize slice_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** err) {
  auto* self = reinterpret_cast<SliceStream*>(stream);
  hand_over(self);
  // Marks the hand-over again on every return path, errors included.
  struct Done {
    SliceStream* self;
    ~Done() { hand_over(self); }
  } done{self};
  if (g_cancellable_set_error_if_cancelled(cancellable, err)) return -1;
  const FileSlice& f = **self->slice;
  const std::uint64_t left = f.length - self->done;
  if (left == 0) return 0;
  // The smallest of the caller's buffer, what is left of the slice and the chunk size.
  const gsize want = static_cast<gsize>(std::min<std::uint64_t>({count, left, kSliceChunk}));
  for (;;) {
    // pread reads at an absolute offset and leaves the descriptor's file position alone, so
    // several streams can share one slice.
    ssize_t n = ::pread(f.fd, buffer, want, static_cast<off_t>(f.offset + self->done));
    // Interrupted by a signal before any byte was read: try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      g_set_error_literal(err, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
      return -1;
    }
    // The file holds fewer bytes than the slice declares; WebKit was promised the full length, so
    // this is reported as an error instead of a short stream.
    if (n == 0) {
      g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended early");
      return -1;
    }
    self->done += static_cast<std::uint64_t>(n);
    return n;
  }
}

void slice_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<SliceStream*>(object);
  hand_over(self);
  // Drops this stream's reference to the slice; the descriptor closes with the last reference.
  delete self->slice;
  self->slice = nullptr;
  // Chains up so GInputStream's own finalisation still runs.
  G_OBJECT_CLASS(slice_stream_parent_class)->finalize(object);
}

void slice_stream_class_init(gpointer klass, gpointer) {
  slice_stream_parent_class = g_type_class_peek_parent(klass);
  G_OBJECT_CLASS(klass)->finalize = slice_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = slice_stream_read;
}

GType slice_stream_get_type() {
  // Registered once on first use; the initialisation of a function-local static is thread-safe in
  // C++.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(SliceStreamClass);
    info.class_init = slice_stream_class_init;
    info.instance_size = sizeof(SliceStream);
    return g_type_register_static(G_TYPE_INPUT_STREAM, "ZentrovaSliceStream", &info, GTypeFlags(0));
  }();
  return type;
}

// g_object_new zero-fills the instance, so slice and done are set here before the stream is handed
// out.
GInputStream* slice_stream_new(std::shared_ptr<const FileSlice> slice) {
  auto* self = static_cast<SliceStream*>(g_object_new(slice_stream_get_type(), nullptr));
  self->slice = new std::shared_ptr<const FileSlice>(std::move(slice));
  self->done = 0;
  hand_over(self);
  return G_INPUT_STREAM(self);
}

// A request whose body is being read; owned by the pending read (handed from callback to
// callback as a raw pointer, taken back into a unique_ptr at each step).
struct BodyRead {
  GObjectPtr<WebKitURISchemeRequest> request;
  GObjectPtr<GInputStream> stream;
  SchemeRequest req;
  const SchemeHandler* handler;
  std::shared_ptr<MainLoop> loop;
  // Copied from the window's options, so reading the body never touches the window.
  std::size_t max_body_bytes;
};

// Builds WebKit's response on the main thread. A file answer streams its slice; any other answer
// wraps its body without another copy, and the GBytes frees the moved vector when the stream no
// longer needs it. The Content-Type taken from mime replaces any that the handler put among its
// headers.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse resp) {
  GObjectPtr<GInputStream> stream;
  gint64 length = 0;
  if (resp.file) {
    length = static_cast<gint64>(resp.file->length);
    stream = adopt(slice_stream_new(std::move(resp.file)));
  } else {
    // Moved to the heap so the GBytes can own it through the free function below.
    auto* copy = new Bytes(std::move(resp.body));
    platform::GBytesPtr bytes(g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                         [](gpointer p) { delete static_cast<Bytes*>(p); }, copy));
    length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  }
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(resp.status), reason_phrase(resp.status));
  webkit_uri_scheme_response_set_content_type(response.get(), resp.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : resp.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  soup_message_headers_replace(headers, "Content-Type", resp.mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Frees the read state before calling the handler, so from then on only the finish callback's
// reference keeps WebKit's request alive. The handler may call finish from any thread and more
// than once: the flag lets only the first call through, and that call builds the response on the
// main thread, at once when already there.
void run_handler(std::unique_ptr<BodyRead> br) {
  // One reference, shared by the copies of the finish callback and released with the last.
  std::shared_ptr<WebKitURISchemeRequest> request = platform::share(std::move(br->request));
  auto loop = br->loop;
  auto once = std::make_shared<std::atomic<bool>>(false);
  SchemeFinish finish = [request, loop, once](SchemeResponse resp) {
    // A later answer does nothing: WebKit takes a single finish per request.
    if (once->exchange(true)) return;
    auto job = [request, resp = std::move(resp)]() mutable { finish_request(request.get(), std::move(resp)); };
    if (loop->on_main_thread()) {
      job();
    } else {
      loop->dispatch(std::move(job));
    }
  };
  const SchemeHandler* handler = br->handler;
  SchemeRequest req = std::move(br->req);
  br.reset();
  (*handler)(std::move(req), std::move(finish));
}

// Each completion takes the BodyRead back into a unique_ptr, so every return that does not start
// another read frees it. A read error finishes the request with an error and never calls the
// handler; a zero-length chunk marks the end of the body.
void on_body_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> br(static_cast<BodyRead*>(data));
  GError* raw_err = nullptr;
  platform::GBytesPtr chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw_err));
  platform::GErrorPtr err(raw_err);
  if (!chunk) {
    platform::GErrorPtr out(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, err ? err->message : "body read failed"));
    webkit_uri_scheme_request_finish_error(br->request.get(), out.get());
    return;
  }
  gsize n = 0;
  const auto* p = static_cast<const unsigned char*>(g_bytes_get_data(chunk.get(), &n));
  if (n == 0) {
    run_handler(std::move(br));
    return;
  }
  // With max_body_bytes at 1 MiB and every read returning the full 64 KiB, the 16th chunk brings
  // the body to exactly 1 MiB and is kept; the 17th would make 1088 KiB, so the body is dropped
  // and body_too_large is set.
  if (br->req.body.size() + n > br->max_body_bytes) {
    // The rest is not read; the handler answers (with the headers its callers can read).
    br->req.body = Bytes();
    br->req.body_too_large = true;
    run_handler(std::move(br));
    return;
  }
  br->req.body.insert(br->req.body.end(), p, p + n);
  GInputStream* stream = br->stream.get();
  // The next read continues the chain; ownership passes to the callback through its user data.
  g_input_stream_read_bytes_async(stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, br.release());
}

// Called by WebKit for each request of a registered scheme; data is the entry stored in
// Impl::handlers. Copies everything the handler needs out of the WebKit request first, then reads
// the body when there is one.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<std::pair<WebKitWindow::Impl*, SchemeHandler>*>(data);
  auto br = std::make_unique<BodyRead>();
  br->request = platform::retain(request);
  // Points into Impl::handlers, which holds it for the window's life.
  br->handler = &entry->second;
  br->loop = entry->first->loop;
  br->max_body_bytes = entry->first->options.max_body_bytes;
  br->req.scheme = webkit_uri_scheme_request_get_scheme(request);
  br->req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  br->req.path = path ? path : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method is treated as GET.
  br->req.method = method ? method : "GET";
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    const char* shown = webkit_web_view_get_uri(view);
    // Empty when the view shows no URI that parses to an origin; left empty when the request has
    // no view.
    br->req.page_origin = uri_origin(shown ? shown : "");
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) br->req.headers.emplace_back(name, value);
  }
  br->stream = adopt(webkit_uri_scheme_request_get_http_body(request));  // transfer full
  // No body stream: the handler runs at once with an empty body.
  if (!br->stream) {
    run_handler(std::move(br));
    return;
  }
  GInputStream* stream = br->stream.get();
  g_input_stream_read_bytes_async(stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, br.release());
}

// Returning TRUE keeps GTK from destroying the window. on_close_requested decides; without it the
// window closes.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WebKitWindow::Impl*>(data);
  if (impl->options.on_close_requested && impl->options.on_close_requested()) return TRUE;
  return FALSE;
}

// Marks the window gone before on_destroyed runs, so each job queued through on_main skips its
// widgets from then on.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<WebKitWindow::Impl*>(data);
  impl->gone = true;
  impl->visible = false;
  (void)impl->window.release();  // GTK destroyed it already
  impl->box = nullptr;
  impl->view = nullptr;
  if (impl->options.on_destroyed) impl->options.on_destroyed();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WebKitWindow::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The new document has replaced the old one: the old page's script state is gone.
    if (impl->options.on_page_committed) {
      const char* uri = webkit_web_view_get_uri(view);
      impl->options.on_page_committed(uri ? uri : "");
    }
    return;
  }
  // Events other than committed and finished are ignored.
  if (event != WEBKIT_LOAD_FINISHED) return;
  impl->loads++;
  if (impl->options.on_page_loaded) {
    const char* uri = webkit_web_view_get_uri(view);
    impl->options.on_page_loaded(uri ? uri : "");
  }
}

// The web view shows its own origins only and opens no other window. A link the user follows
// elsewhere, and any new-window request, is handed to on_external_link (the shell opens it with
// the desktop's handler when its scope allows) and not loaded here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Responses and other decision types keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<WebKitWindow::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_c ? uri_c : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A navigation to an allowed URL is left to WebKit; a new-window request never is, not even for
  // one of the window's own origins.
  if (!new_window && impl->may_show(uri)) return FALSE;  // WebKit's own decision (use)
  webkit_policy_decision_ignore(decision);
  const bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Worked cases: a clicked link to another origin goes to on_external_link; a new-window request
  // for an own origin is ignored and not logged; a redirect or script navigation elsewhere is
  // refused and logged; a clicked link elsewhere with no on_external_link is ignored silently.
  if ((new_window || followed) && !impl->may_show(uri) && impl->options.on_external_link) {
    impl->options.on_external_link(uri);
  } else if (!followed && !new_window) {
    log_line("window", "navigation refused: " + uri);
  }
  return TRUE;
}

}  // namespace

WebKitWindow::WebKitWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Off the main thread the Impl moves into a shared_ptr held only by a queued job, so its
// destructor, which destroys the widgets, runs when that job drops it on the main thread.
WebKitWindow::~WebKitWindow() {
  // GTK and WebKit objects are released on the main thread.
  if (!impl_ || impl_->loop->on_main_thread()) return;
  auto loop = impl_->loop;
  std::shared_ptr<Impl> impl(std::move(impl_));
  loop->dispatch([impl]() mutable { impl.reset(); });
}

Result<std::shared_ptr<WebKitWindow>> WebKitWindow::create(std::shared_ptr<MainLoop> loop, WebViewOptions options) {
  if (!loop || !loop->on_main_thread()) return error("the window must be created on the main thread");
  auto impl = std::make_unique<Impl>();
  impl->loop = std::move(loop);
  impl->options = std::move(options);
  Impl* raw = impl.get();
  if (raw->options.origins.empty()) raw->options.origins.push_back(uri_origin(raw->options.url));
  for (auto& o : raw->options.origins) o = uri_origin(o + "/");

  // An ephemeral context keeps no cookies, cache or site data on disk.
  raw->context = adopt(webkit_web_context_new_ephemeral());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(raw->context.get());
  for (auto& [scheme, handler] : raw->options.schemes) {
    // The entry lives in handlers, so the pointer given to WebKit stays valid for the window's
    // life; no destroy notify is passed.
    auto entry = std::make_unique<std::pair<Impl*, SchemeHandler>>(raw, handler);
    webkit_web_context_register_uri_scheme(raw->context.get(), scheme.c_str(), on_scheme_request, entry.get(),
                                           nullptr);
    // Pages of the scheme are treated as a secure origin, as https pages are.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    raw->handlers.push_back(std::move(entry));
  }
  for (const auto& scheme : raw->options.cors_schemes) {
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  auto ucm = adopt(webkit_user_content_manager_new());
  // The init script goes only into top frames of the first origin's pages, at document start
  // before their own scripts; when that origin is empty no script is added.
  if (!raw->options.init_script.empty() && !raw->options.origins.front().empty()) {
    const std::string own = raw->options.origins.front() + "/*";
    const gchar* allow[] = {own.c_str(), nullptr};
    Owned<WebKitUserScript, &webkit_user_script_unref> script(
        webkit_user_script_new(raw->options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(ucm.get(), script.get());
  }
  // A floating widget: the window takes it over below.
  raw->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", raw->context.get(),
                                           "user-content-manager", ucm.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(raw->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(raw->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(raw->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);

  // GTK's toplevel list holds the window's reference; ToplevelPtr destroys the window unless
  // on_destroy released it first.
  raw->window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* window = raw->window.get();
  gtk_window_set_title(GTK_WINDOW(window), raw->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), raw->options.width, raw->options.height);
  if (raw->options.min_width > 0 || raw->options.min_height > 0) {
    gtk_widget_set_size_request(window, raw->options.min_width, raw->options.min_height);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), raw->options.decorations ? TRUE : FALSE);
  raw->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Expand and fill are both TRUE, so the view takes all the box's free space.
  gtk_box_pack_end(GTK_BOX(raw->box), GTK_WIDGET(raw->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), raw->box);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);

  // The load starts before anything is shown, so a hidden window still loads its page.
  if (!raw->options.url.empty()) webkit_web_view_load_uri(raw->view, raw->options.url.c_str());
  // A window created hidden is never mapped (no flash); show() maps it later.
  gtk_widget_show(GTK_WIDGET(raw->view));
  gtk_widget_show(raw->box);
  if (raw->options.visible) gtk_widget_show(window);
  raw->visible = raw->options.visible;
  // Owned by a shared_ptr from the start, as on_main's shared_from_this requires.
  return std::shared_ptr<WebKitWindow>(new WebKitWindow(std::move(impl)));
}

std::string WebKitWindow::label() const { return impl_->options.label; }

// Runs fn on the main thread, at once when already there, and keeps the window alive until the job
// runs. A window already gone fails at once; one that goes while the job waits skips fn, and the
// call has still returned success.
Status WebKitWindow::on_main(std::function<void()> fn) {
  if (impl_->gone) return error("window is gone");
  auto self = shared_from_this();
  auto job = [self, fn = std::move(fn)] {
    if (!self->impl_->gone) fn();
  };
  if (impl_->loop->on_main_thread()) {
    job();
  } else {
    impl_->loop->dispatch(std::move(job));
  }
  return {};
}

Status WebKitWindow::show() {
  Impl* impl = impl_.get();
  // Set at once, so is_visible reports the new state before GTK has shown the window.
  impl->visible = true;
  return on_main([impl] { gtk_widget_show(impl->window.get()); });
}

Status WebKitWindow::hide() {
  Impl* impl = impl_.get();
  impl->visible = false;
  return on_main([impl] { gtk_widget_hide(impl->window.get()); });
}

Status WebKitWindow::unminimize() {
  Impl* impl = impl_.get();
  return on_main([impl] { gtk_window_deiconify(GTK_WINDOW(impl->window.get())); });
}

Status WebKitWindow::set_focus() {
  Impl* impl = impl_.get();
  return on_main([impl] { gtk_window_present(GTK_WINDOW(impl->window.get())); });
}

// A destroyed window never counts as visible, whatever visible holds.
bool WebKitWindow::is_visible() const { return impl_->visible && !impl_->gone; }

Status WebKitWindow::close() {
  Impl* impl = impl_.get();
  // gtk_window_close goes through delete-event, so on_close_requested can still keep the window
  // open.
  return on_main([impl] { gtk_window_close(GTK_WINDOW(impl->window.get())); });
}

Status WebKitWindow::minimize() {
  Impl* impl = impl_.get();
  return on_main([impl] { gtk_window_iconify(GTK_WINDOW(impl->window.get())); });
}

Status WebKitWindow::toggle_maximize() {
  Impl* impl = impl_.get();
  return on_main([impl] {
    GtkWindow* w = GTK_WINDOW(impl->window.get());
    // Decides by the state GTK reports when the job runs, not when the toggle was asked for.
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  });
}

// Starts a window-manager move from the pointer's current position with button 1, as a press on a
// title bar would; without a pointer device nothing happens.
Status WebKitWindow::start_dragging() {
  Impl* impl = impl_.get();
  return on_main([impl] {
    GdkDisplay* display = gtk_widget_get_display(impl->window.get());
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(impl->window.get()), 1, x, y, GDK_CURRENT_TIME);
  });
}

namespace {

struct PageCall {
  std::function<void(Result<std::string>)> done;
};

// Takes back the PageCall. An error reaches done with its message; otherwise the result comes back
// as JSON text, and undefined or a value with no JSON form both become null. done may be empty, as
// it is for event delivery.
void on_page_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
  GError* raw_err = nullptr;
  auto value = adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_err));
  platform::GErrorPtr err(raw_err);
  if (!value) {
    if (call->done) call->done(error(err ? err->message : "script failed"));
    return;
  }
  std::string out = "null";
  if (!jsc_value_is_undefined(value.get())) {
    if (platform::GCharPtr json{jsc_value_to_json(value.get(), 0)}) out = json.get();
  }
  if (call->done) call->done(out);
}

// Calls `body` as an async function whose arguments are strings; the body receives values
// only, never script text built from them.
void call_with_strings(WebKitWebView* view, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& args,
                       std::function<void(Result<std::string>)> done) {
  // Each argument becomes a string in an a{sv} dictionary, which WebKit hands to the function body
  // as a variable of that name.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : args) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  GVariant* vargs = g_variant_builder_end(&builder);
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), vargs,
                                                 nullptr, nullptr, nullptr, on_page_call_done,
                                                 new PageCall{std::move(done)});
}

}  // namespace

// The payload is serialised on the calling thread. event_function is script text from the options;
// when it does not evaluate to a function at delivery time, the event is dropped without an error,
// and no result is awaited.
void WebKitWindow::deliver_event(const std::string& name, const Json& payload) {
  Impl* impl = impl_.get();
  // error_handler::replace keeps invalid UTF-8 from ending the delivery.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  (void)on_main([impl, name, text = std::move(text)] {
    const std::string body = "const f = " + impl->options.event_function +
                             "; if (typeof f === 'function') f(name, JSON.parse(payload));";
    call_with_strings(impl->view, body, {{"name", name}, {"payload", text}}, nullptr);
  });
}

void WebKitWindow::call_page_function(const std::string& body, const Json& args,
                                      std::function<void(Result<std::string>)> done) {
  Impl* impl = impl_.get();
  std::string text = args.dump(-1, ' ', false, Json::error_handler_t::replace);
  // On a window that is already gone, done gets that error at once.
  auto st = on_main([impl, body, text = std::move(text), done] {
    // The page function sees its arguments as a parsed object named args; __args carries only
    // their JSON text.
    const std::string wrapped = "const args = JSON.parse(__args);\n" + body;
    call_with_strings(impl->view, wrapped, {{"__args", text}}, done);
  });
  if (!st && done) done(error(st.error()));
}

namespace {

struct SnapshotCall {
  std::string path;
  std::function<void(Status)> done;
};

// Takes back the SnapshotCall and writes the visible region as a PNG; a failed write reports
// cairo's status text through done.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* raw_err = nullptr;
  Owned<cairo_surface_t, &cairo_surface_destroy> surface(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw_err));
  platform::GErrorPtr err(raw_err);
  if (!surface) {
    call->done(error(err ? err->message : "snapshot failed"));
    return;
  }
  cairo_status_t st = cairo_surface_write_to_png(surface.get(), call->path.c_str());
  if (st != CAIRO_STATUS_SUCCESS) {
    call->done(error(cairo_status_to_string(st)));
    return;
  }
  call->done({});
}

}  // namespace

void WebKitWindow::snapshot_png(const std::string& path, std::function<void(Status)> done) {
  if (impl_->gone) {
    done(error("window is gone"));
    return;
  }
  // Calls WebKit directly instead of through on_main, so it is to be called on the main thread.
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new SnapshotCall{path, std::move(done)});
}

// Null once the window is destroyed, since on_destroy has released the widgets.
void* WebKitWindow::native_window() const { return impl_->gone ? nullptr : impl_->window.get(); }
void* WebKitWindow::native_content_box() const { return impl_->gone ? nullptr : impl_->box; }
void* WebKitWindow::native_web_view() const { return impl_->gone ? nullptr : impl_->view; }

// Finished loads since creation, counted by on_load_changed.
int WebKitWindow::pages_loaded() const { return impl_->loads; }

bool WebKitWindow::destroyed() const { return impl_->gone; }

}  // namespace zentrova::host
