/*
 * Sends HTTP requests through libcurl, following redirects by hand, so that each target is checked
 * again for scheme, scope and origin before anything is sent to it. HttpClient::send builds a
 * fresh easy handle and a private multi handle for each hop and drives them with
 * curl_multi_perform and curl_multi_poll. Between polls it checks cancellation, progress, the
 * overall deadline, the head limit and the stall watch. The libcurl callbacks all write into one
 * Exchange, which collects the answer's head, counts bytes, pauses the body while a BodyGate is
 * shut and records why a callback ended the transfer. ConnectionCache lends clients a libcurl
 * share of DNS answers and TLS sessions, and BodyGate and CancelToken wake the poll from other
 * threads through curl_multi_wakeup.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "core/ascii.h"
#include "net/test_hooks.h"

namespace zentrova::net {

namespace {

// Both the download and the upload buffer size given to libcurl, and the most one on_read call
// asks of a body source (256 KiB).
constexpr std::size_t kChunk = 256 * 1024;
// The longest single poll, so the checks between polls run at least this often even when nothing
// else shortens the wait.
constexpr std::chrono::milliseconds kLongestPoll{250};

// libcurl's global set-up runs once per process, whichever of parse_url, ConnectionCache or
// HttpClient gets there first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII lowering by byte; bytes above 127 are not touched in the default "C" locale.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The back is also stripped of CR and LF because each header line libcurl hands over still ends
// with "\r\n".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Owns a whole curl_slist, so every early return from send frees the header lists built so far.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list's head, which is the old head for a non-empty list, so the
// pointer is released before reset to keep it from being freed. On failure nothing is released and
// the old list stays owned and whole.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies libcurl's string and frees it at once; a part libcurl does not have reads as nothing.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Scheme and host are lowered so that same_origin compares them without regard to case. A URL
// without a host is refused.
std::optional<Url> from_handle(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto text = url_part(u, CURLUPART_URL);
  if (!scheme || !host || host->empty() || !text) return std::nullopt;
  Url url;
  url.scheme = lower(*scheme);
  url.host = lower(*host);
  // An IPv6 literal loses its brackets, e.g. "[::1]" becomes "::1"; the size check keeps "[]" as
  // it is.
  if (url.host.size() > 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    unsigned value = 0;
    std::from_chars(port, port + std::strlen(port), value);
    url.port = static_cast<std::uint16_t>(value);
    curl_free(port);
  }
  url.path = url_part(u, CURLUPART_PATH).value_or("/");
  if (auto q = url_part(u, CURLUPART_QUERY)) url.path += "?" + *q;
  url.text = *text;
  return url;
}

// A Location value resolved against the URL that answered.
std::optional<Url> resolve(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return from_handle(u.get());
}

// An outcome that holds only the error, with no response.
HttpOutcome failure(HttpErrorKind kind, std::string text) {
  HttpOutcome out;
  out.error = HttpError{kind, std::move(text)};
  return out;
}

// Only these statuses are followed; 300 and 304 come back as final answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

bool named(const Header& h, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequal(h.name, n); });
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) { return named(h, names); });
}

// One request-answer exchange without redirects: the state its callbacks share.
struct Exchange {
  using Clock = std::chrono::steady_clock;

  // Points at send's own Request, which outlives every exchange of the loop.
  const Request* request = nullptr;
  std::string url;  // the URL of this exchange, shown in its head
  BodySource* body = nullptr;
  bool follow_redirects = false;
  std::optional<std::uint64_t> max_body;

  // Byte counters read by the progress callback and the stall watch; `received` counts only body
  // bytes that were taken, not ones handed back while paused.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  ResponseHead head;
  bool head_done = false;
  bool redirect = false;        // a redirect to follow: the body is not wanted
  bool stop_after_head = false;  // the exchange ends at the head by choice
  bool paused = false;           // a piece of the body waits for the gate to open
  // Set by on_read, so only an upload has them; their span is taken out of the head wait.
  std::optional<Clock::time_point> upload_began, upload_ended;
  std::optional<HttpError> failure;
  std::string memory_body;

  // The answer's head that ends the exchange's waiting for one (not a redirect followed).
  bool final_head() const { return head_done && !redirect; }
  // The time spent handing the request body over (from the first read of it to its last byte),
  // up to `now`.
  Clock::duration sending_time(Clock::time_point now) const {
    if (!upload_began) return {};
    return (upload_ended ? *upload_ended : now) - *upload_began;
  }
  bool sending() const { return upload_began && !upload_ended; }

  // Content-Length is kept only when the trimmed value is digits to its end: "12 " gives 12 and
  // "12abc" gives nothing. A redirect is recognised before on_head is asked, so on_head never sees
  // a head that is followed. The max_body check runs only on heads whose body is wanted.
  void head_complete() {
    head_done = true;
    if (auto len = head.header("content-length")) {
      std::uint64_t v = 0;
      auto t = trim(*len);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size()) head.content_length = v;
    }
    if (follow_redirects && is_redirect(head.status) && head.header("location")) {
      redirect = true;
      stop_after_head = true;
      return;
    }
    if (request->on_head && request->on_head(head) == BodyDecision::stop) {
      stop_after_head = true;
      return;
    }
    if (max_body && head.content_length && *head.content_length > *max_body) {
      failure = HttpError{HttpErrorKind::too_large, "the answer announces " + std::to_string(*head.content_length) +
                                                        " bytes, more than " + std::to_string(*max_body)};
    }
  }

  // libcurl calls this once for each head line, the status line and the closing blank line
  // included. A response can bring several heads (1xx interim ones, for instance), so each status
  // line starts a fresh head.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      ex->head = ResponseHead{};
      ex->head.url = ex->url;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        long code = 0;
        // For "HTTP/1.1 404 Not Found\r\n" the rest after the first space is "404 Not Found\r\n":
        // the first three bytes give 404, and the text after byte four, trimmed, gives "Not
        // Found". An "HTTP/2 200 \r\n" line gives an empty reason.
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
        ex->head.status = code;
        ex->head.reason = rest.size() > 4 ? std::string(trim(rest.substr(4))) : std::string();
      }
      return len;
    }
    if (trim(line).empty()) {
      // A blank line after a 1xx head such as "100 Continue" completes nothing; the final head
      // follows it.
      if (ex->head.status >= 200) {
        ex->head_complete();
        // A return other than the line's length makes libcurl end the transfer with
        // CURLE_WRITE_ERROR, which send reads as a chosen stop when `stop_after_head` is set.
        if (ex->stop_after_head || ex->failure) return 0;  // ends the transfer here
      }
      return len;
    }
    // Lines without a colon are skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      ex->head.headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return len;
  }

  // Returning 0 ends the transfer; `failure` then says why, and it is reported in place of
  // libcurl's write error.
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t len = size * n;
    if (ex->stop_after_head || ex->failure) return 0;
    // A paused piece is not counted yet, so it is not counted twice when libcurl hands it over
    // again.
    if (ex->request->gate && !ex->request->gate->is_open()) {
      ex->paused = true;  // libcurl hands the same piece again once the transfer goes on
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->received += len;
    // The running count also catches bodies larger than the limit that announce no length, or a
    // smaller one.
    if (ex->max_body && ex->received > *ex->max_body) {
      ex->failure = HttpError{HttpErrorKind::too_large, "the answer is larger than " + std::to_string(*ex->max_body) + " bytes"};
      return 0;
    }
    if (ex->request->on_body) {
      Status st = ex->request->on_body(data, len);
      if (!st) {
        ex->failure = HttpError{HttpErrorKind::body_sink, st.error()};
        return 0;
      }
    } else {
      // The body is kept in memory only when the request has no on_body sink.
      ex->memory_body.append(data, len);
    }
    return len;
  }

  // A read of 0 bytes ends the upload. The upload also counts as over once `sent` reaches the
  // declared size, which ends the sending time before the answer is awaited.
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t max = std::min(size * n, kChunk);
    if (!ex->upload_began) ex->upload_began = Clock::now();
    auto got = ex->body->read(buffer, max);
    if (!got) {
      ex->failure = HttpError{HttpErrorKind::body_source, got.error()};
      // Aborts the transfer, and the source's error is the one reported.
      return CURL_READFUNC_ABORT;
    }
    ex->sent += *got;
    if (!ex->upload_ended && (*got == 0 || ex->sent >= ex->body->size)) ex->upload_ended = Clock::now();
    return *got;
  }
};

}  // namespace

// Accepts only RFC 9110 token characters. The `u < 128` check keeps out letters that std::isalnum
// might accept above ASCII in another locale. "X-Id" passes; "X Id" and "X:Id" do not.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 128) continue;
    if (extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Control bytes other than tab, and DEL, are refused, so a value cannot carry CR or LF into a new
// header line. Bytes from 128 up are allowed.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) return false;
  }
  return true;
}

// Standard reason phrases, with a fixed text for any status not listed.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::optional<Url> parse_url(std::string_view text) {
  global_init();
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse; send refuses schemes by its own checks.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return from_handle(u.get());
}

// The bytes and the read position sit behind shared pointers, so every copy of the source reads
// from one position, and rewind sets it back to 0 when a redirect sends the body again.
BodySource BodySource::bytes(std::string data) {
  auto held = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<std::size_t>(0);
  BodySource b;
  b.size = held->size();
  b.read = [held, pos](char* buffer, std::size_t max) -> Result<std::size_t> {
    // At the end `n` is 0, which on_read takes as the end of the upload.
    std::size_t n = std::min(max, held->size() - *pos);
    std::memcpy(buffer, held->data() + *pos, n);
    *pos += n;
    return n;
  };
  b.rewind = [pos] {
    *pos = 0;
    return true;
  };
  return b;
}

const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return &h.value;
  }
  return nullptr;
}

// ---- body gate -------------------------------------------------------------------------------

struct BodyGate::State {
  // Shared by every copy of a gate through `s_`, so a copy held by another thread opens the same
  // gate.
  std::mutex mu;
  bool open = true;
  std::function<void()> wake;
};

BodyGate::BodyGate() : s_(std::make_shared<State>()) {}

void BodyGate::shut() const {
  std::lock_guard lock(s_->mu);
  s_->open = false;
}

void BodyGate::open() const {
  std::lock_guard lock(s_->mu);
  // Only a change from shut to open wakes the poll; opening an open gate does nothing. Shutting
  // wakes nothing, and on_write finds the gate shut at its next piece.
  if (std::exchange(s_->open, true)) return;
  if (s_->wake) s_->wake();  // under the lock: the exchange clears it before it goes away
}

bool BodyGate::is_open() const {
  std::lock_guard lock(s_->mu);
  return s_->open;
}

void BodyGate::set_waker(std::function<void()> wake) const {
  std::lock_guard lock(s_->mu);
  s_->wake = std::move(wake);
}

// ---- connection cache ------------------------------------------------------------------------

struct ConnectionCache::Impl {
  CURLSH* share = nullptr;
  // One lock for each kind of data (libcurl asks for each kind by itself, the share's own
  // bookkeeping among them).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: every kind of data is locked for one user at a time.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

ConnectionCache::ConnectionCache() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  // Without a share `handle()` returns null and send leaves CURLOPT_SHARE unset, so clients still
  // work, only without shared DNS answers and TLS sessions.
  if (!impl_->share) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Not CURL_LOCK_DATA_CONNECT: libcurl does not support sharing connections between threads
  // that run at once, and every thread of the program may send.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

ConnectionCache::~ConnectionCache() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

// One cache for the process, handed to every client whose options name none.
std::shared_ptr<ConnectionCache> ConnectionCache::process() {
  // Never destroyed: clients may still run while static objects go away at exit.
  static auto* cache = new std::shared_ptr<ConnectionCache>(std::make_shared<ConnectionCache>());
  return *cache;
}

void* ConnectionCache::handle() const { return impl_->share; }

// ---- client ----------------------------------------------------------------------------------

ClientOptions::Stall default_stall() {
  // A transfer is stalled after 30 seconds in which no byte moves, checked every 3 seconds.
  return ClientOptions::Stall{std::chrono::seconds(30), std::chrono::seconds(3)};
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  global_init();
  // Test hooks may set a CA file and connect-to rules for every client made while they are set.
  cache_ = options_.cache ? options_.cache : ConnectionCache::process();
  TestHooks hooks = current_test_hooks();
  ca_file_ = std::move(hooks.ca_file);
  connect_to_ = std::move(hooks.connect_to);
  // A stall limit of 0 or less means the default, and only then may a hook change it; a limit set
  // in the options stays.
  if (options_.stall.limit.count() <= 0) {
    options_.stall = default_stall();
    if (hooks.stall_limit.count() > 0) options_.stall.limit = hooks.stall_limit;
    if (hooks.stall_check_every.count() > 0) options_.stall.check_every = hooks.stall_check_every;
  }
  if (options_.stall.check_every.count() <= 0) options_.stall.check_every = default_stall().check_every;
  // A hook changes the head limit only of a client that has one, so it never adds a head limit.
  if (options_.head_timeout.count() > 0 && hooks.head_timeout.count() > 0) options_.head_timeout = hooks.head_timeout;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

HttpOutcome HttpClient::send(Request request) const {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const bool has_deadline = options_.timeout.count() > 0;
  // Used only when `has_deadline`; the deadline covers all hops together.
  const Clock::time_point deadline = started + options_.timeout;
  const bool has_head_limit = options_.head_timeout.count() > 0;
  // With `waited_for_head` this makes the head limit a total over all hops, not a limit per hop.
  Clock::duration head_waited{0};  // waiting for heads in the hops before this one

  // Everything that can be refused is refused before a connection is made.
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) return failure(HttpErrorKind::invalid_header, "invalid header name: " + h.name);
    if (!valid_header_value(h.value)) return failure(HttpErrorKind::invalid_header, "invalid value for header " + h.name);
  }
  if (request.body && !request.body->read) return failure(HttpErrorKind::body_source, "the body has no reader");

  std::optional<Url> url = parse_url(request.url);
  if (!url) return failure(HttpErrorKind::invalid_url, "invalid URL");
  std::string method = request.method;
  std::optional<BodySource> body = std::move(request.body);
  // Set once a hop has configured an upload, so every later hop that still carries the body
  // rewinds it first.
  bool body_started = false;
  // What each hop sends: redirects take headers away, never add any.
  HeaderList headers_sent = std::move(request.headers);
  std::optional<Url> previous;  // the URL that redirected here

  // `hop` counts the redirects followed so far. With max_redirects 2, the answers of hops 0 and 1
  // may redirect, and a redirect at hop 2 fails.
  for (int hop = 0;; ++hop) {
    // These checks run again on every redirect target, not just on the first URL.
    if (options_.https_only && url->scheme != "https") {
      return failure(HttpErrorKind::scheme_refused, "only https is allowed: " + url->scheme);
    }
    if (options_.scope && !options_.scope(*url)) return failure(HttpErrorKind::out_of_scope, "URL not allowed: " + url->text);
    if (previous) {
      // A client that allows plain http still never leaves https for it.
      if (previous->scheme == "https" && url->scheme != "https") {
        return failure(HttpErrorKind::scheme_refused, "a redirect from https to " + url->scheme + " is not followed");
      }
      // Credentials stay with their origin, and so does a body.
      if (!same_origin(*previous, *url)) {
        // A 303, or a POST answered with 301 or 302, has already dropped the body, so such a
        // redirect may go to another origin as a GET.
        remove_headers(headers_sent, {"authorization", "cookie", "proxy-authorization"});
        if (body) {
          return failure(HttpErrorKind::redirect_refused,
                         "a redirect to another origin would send the request body there: " + url->text);
        }
      }
    }
    if (body && body_started) {
      if (!body->rewind || !body->rewind()) return failure(HttpErrorKind::body_source, "the body cannot be sent again");
    }
    // A cancel is looked at before every hop as well as between polls.
    if (request.cancel && request.cancel->cancelled()) return failure(HttpErrorKind::cancelled, "cancelled");

    // Each hop has its own easy and multi handle; only what the share holds (DNS answers and TLS
    // sessions) carries over between hops.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return failure(HttpErrorKind::transport, "cannot create a transfer");
    CURL* e = easy.get();

    Exchange ex;
    ex.request = &request;
    ex.url = url->text;
    ex.body = body ? &*body : nullptr;
    ex.follow_redirects = options_.max_redirects > 0;
    ex.max_body = options_.max_body_bytes;

    Slist headers;
    Slist connect_to;
    // libcurl writes its detailed message here, and a transport error prefers it to the generic
    // text for the code.
    char errbuf[CURL_ERROR_SIZE] = {0};
    const char* protocols = options_.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_URL, url->text.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Redirects stay with the loop, so scope, scheme, origin and method rules apply on every hop.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The proxy's answer to CONNECT would otherwise reach on_header as a head of its own and
    // complete it before the server's head arrives.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options_.connect_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    }
    if (cache_->handle()) curl_easy_setopt(e, CURLOPT_SHARE, cache_->handle());
    if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
    for (const auto& c : connect_to_) {
      if (!append(connect_to, c)) return failure(HttpErrorKind::transport, "out of memory");
    }
    if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));

    if (body) {
      // An upload is a PUT for libcurl, so every other method is set by name below. INFILESIZE
      // makes libcurl send the body's length.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &ex);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunk));
      if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      // The body goes at once, without waiting for "100 Continue".
      if (!append(headers, "Expect:")) return failure(HttpErrorKind::transport, "out of memory");
      body_started = true;
    } else if (method == "HEAD") {
      // HEAD asks for no body, so libcurl does not wait for one.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      // An empty field set sends a POST with "Content-Length: 0" instead of one that waits for a
      // body.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    for (const auto& h : headers_sent) {
      // "Name;" is libcurl's form of a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      if (!append(headers, line)) return failure(HttpErrorKind::transport, "out of memory");
    }
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return failure(HttpErrorKind::transport, "cannot start a transfer");
    CURLM* m = multi.get();
    CancelToken::Subscription wake;
    // Wakes the poll at once instead of leaving the cancel to be seen within the poll's wait.
    if (request.cancel) wake = request.cancel->on_cancel([m] { curl_multi_wakeup(m); });
    // Declared after `multi`, so it is destroyed first, on every return and at the end of each
    // hop. BodyGate::open clears and calls the waker under one lock, so once this runs, no open
    // can wake a multi handle that is about to be freed.
    struct GateWaker {
      const std::optional<BodyGate>& gate;
      ~GateWaker() {
        if (gate) gate->set_waker({});
      }
    } gate_waker{request.gate};
    if (request.gate) request.gate->set_waker([m] { curl_multi_wakeup(m); });

    std::optional<HttpError> ended;  // why the loop stopped early
    std::optional<CURLcode> result;
    Progress last_progress;
    std::uint64_t stall_mark = 0;
    Clock::time_point stall_since = Clock::now();
    Clock::time_point next_check = stall_since + options_.stall.check_every;
    const Clock::time_point hop_started = stall_since;
    // Waiting for heads so far: every hop's time but that of handing its request body over.
    auto waited_for_head = [&](Clock::time_point now) { return head_waited + (now - hop_started) - ex.sending_time(now); };
    for (;;) {
      // The gate may open without its waker being called by the time this check runs, and the next
      // poll still finds it here.
      if (ex.paused && request.gate->is_open()) {
        ex.paused = false;
        // The held piece may be handed over here, and may pause the transfer again.
        if (CURLcode rc = curl_easy_pause(e, CURLPAUSE_CONT); rc != CURLE_OK) {
          // curl_easy_pause may hand over the held piece at once, and on_write's own reason wins
          // over libcurl's code.
          ended = ex.failure ? *ex.failure : HttpError{HttpErrorKind::transport, curl_easy_strerror(rc)};
          break;
        }
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        ended = HttpError{HttpErrorKind::transport, "transfer failed"};
        break;
      }
      int queued = 0;
      // Drained in full; only the done message of the single handle sets `result`.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result) break;
      if (request.cancel && request.cancel->cancelled()) {
        ended = HttpError{HttpErrorKind::cancelled, "cancelled"};
        break;
      }
      // Called only when a counter changed; a false return ends the request as cancelled.
      if (request.on_progress && (ex.sent != last_progress.sent || ex.received != last_progress.received)) {
        last_progress = Progress{ex.sent, ex.received};
        if (!request.on_progress(last_progress)) {
          ended = HttpError{HttpErrorKind::cancelled, "cancelled"};
          break;
        }
      }
      auto now = Clock::now();
      if (has_deadline && now >= deadline) {
        ended = HttpError{HttpErrorKind::timed_out, "timed out"};
        break;
      }
      // The limit stops counting once a head that is not followed arrives; a redirect head ends
      // the transfer soon after anyway.
      const bool head_wait = has_head_limit && !ex.final_head();
      if (head_wait && waited_for_head(now) >= options_.head_timeout) {
        ended = HttpError{HttpErrorKind::timed_out, "no answer in time"};
        break;
      }
      // The bytes moved are compared only at each check. With a 30 s limit and 3 s checks, a count
      // unchanged at checks spanning 30 s ends the request. Time with the gate shut counts too,
      // since nothing moves then.
      if (now >= next_check) {  // every exchange has a stall watch (the constructor's default)
        std::uint64_t moved = ex.sent + ex.received;
        if (moved != stall_mark) {
          stall_mark = moved;
          stall_since = now;
        } else if (now - stall_since >= options_.stall.limit) {
          ended = HttpError{HttpErrorKind::stalled, "nothing moved"};
          break;
        }
        next_check = now + options_.stall.check_every;
      }
      // The wait is the shortest of 250 ms and the time to the next check, the deadline and the
      // head limit, plus 1 ms so the poll returns just after that moment, never less than 1 ms: a
      // check 40 ms away gives 41 ms.
      auto wait = kLongestPoll;
      auto until = [&](Clock::time_point t) {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1);
        wait = std::max(std::chrono::milliseconds(1), std::min(wait, d));
      };
      until(next_check);
      if (has_deadline) until(deadline);
      // While the body is being sent its time does not count toward the head limit, so no wake is
      // set for it then.
      if (head_wait && !ex.sending()) {
        until(now + std::chrono::duration_cast<Clock::duration>(options_.head_timeout - waited_for_head(now)));
      }
      // Returns on socket activity, on curl_multi_wakeup from a cancel or the gate, or when the
      // wait runs out.
      curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // The cancel subscription ends before the handle leaves the multi, so a later cancel does not
    // wake a handle being taken down.
    wake.reset();
    curl_multi_remove_handle(m, e);

    // A reason found by the loop comes first, then one recorded by a callback, then libcurl's
    // result.
    if (ended) {
      HttpOutcome out;
      out.error = std::move(ended);
      return out;
    }
    if (ex.failure) {
      HttpOutcome out;
      out.error = std::move(ex.failure);
      return out;
    }
    // A transfer ended by choice at the head reports CURLE_WRITE_ERROR, which is success here.
    const bool stopped = ex.stop_after_head && ex.head_done;
    if (*result != CURLE_OK && !(stopped && *result == CURLE_WRITE_ERROR)) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*result));
      return failure(HttpErrorKind::transport, text);
    }
    // A transfer libcurl finished without a final head counts as no answer.
    if (!ex.head_done) return failure(HttpErrorKind::transport, "no answer");

    if (ex.redirect) {
      // Kept before any check below, so the next hop's head limit counts this hop's wait too.
      head_waited = waited_for_head(Clock::now());
      if (hop >= options_.max_redirects) return failure(HttpErrorKind::too_many_redirects, "too many redirects");
      auto next = resolve(url->text, *ex.head.header("location"));
      if (!next) return failure(HttpErrorKind::invalid_url, "invalid redirect target");
      const long s = ex.head.status;
      // A 303 becomes a GET for any method but HEAD; 301 and 302 change only a POST. 307 and 308
      // keep method and body, which is then rewound before the next hop.
      if ((s == 303 && method != "HEAD") || ((s == 301 || s == 302) && method == "POST")) {
        method = "GET";
        body.reset();
        remove_headers(headers_sent, {"content-type", "content-length", "content-encoding", "content-language",
                                      "content-location"});
      }
      previous = std::move(url);
      url = std::move(next);
      continue;
    }

    HttpOutcome out;
    out.response.head = std::move(ex.head);
    // False when on_head stopped the exchange at the head. The body is empty when an on_body sink
    // took the bytes.
    out.response.body_read = !stopped;
    out.response.body = std::move(ex.memory_body);
    return out;
  }
}

}  // namespace zentrova::net
