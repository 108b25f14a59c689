// The one HTTP client of the application, over libcurl. Every network request of the program
// (storage uploads and downloads, the page's fetch, the updater, replay and avatar downloads,
// archive downloads) goes through it.
//
// What it guarantees before a byte leaves the machine:
// - the URL parses; with `https_only` (the default) its scheme is https;
// - the scope check (when given) accepts the parsed URL;
// - every header name is an HTTP token and every value holds no control character other than
//   tab (so no CR or LF can split a header) and no DEL.
// Redirects are followed by the client itself (never by libcurl), up to `max_redirects`, and
// every target passes the same https and scope checks before it is contacted. As browsers do,
// credentials stay with their origin: once a redirect leaves the origin (scheme, host, port),
// "Authorization", "Cookie" and "Proxy-Authorization" are no longer sent; a request body is
// sent again only by a 307/308 to the same origin (one to another origin is not followed);
// and a redirect from https to plain http is never followed.
//
// During the exchange: the request body is streamed from a `BodySource`; the answer's head is
// handed to `on_head`, which may stop the exchange before the body is read; the body is
// streamed to `on_body` (or kept in memory), within `max_body_bytes`, and held back while the
// request's `BodyGate` is shut; a `CancelToken` or the progress callback ends the exchange at
// once; the stall watch ends an exchange on which no byte moved for `stall.limit` (one held
// back by its gate too); `head_timeout` bounds the wait for the final head across every
// redirect. Every exchange has a stall watch: a client whose options name none gets
// `default_stall()` (tests shorten or lengthen it through the test hooks).
//
// TLS sessions and DNS answers are shared by every client of the process through one
// connection cache (or a cache of the caller's own). Connections are not: libcurl does not
// support sharing them between threads that run at once, so each exchange has its own and
// closes it when it ends (a later one to the same server resumes the TLS session).
//
// Threads: a client is immutable after construction and may be used from any number of
// threads at once; each `send` runs on the calling thread and blocks until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"

namespace zentrova::net {

enum class HttpErrorKind {
  invalid_url,         // the URL does not parse
  invalid_header,      // a header name or value is not valid for HTTP
  scheme_refused,      // not https where https is required (the URL or a redirect), or https to http
  redirect_refused,    // a redirect that would send the request body to another origin
  out_of_scope,        // the scope check refused the URL or a redirect
  too_many_redirects,  //
  cancelled,           // the token was set or the progress callback asked to stop
  stalled,             // no byte moved for the stall limit
  timed_out,           // the whole exchange took longer than the time-out
  too_large,           // the body is larger than max_body_bytes
  body_source,         // the request body could not be read
  body_sink,           // on_body refused a piece of the answer's body
  transport,           // connection, TLS or protocol failure
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string text;  // a description for logs
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// True for a name made of HTTP token characters (at least one).
bool valid_header_name(std::string_view name);
// True for a value without control characters other than tab, and without DEL.
bool valid_header_value(std::string_view value);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 without brackets
  std::uint16_t port = 0;
  std::string path;    // with the query
  std::string text;    // the whole URL, normalised
};

// Parses an absolute URL (any scheme).
std::optional<Url> parse_url(std::string_view text);

// A request body, streamed in pieces. `read` fills at most `max` bytes and answers how many it
// wrote (0 only at the end) or an error text; `rewind` goes back to the first byte so that a
// redirect that keeps the method can send the body again (empty: it cannot).
struct BodySource {
  std::uint64_t size = 0;
  std::function<Result<std::size_t>(char* buffer, std::size_t max)> read;
  std::function<bool()> rewind;

  // A body held in memory.
  static BodySource bytes(std::string data);
};

struct ResponseHead {
  long status = 0;
  std::string reason;  // as the server sent it
  HeaderList headers;  // in arrival order, names as sent
  std::optional<std::uint64_t> content_length;
  std::string url;     // the URL that answered (after redirects)

