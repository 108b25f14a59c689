// The page's HTTP fetch, through the one HTTP client. A request is checked against the fetch
// scope on its parsed URL before anything is sent, and every redirect target again before it is
// contacted (plain http only to localhost and 127.0.0.1, https to any host); credentials stay
// with their origin across redirects (net/http_client.h):
//
//   fetch {method, url, headers, body, maxRedirections, connectTimeout} -> rid
//   fetch_send {rid}         -> {status, statusText, url, headers: [[name, value]...], rid}
//   fetch_read_body {rid}    -> the next piece of the body (raw bytes); empty at its end
//   fetch_cancel {rid}       -> cancels the request; a waiting fetch_send fails "Request cancelled"
//   fetch_cancel_body {rid}  -> stops reading the body and lets the request go
//
// At most `kMaxFetches` exchanges run at once, each on the blocking pool; later ones wait their
// turn without a thread (and past `kMaxWaitingFetches` waiting, a fetch is refused). Nothing a
// server or the page does holds an exchange for good:
// - "maxRedirections" is taken up to `kMaxRedirections`, where browsers stop (a larger number
//   counts as that; 0 follows none and answers the redirect itself), and the final head must
//   come within `kHeadLimit` however many redirects lead to it;
// - an exchange on which nothing moves for the client's stall limit ends, one whose body the
//   page does not read too;
// - every fetch of a page ends when the page goes (a reload, a navigation).
// A fetch_send or fetch_read_body that cannot be answered yet is kept with the request and
// answered when the head, a piece, the end or a cancel comes: no thread waits for it. The body is
// streamed: while `kMaxBuffered` bytes are unread the exchange takes no more (its body gate is
// shut), so a page that reads slowly holds back the connection, not memory.
//
// Threads: the commands run on the main thread; the exchanges on the blocking pool, and they
// answer the waiting calls from there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "host/bridge.h"
#include "net/http_client.h"
#include "net/transfer_queue.h"
#include "shell/facilities/resources.h"

namespace zentrova::host {
struct WebViewOptions;
}  // namespace zentrova::host

namespace zentrova::shell {

struct Facilities;
struct PlatformContext;

inline constexpr std::size_t kMaxFetches = 8;
inline constexpr std::size_t kMaxWaitingFetches = 1024;
inline constexpr std::uint32_t kMaxRedirections = 20;
inline constexpr std::chrono::seconds kHeadLimit{60};

// The queue of the page's fetches, one per facilities.
inline net::TransferQueue make_fetch_queue() { return net::TransferQueue(kMaxFetches, kMaxWaitingFetches); }

class FetchRequest : public Resource {
 public:
  static constexpr std::size_t kMaxBuffered = 4u * 1024u * 1024u;

  const char* kind() const override { return "request"; }
  void close() override { cancel(); }
  void cancel();

  // A fetch_send waiting for the head.
  struct HeadCall {
    host::Responder responder;
    ResourceId rid = 0;
  };
  // A fetch_read_body waiting for a piece; the request is let go when it is answered the end.
  struct BodyCall {
    host::Responder responder;
    ResourceId rid = 0;
    std::weak_ptr<Facilities> facilities;
  };

  // Answers every waiting call that can be answered now (outside the lock).
  void settle();

  CancelToken token;
  net::BodyGate gate;  // shut while kMaxBuffered bytes are unread
  std::mutex mu;
  bool cancelled = false;
  std::optional<net::ResponseHead> head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool finished = false;            // the exchange has ended
  std::optional<std::string> failure;
  std::string refused_url;          // a redirect target outside the scope
  std::vector<HeadCall> head_calls;
  std::deque<BodyCall> body_calls;
};

// Ends every fetch of the page, running or waiting its turn (a waiting call fails "Request
// cancelled"), and lets the requests go.
void end_page_fetches(Facilities& facilities);

// Wires the fetches to the page of the window that `options` will make: each new document (a
// reload, a navigation) ends the old page's fetches, as it drops its listeners. Main thread,
// before the window is made.
void connect_page_fetches(const PlatformContext& ctx, host::WebViewOptions& options);

}  // namespace zentrova::shell
