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
// turn without a thread (and past `kMaxWaitingFetches` waiting, a fetch is refused). An exchange on
// which nothing moves for the client's stall limit ends. A fetch_send or fetch_read_body that
// cannot be answered yet is kept with the request and answered when the head, a piece, the end or
// a cancel comes: no thread waits for it. The body is streamed: the exchange waits while
// `kMaxBuffered` bytes are unread, so a page that reads slowly holds back the connection, not
// memory.
//
// Threads: the commands run on the main thread; the exchanges on the blocking pool, and they
// answer the waiting calls from there.
#pragma once

#include <condition_variable>
#include <cstddef>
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

namespace zentrova::shell {

struct Facilities;

inline constexpr std::size_t kMaxFetches = 8;
inline constexpr std::size_t kMaxWaitingFetches = 1024;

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
  std::mutex mu;
  std::condition_variable cv;  // the exchange waits here while the page has not read enough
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

}  // namespace zentrova::shell
