// The three URI schemes of the main window:
//   app://localhost/...    the page, from the embedded asset table (with its security policy)
//   ipc://localhost/<cmd>  the command bridge: POST with a JSON body, or a raw body with its
//                          headers; refused unless the request's Origin is the page's own
//   asset://localhost/<p>  files inside the live asset scope, with byte ranges
// and the page-side script that gives the page `window.__ZENTROVA__`.
//
// Threads: the handlers run on the main thread (WebKit calls them there); commands answer
// from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "host/webkit_window.h"

namespace zentrova::shell {

inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kPageUrl = "app://localhost/";
inline constexpr std::string_view kMainWindow = "main";

// Answers a page request path ("/", "/settings", "/assets/index.js", escapes kept).
using PageProvider = std::function<host::SchemeResponse(std::string_view path)>;

// Platform commands ("plugin:<module>|<command>") that passed the access check; answers false
// when no platform command of that key is built (the call then fails as not found).
using PlatformCommands = std::function<bool(host::InvokeRequest& request)>;

host::SchemeHandler make_page_handler(PageProvider provider, std::string media_origin);
host::SchemeHandler make_ipc_handler(host::App app, PlatformCommands platform);
host::SchemeHandler make_asset_handler(host::App app);

// Serves one file of the asset scope for a request path and Range header: 403 outside the
// scope, 404 for a missing file, 206 or 416 for ranges. Shared with the loopback media server.
host::SchemeResponse serve_scoped_file(const host::App& app, std::string_view encoded_path,
                                       const std::string* range_header);

// Adds a source to one directive of a content security policy text (the directive is added
// when missing).
std::string add_csp_source(std::string_view policy, std::string_view directive, std::string_view source);

// The script injected at document start: `window.__ZENTROVA__` with invoke, listen (which also
// registers the listener with the back end, "plugin:event|listen"), convertFileSrc and mediaSrc,
// and the event entry point the window layer calls.
std::string page_init_script(std::string_view media_base_url);

// The media type of a file name by its extension.
std::string mime_for_path(std::string_view path);

}  // namespace zentrova::shell
