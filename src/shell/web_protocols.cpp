/*
 * Builds the handlers for the main window's page, command and file schemes, and the script
 * injected into the page. The page handler passes each path to a provider and, when a media origin
 * is given, widens the image and media directives of any Content-Security-Policy header. The
 * command bridge checks the Origin and the command's access before anything else, then turns a
 * POST into an invoke request whose responder maps the answer back to a scheme response; "plugin:"
 * commands go to the platform callback and the rest to the app. The asset handler checks the page
 * origin, then serves files on the blocking pool through serve_scoped_file.
 */
#include "shell/web_protocols.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/json.h"
#include "shell/byte_ranges.h"
#include "shell/permissions.h"

namespace zentrova::shell {

namespace fs = std::filesystem;

namespace {

// A range is answered with at most this much; the player asks again for the rest. The bytes are
// streamed from the file either way.
constexpr std::uint64_t kMaxRangeBytes = 8u * 1024u * 1024u;

// A response that already names an allowed origin is left as it is, so calling this twice on one
// response (a refusal passed again through the asset task) adds no duplicate headers. The name is
// compared exactly, case included.
void add_cors(host::SchemeResponse& r) {
  for (const auto& [k, v] : r.headers) {
    if (k == "Access-Control-Allow-Origin") return;
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  r.headers.emplace_back("Vary", "Origin");
}

host::SchemeResponse json_response(int status, const Json& value) {
  host::SchemeResponse r;
  r.status = status;
  r.mime = "application/json";
  // Compact output (indent -1); invalid UTF-8 in a string is replaced rather than thrown, so
  // building an answer never fails on odd text.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.body.assign(text.begin(), text.end());
  add_cors(r);
  return r;
}

// A refusal the page can read (its status and text): the CORS headers go with every answer.
host::SchemeResponse refusal(int status, std::string text) {
  host::SchemeResponse r = host::SchemeResponse::text(status, std::move(text));
  add_cors(r);
  return r;
}

// The command bridge: only calls that name the page's origin (fetch always sends it).
bool origin_is_page(const host::SchemeRequest& req) {
  // A request without an Origin header is never the page here, so it is treated as a remote call.
  const std::string* origin = req.header("Origin");
  return origin && *origin == kPageOrigin;
}

// Files: by the Origin header when the request has one (fetch, preflights, elements with
// "crossorigin"), else by the page shown in the requesting view (<img>, <video>).
bool from_page(const host::SchemeRequest& req) {
  // When an Origin header is present it alone decides, even if the view's page origin would match.
  if (const std::string* origin = req.header("Origin")) return *origin == kPageOrigin;
  return req.page_origin == kPageOrigin;
}

}  // namespace

std::string mime_for_path(std::string_view path) {
  // The extension is whatever follows the last dot of the whole path, lower-cased: "/clips/A.MP4"
  // gives "mp4" and so "video/mp4". No dot, or an unknown extension, gives
  // application/octet-stream.
  auto dot = path.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) ext = std::string(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html"},        {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"wasm", "application/wasm"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},       {"svg", "image/svg+xml"},    {"gif", "image/gif"},
      {"ico", "image/x-icon"},      {"mp4", "video/mp4"},        {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},  {"mov", "video/quicktime"},  {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},        {"m4a", "audio/mp4"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},     {"txt", "text/plain"},
  };
  for (const auto& [e, m] : table) {
    if (ext == e) return m;
  }
  return "application/octet-stream";
}

// Each ';'-separated directive is trimmed of spaces and rejoined with "; "; its name is the text
// before its first space, matched exactly. For example, "default-src 'self'; img-src 'self'" with
// img-src and source S becomes "default-src 'self'; img-src 'self' S". When no directive matches,
// "directive source" is appended. An empty policy gives just "directive source".
std::string add_csp_source(std::string_view policy, std::string_view directive, std::string_view source) {
  std::string out;
  bool found = false;
  std::size_t start = 0;
  // "<=" lets the text after the last ';' (or the whole policy when there is none) be handled as
  // one more segment.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    std::string_view trimmed = part;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (!out.empty()) out += "; ";
    std::string piece(trimmed);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    auto name_end = piece.find(' ');
    std::string name = piece.substr(0, name_end);
    // Every directive of that name gets the source, not just the first.
    if (name == directive) {
      piece += " ";
      piece += source;
      found = true;
    }
    out += piece;
    start = end + 1;
  }
  if (!found) {
    if (!out.empty()) out += "; ";
    out += std::string(directive) + " " + std::string(source);
  }
  return out;
}