  // The first header of that name (ASCII case ignored).
  const std::string* header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;        // only when the request had no on_body
  bool body_read = false;  // false when on_head stopped the exchange
};

enum class BodyDecision { read, stop };

// Back pressure on an answer's body, for a reader slower than the connection: while the gate is
// shut the exchange takes no more of the body (libcurl pauses the transfer; the connection
// waits, and so does the exchange's thread, in its poll); it goes on as soon as the gate opens.
// Nothing moves meanwhile, so the stall watch ends an exchange whose gate stays shut for its
// limit, as it ends any other exchange on which nothing moves. A new gate is open.
//
// Threads: any; copies share one gate.
class BodyGate {
 public:
  BodyGate();
  void shut() const;
  void open() const;  // wakes the exchange when it was shut
  bool is_open() const;

 private:
  friend class HttpClient;
  // What wakes the exchange that uses the gate (empty: none does); the exchange sets it while
  // it runs and clears it before it ends.
  void set_waker(std::function<void()> wake) const;
  struct State;
  std::shared_ptr<State> s_;
};

struct Progress {
  std::uint64_t sent = 0;      // request body bytes handed to the connection
  std::uint64_t received = 0;  // answer body bytes received
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<BodySource> body;
  // The final answer's head (redirects are not shown); `stop` ends the exchange without
  // reading the body, and the answer comes back with body_read false.
  std::function<BodyDecision(const ResponseHead&)> on_head;
  // The answer's body in pieces; a failure ends the exchange (body_sink). Without it the body
  // is kept in Response::body.
  std::function<Status(const char* data, std::size_t size)> on_body;
  // While shut, no further piece is taken (see BodyGate).
  std::optional<BodyGate> gate;
  // Called whenever bytes moved; false ends the exchange as cancelled.
  std::function<bool(const Progress&)> on_progress;
  // Ends the exchange as cancelled as soon as it is set.
  std::optional<CancelToken> cancel;
};

struct HttpOutcome {
  std::optional<HttpError> error;  // set when the exchange failed
  Response response;               // valid when it did not
  explicit operator bool() const { return !error; }
};

// TLS sessions and DNS answers shared between requests and clients, each kind under a lock of
// its own. Connections are not shared (libcurl supports no sharing of them between threads that
// run at once).
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // The process's cache, used by every client that is given no other.
  static std::shared_ptr<ConnectionCache> process();

  void* handle() const;  // the libcurl share handle

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  bool https_only = true;
  // 0: a redirect is answered as it is (the 3xx comes back as the response).
  int max_redirects = 10;
  // Checked on the request's URL and on every redirect target; false refuses it.
  std::function<bool(const Url&)> scope;
  // The whole exchange, redirects and body included; zero: none.
  std::chrono::milliseconds timeout{0};
  // The wait for the final answer's head, every redirect included, so that a chain of redirects
  // cannot hold the exchange however long each hop takes; time spent sending a request body
  // does not count (the stall watch guards that). Zero: none. Exceeded: timed_out.
  std::chrono::milliseconds head_timeout{0};
  // Making each connection (name lookup, TCP and TLS); zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // The stall watch: an exchange on which no byte moved either way for `limit` ends.
  struct Stall {
    std::chrono::milliseconds limit{0};  // zero: `default_stall()` (or the test hooks' stall)
    std::chrono::milliseconds check_every{3000};
  } stall;
  std::optional<std::uint64_t> max_body_bytes;
  std::string user_agent = "zentrova";
  std::shared_ptr<ConnectionCache> cache;  // null: the process's cache
};

// The stall watch of a client whose options name none: 30 s without a byte moved either way,
// checked every 3 s.
ClientOptions::Stall default_stall();

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  HttpOutcome send(Request request) const;

  // As given, with the stall watch in force filled in.
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<ConnectionCache> cache_;
  // From the test hooks at construction (test_hooks.h).
  std::string ca_file_;
  std::vector<std::string> connect_to_;
};

}  // namespace zentrova::net
