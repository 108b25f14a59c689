// The page's HTTP fetch, through the one HTTP client. A request is checked against the fetch
// scope on its parsed URL before anything is sent, and every redirect target again before it is
// contacted (plain http only to localhost and 127.0.0.1, https to any host):
//
//   fetch {method, url, headers, body, maxRedirections, connectTimeout} -> rid
//   fetch_send {rid}         -> {status, statusText, url, headers: [[name, value]...], rid}
//   fetch_read_body {rid}    -> the next piece of the body (raw bytes); empty at its end
//   fetch_cancel {rid}       -> cancels the request; a waiting fetch_send fails "Request cancelled"
//   fetch_cancel_body {rid}  -> stops reading the body and lets the request go
//
// The body is streamed: the exchange runs on the blocking pool and waits while `kMaxBuffered`
// bytes are unread, so a page that reads slowly holds back the connection, not memory.
//
// Threads: the commands run on the main thread; the exchange and the waits on the blocking pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "net/http_client.h"
#include "shell/facilities/resources.h"

namespace zentrova::shell {

class FetchRequest : public Resource {
 public:
  static constexpr std::size_t kMaxBuffered = 4u * 1024u * 1024u;

  const char* kind() const override { return "request"; }
  void close() override { cancel(); }
  void cancel();

  CancelToken token;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<net::ResponseHead> head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool finished = false;            // the exchange has ended
  std::optional<std::string> failure;
  std::string refused_url;          // a redirect target outside the scope
};

}  // namespace zentrova::shell