host::SchemeHandler make_page_handler(PageProvider provider, std::string media_origin) {
  return [provider = std::move(provider), media_origin](host::SchemeRequest req, host::SchemeFinish finish) {
    host::SchemeResponse r = provider(req.path);
    if (!media_origin.empty()) {
      for (auto& [k, v] : r.headers) {
        // Case-insensitive header match: 23 is the length of "content-security-policy", and each
        // character is lower-cased before it is compared with the lower-case literal. Both
        // media-src and img-src are widened so media and images can load from the media origin.
        if (k.size() == 23 && std::equal(k.begin(), k.end(), "content-security-policy", [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
          v = add_csp_source(v, "media-src", media_origin);
          v = add_csp_source(v, "img-src", media_origin);
        }
      }
    }
    finish(std::move(r));
  };
}

host::SchemeHandler make_ipc_handler(host::App app, PlatformCommands platform) {
  return [app, platform = std::move(platform)](host::SchemeRequest req, host::SchemeFinish finish) {
    // The command is the path without its leading '/', percent-decoded: "/plugin%3Aevent%7Clisten"
    // gives "plugin:event|listen". A path that cannot be decoded becomes an empty command, which
    // still goes through the access check below.
    std::string command = percent_decode(req.path.empty() ? "" : std::string_view(req.path).substr(1)).value_or("");
    const bool own_page = origin_is_page(req);
    // A preflight is answered before the access check, but only for the page's own origin. It
    // echoes the headers the browser asks for (or allows Content-Type) and lets the result be
    // cached for 600 seconds.
    if (req.method == "OPTIONS") {
      if (!own_page) {
        finish(refusal(403, "forbidden"));
        return;
      }
      host::SchemeResponse r;
      r.status = 204;
      r.mime = "text/plain";
      add_cors(r);
      r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
      const std::string* asked = req.header("Access-Control-Request-Headers");
      r.headers.emplace_back("Access-Control-Allow-Headers", asked ? *asked : "Content-Type");
      r.headers.emplace_back("Access-Control-Max-Age", "600");
      finish(std::move(r));
      return;
    }
    // WebKit runs this handler even for a page whose answer it would later hide, so the
    // origin is checked before anything runs.
    auto access = check_command_access(
        command, CallSite{kMainWindow, own_page ? PageOrigin::local : PageOrigin::remote});
    // Even when the access list would allow the command for a remote call site, any caller that is
    // not the page is refused.
    if (!own_page && access) access = error("Command " + command + " not allowed by ACL");
    if (!access) {
      finish(json_response(403, Json(access.error())));
      return;
    }
    // The checks run in order: access, body size, method. A refused command gets 403 whatever its
    // method or body.
    if (req.body_too_large) {
      finish(json_response(413, Json("request body too large")));
      return;
    }
    if (req.method != "POST") {
      finish(json_response(405, Json("the command bridge takes POST requests")));
      return;
    }
    host::InvokeRequest invoke;
    invoke.command = command;
    invoke.headers = req.headers;
    const std::string* type = req.header("Content-Type");
    // rfind at 0 is a prefix test, so "application/json; charset=utf-8" is parsed as JSON. Any
    // other type, or none, passes the body on raw together with the request headers.
    if (type && type->rfind("application/json", 0) == 0) {
      const std::string_view text(reinterpret_cast<const char*>(req.body.data()), req.body.size());
      if (!host::parse_json_arguments(text, invoke)) {
        finish(json_response(400, Json("invalid JSON body")));
        return;
      }
    } else {
      invoke.body = std::move(req.body);
    }
    // finish is captured by copy so the answer can come after the handler has returned, from any
    // thread. A raw answer becomes 200 octet-stream, a JSON answer 200, and any other kind 400
    // with its JSON value.
    invoke.responder = host::Responder([finish](host::Answer a) {
      if (a.kind == host::Answer::Kind::raw) {
        host::SchemeResponse r;
        r.status = 200;
        r.mime = "application/octet-stream";
        r.body = std::move(a.raw);
        add_cors(r);
        finish(std::move(r));
      } else {
        finish(json_response(a.kind == host::Answer::Kind::json ? 200 : 400, a.json));
      }
    });
    // "plugin:" commands never reach app.invoke. Without a platform callback, or when it declines
    // the key, the responder fails the call, which the page sees as a 400.
    if (command.rfind("plugin:", 0) == 0) {
      if (!platform || !platform(invoke)) {
        invoke.responder.respond(host::Answer::fail_text("Command " + command + " not found"));
      }
      return;
    }
    app.invoke(std::move(invoke));
  };
}

host::SchemeResponse serve_scoped_file(const host::App& app, std::string_view encoded_path,
                                       const std::string* range_header) {
  // An undecodable or empty path gives 400, and a relative one 403 before the disk is touched.
  // canonical fails for a missing file or a broken link, giving 404.
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->empty()) return host::SchemeResponse::text(400, "bad path");
  fs::path path(*decoded);
  if (!path.is_absolute()) return host::SchemeResponse::text(403, "forbidden");
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return host::SchemeResponse::text(404, "not found");
  // The scope decides on the canonical path: ".." and links cannot lead outside it.
  if (!app.asset_scope().is_allowed(canonical)) return host::SchemeResponse::text(403, "forbidden");
  // The type and size come from fstat on the open descriptor, so they describe the file actually
  // opened. A directory or any other non-regular file gives 404.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return host::SchemeResponse::text(404, "not found");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return host::SchemeResponse::text(404, "not found");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ByteRange range = parse_byte_range(range_header, size, kMaxRangeBytes);
  host::SchemeResponse r;
  r.mime = mime_for_path(canonical.native());
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  add_cors(r);
  // 416 carries Content-Range and no body; the descriptor is closed first.
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    ::close(fd);
    r.status = 416;
    r.headers.emplace_back("Content-Range", content_range(range, size));
    return r;
  }
  // The body is streamed from the open file (the one whose path passed the scope check).
  if (range.kind == ByteRange::Kind::whole) {
    r.status = 200;
    // The descriptor is handed to the FileSlice and is not closed here.
    r.file = std::make_shared<host::FileSlice>(fd, 0, size);
    return r;
  }
  r.status = 206;
  // A satisfiable range streams range.length() bytes from range.first; its Content-Range describes
  // the same slice.
  r.file = std::make_shared<host::FileSlice>(fd, range.first, range.length());
  r.headers.emplace_back("Content-Range", content_range(range, size));
  return r;
}

host::SchemeHandler make_asset_handler(host::App app) {
  return [app](host::SchemeRequest req, host::SchemeFinish finish) {
    // Every method: files reach the application's own page only.
    if (!from_page(req)) {
      finish(refusal(403, "forbidden"));
      return;
    }
    if (req.method == "OPTIONS") {
      // The page's own fetches with a Range header are preflighted.
      host::SchemeResponse r;
      r.status = 204;
      r.mime = "text/plain";
      add_cors(r);
      r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
      r.headers.emplace_back("Access-Control-Allow-Headers", "Range");
      r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
      finish(std::move(r));
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      finish(refusal(405, "method not allowed"));
      return;
    }
    // Files are read on the blocking pool; the answer travels back to the main thread.
    auto range = req.header("Range") ? std::optional<std::string>(*req.header("Range")) : std::nullopt;
    app.tasks().spawn_blocking([app, path = req.path, range, finish] {
      host::SchemeResponse r = serve_scoped_file(app, path, range ? &*range : nullptr);
      add_cors(r);  // refusals too, so the page can read their status
      finish(std::move(r));
    });
  };
}

std::string page_init_script(std::string_view media_base_url) {
  // Both values are JSON-encoded so they enter the script as quoted, escaped string literals.
  const std::string base = Json(std::string(media_base_url)).dump();
  const std::string origin = Json(std::string(kPageOrigin)).dump();
  // The script runs once per window (the __ZENTROVA__ guard) and only on the page origin. invoke
  // posts to the bridge: binary arguments go raw, anything else as JSON. The reply is read by its
  // Content-Type and rejects when its status is not ok. listen registers locally first and
  // resolves to an unlisten function; if the back-end call fails, only the local removal is
  // returned. deliver iterates a copy, so a handler can remove itself, and a throwing handler does
  // not stop the others. mediaSrc falls back to the asset scheme when no media base is set.
  return R"JS((function () {
  'use strict';
  if (window.__ZENTROVA__) return;
  // The window injects this into the application's own page only; a page of any other origin
  // gets neither the bridge nor the media address.
  if (window.location.origin !== )JS" + origin + R"JS() return;
  const mediaBase = )JS" + base + R"JS(;
  const listeners = new Map();
  function invoke(cmd, args, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    return fetch('ipc://localhost/' + encodeURIComponent(String(cmd)), { method: 'POST', body, headers })
      .then(async (r) => {
        const type = r.headers.get('Content-Type') || '';
        const value = type.startsWith('application/json') ? await r.json() : await r.arrayBuffer();
        if (r.ok) return value;
        throw value;
      });
  }
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { handler };
    listeners.get(name).add(entry);
    const local = function () { const set = listeners.get(name); if (set) set.delete(entry); };
    // The back end sends the page only the events it listens to.
    return invoke('plugin:event|listen', { event: name }).then(
      (eventId) => function () {
        local();
        invoke('plugin:event|unlisten', { event: name, eventId }).catch(() => {});
      },
      () => local);
  }
  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
  }
  function encodePath(path) {
    return String(path).split('/').map(encodeURIComponent).join('/');
  }
  function convertFileSrc(path) {
    const p = String(path);
    return 'asset://localhost' + (p.startsWith('/') ? '' : '/') + encodePath(p);
  }
  function mediaSrc(path) {
    if (!mediaBase) return convertFileSrc(path);
    const p = String(path);
    return mediaBase + (p.startsWith('/') ? '' : '/') + encodePath(p);
  }
  Object.defineProperty(window, '__ZENTROVA_DELIVER__', { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, '__ZENTROVA__', {
    value: Object.freeze({ invoke, listen, convertFileSrc, mediaSrc }),
    writable: false,
    configurable: false,
  });
})();
)JS";
}

}  // namespace zentrova::shell
