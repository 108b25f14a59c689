/*
 * Runs the page's HTTP fetches. `fetch` checks the URL, method and headers, queues the exchange on
 * the blocking pool through the transfer queue, and answers a resource id. A `FetchRequest` is
 * shared between the exchange thread and the page's later calls; its state sits under `mu`.
 * `fetch_send` and `fetch_read_body` queue responders, and `settle` answers every queued call that
 * the current state allows. The body is throttled by a gate that shuts when `kMaxBuffered` bytes
 * wait unread and opens when reads bring it below that. A new document closes every fetch.
 */
#include "shell/facilities/fetch.h"

#include <algorithm>
#include <utility>

#include "host/webkit_window.h"
#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "shell/permissions.h"

namespace zentrova::shell {

namespace {

constexpr const char* kCancelled = "Request cancelled";
// 1024 × 1024 = 1,048,576 bytes.
constexpr std::size_t kMaxPiece = 1024u * 1024u;

std::string scope_refusal(const std::string& url) { return "url not allowed on the configured scope: " + url; }

Json head_json(const net::ResponseHead& head, ResourceId rid) {
  Json headers = Json::array();
  for (const auto& h : head.headers) headers.push_back(Json::array({h.name, h.value}));
  // An empty reason falls back to the standard phrase for the status code.
  std::string status_text = head.reason.empty() ? std::string(net::reason_phrase(head.status)) : head.reason;
  // Headers go as [name, value] pairs, which keeps repeated names and their order.
  return Json{{"status", head.status}, {"statusText", status_text}, {"url", head.url}, {"headers", headers},
              {"rid", rid}};
}

// The next piece for the page: small pieces travel together, up to a megabyte.
std::string take_piece(FetchRequest& req) {
  // Needs at least one chunk, and callers check this. A single chunk larger than `kMaxPiece` is
  // still sent whole.
  std::string piece = std::move(req.chunks.front());
  req.chunks.pop_front();
  // With chunks of 600 KiB, 300 KiB and 200 KiB, the first two join (900 KiB). Adding 200 KiB
  // would make 1100 KiB, over 1024, so that chunk waits for the next read.
  while (!req.chunks.empty() && piece.size() + req.chunks.front().size() <= kMaxPiece) {
    piece += req.chunks.front();
    req.chunks.pop_front();
  }
  // Lowering `buffered` is what lets `settle` reopen the gate.
  req.buffered -= piece.size();
  return piece;
}

}  // namespace

void FetchRequest::cancel() {
  {
    std::lock_guard lock(mu);
    // The flag is set under the lock before the token fires, so `on_body` sees it and refuses
    // further data.
    cancelled = true;
  }
  token.cancel();
  settle();
}

void FetchRequest::settle() {
  // Answers are gathered under the lock and sent after it is released, so no responder runs while
  // `mu` is held.
  std::vector<std::pair<host::Responder, host::Answer>> answers;
  std::vector<std::pair<std::weak_ptr<Facilities>, ResourceId>> let_go;
  {
    std::lock_guard lock(mu);
    // Head calls wait until the request is cancelled, has a head, or has finished. Cancellation
    // takes precedence over a head already received.
    if (!head_calls.empty() && (cancelled || head || finished)) {
      for (auto& call : head_calls) {
        host::Answer a = cancelled ? host::Answer::fail_text(kCancelled)
                         : head    ? host::Answer::ok(head_json(*head, call.rid))
                                   : host::Answer::fail_text(failure.value_or("no answer"));
        answers.emplace_back(std::move(call.responder), std::move(a));
      }
      head_calls.clear();
    }
    // Body calls are answered in order, one piece each; the first call that cannot be answered
    // stops the loop.
    while (!body_calls.empty()) {
      BodyCall& call = body_calls.front();
      if (cancelled) {
        answers.emplace_back(std::move(call.responder), host::Answer::fail_text(kCancelled));
      } else if (!chunks.empty()) {
        std::string piece = take_piece(*this);
        answers.emplace_back(std::move(call.responder), host::Answer::bytes(host::Bytes(piece.begin(), piece.end())));
      } else if (finished) {
        // The body is over: the request is done with.
        let_go.emplace_back(call.facilities, call.rid);
        answers.emplace_back(std::move(call.responder),
                             failure ? host::Answer::fail_text(*failure) : host::Answer::bytes({}));
      } else {
        break;  // it waits for the next piece
      }
      body_calls.pop_front();
    }
    // Under the lock, so that it cannot cross the exchange shutting it for a piece just taken.
    if (buffered < kMaxBuffered) gate.open();
  }
  for (auto& [facilities, rid] : let_go) {
    if (auto f = facilities.lock()) f->resources.forget(rid);
  }
  for (auto& [responder, answer] : answers) responder.respond(std::move(answer));
}

namespace {

net::HeaderList headers_arg(PlatformCall& call) {
  net::HeaderList out;
  const Json& body = call.body();
  auto it = body.find("headers");
  // A missing or null "headers" sends no headers.
  if (it == body.end() || it->is_null()) return out;
  auto bad = [&] {
    fail_parameter("invalid args `headers` for command `" + call.request().command +
         "`: expected a list of [name, value] pairs or a map of names to values");
  };
  if (it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) bad();
      out.push_back({name, value.get<std::string>()});
    }
  } else if (it->is_array()) {
    for (const auto& pair : *it) {
      // Each list entry must be exactly two strings; anything else fails the whole call.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) bad();
      out.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
  } else {
    bad();
  }
  return out;
}

std::optional<std::string> body_arg(PlatformCall& call) {
  const Json& body = call.body();
  auto it = body.find("body");
  if (it == body.end() || it->is_null()) return std::nullopt;
  // A string body is sent as is; any other form is taken as a byte array.
  if (it->is_string()) return it->get<std::string>();
  auto bytes = call.arg<std::vector<std::uint8_t>>("body");
  return std::string(bytes.begin(), bytes.end());
}

Result<std::shared_ptr<FetchRequest>> request_of(PlatformCall& call) {
  return call.facilities().resources.get<FetchRequest>(call.arg<ResourceId>("rid"), "request");
}

// The exchange, on the blocking pool.
void run_exchange(std::shared_ptr<FetchRequest> req, net::ClientOptions options, net::Request request) {
  options.https_only = false;  // the scope decides: http only to the loopback names
  // The scope is checked again for each URL the client visits, including redirect targets. A
  // refused URL is recorded so that the failure message names it.
  options.scope = [req](const net::Url& u) {
    const bool ok = fetch_scope_allows(u.scheme, u.host, u.port) && check_fetch_url(u.text).ok();
    if (!ok) {
      std::lock_guard lock(req->mu);
      req->refused_url = u.text;
    }
    return ok;
  };
  request.cancel = req->token;
  request.on_head = [req](const net::ResponseHead& head) {
    {
      std::lock_guard lock(req->mu);
      req->head = head;
    }
    req->settle();
    // The body is always read.
    return net::BodyDecision::read;
  };
  request.gate = req->gate;
  request.on_body = [req](const char* data, std::size_t n) -> Status {
    {
      std::lock_guard lock(req->mu);
      // Once cancelled, returning an error stops the transfer.
      if (req->cancelled) return error(kCancelled);
      req->chunks.emplace_back(data, n);
      req->buffered += n;
      // The page has enough to read: the exchange takes no more until it reads (the transfer
      // is paused, under the stall watch).
      if (req->buffered >= FetchRequest::kMaxBuffered) req->gate.shut();
    }
    req->settle();
    return {};
  };
  const net::HttpClient client(std::move(options));
  auto out = client.send(std::move(request));
  {
    std::lock_guard lock(req->mu);
    // `finished` is set on success as well; `failure` then stays empty, and readers get the end of
    // the body.
    req->finished = true;
    if (!out) {
      // The request's own cancel flag counts as cancellation even when the client reports another
      // kind of error.
      if (req->cancelled || out.error->kind == net::HttpErrorKind::cancelled) {
        req->failure = kCancelled;
      } else if (out.error->kind == net::HttpErrorKind::out_of_scope) {
        req->failure = scope_refusal(req->refused_url);
      } else {
        req->failure = out.error->text;
      }
    }
  }
  req->settle();
}

}  // namespace

namespace http_cmd {

host::Answer fetch(PlatformCall& call) {
  const auto url = call.arg<std::string>("url");
  const auto method = call.opt<std::string>("method").value_or("GET");
  // The method must pass the header-name rule, so a method containing spaces or separators is
  // refused.
  if (!net::valid_header_name(method)) fail_parameter("invalid HTTP method " + method);
  // The scope is checked on the URL as parsed: by GLib here, and by the client's own parser at
  // the request and at every redirect.
  auto parsed = net::parse_url(url);
  // The URL must pass `check_fetch_url`, parse, and fall within the fetch scope; failing any of
  // these answers the scope refusal rather than throwing.
  if (!check_fetch_url(url) || !parsed || !fetch_scope_allows(parsed->scheme, parsed->host, parsed->port)) {
    return host::Answer::fail_text(scope_refusal(url));
  }
  net::Request request;
  request.method = method;
  request.url = url;
  request.headers = headers_arg(call);
  for (const auto& h : request.headers) {
    if (!net::valid_header_name(h.name)) fail_parameter("invalid header name " + h.name);
    if (!net::valid_header_value(h.value)) fail_parameter("invalid value for header " + h.name);
  }
  if (auto body = body_arg(call)) request.body = net::BodySource::bytes(std::move(*body));
  net::ClientOptions options;
  options.max_redirects =
      static_cast<int>(std::min(call.opt<std::uint32_t>("maxRedirections").value_or(10), kMaxRedirections));
  options.head_timeout = kHeadLimit;
  // "connectTimeout" is in milliseconds; when it is absent the client's default applies.
  if (auto ms = call.opt<std::uint64_t>("connectTimeout")) options.connect_timeout = std::chrono::milliseconds(*ms);

  auto req = std::make_shared<FetchRequest>();
  const host::App app = call.app();
  // The first function starts a job on the blocking pool, and the second is the job. `submit`
  // answers false when the queue takes no more.
  const bool queued = call.facilities().fetches.submit(
      [app](net::TransferQueue::Job job) { app.tasks().spawn_blocking(std::move(job)); },
      [req, options = std::move(options), request = std::move(request)]() mutable {
        run_exchange(req, std::move(options), std::move(request));
      });
  if (!queued) return host::Answer::fail_text("too many requests at once");
  // The id is the handle the page passes as "rid" to every later fetch call.
  return host::Answer::ok(call.facilities().resources.add(req));
}

host::Answer fetch_send(PlatformCall& call) {
  auto req = request_of(call);
  if (!req) return host::Answer::fail_text(req.error());
  const ResourceId rid = call.arg<ResourceId>("rid");
  {
    std::lock_guard lock((*req)->mu);
    (*req)->head_calls.push_back(FetchRequest::HeadCall{call.later(), rid});
  }
  (*req)->settle();
  // `later()` took the responder, so this empty answer is not sent; `settle` answers the call.
  return {};
}

host::Answer fetch_read_body(PlatformCall& call) {
  auto req = request_of(call);
  if (!req) return host::Answer::fail_text(req.error());
  const ResourceId rid = call.arg<ResourceId>("rid");
  {
    std::lock_guard lock((*req)->mu);
    (*req)->body_calls.push_back(FetchRequest::BodyCall{call.later(), rid, call.ctx().facilities});
  }
  (*req)->settle();
  // Same as `fetch_send`: the call is answered from `settle`, possibly on the exchange thread.
  return {};
}

host::Answer fetch_cancel(PlatformCall& call) {
  auto req = request_of(call);
  if (!req) return host::Answer::fail_text(req.error());
  // Looking the request up first means an unknown rid fails with its error instead of closing
  // nothing silently.
  call.facilities().resources.close(call.arg<ResourceId>("rid"));
  return host::Answer::ok(nullptr);
}

host::Answer fetch_cancel_body(PlatformCall& call) { return fetch_cancel(call); }

}  // namespace http_cmd

void end_page_fetches(Facilities& facilities) {
  // Closes every `FetchRequest` still in the resource table.
  for (const auto& [rid, req] : facilities.resources.all<FetchRequest>()) facilities.resources.close(rid);
}

void connect_page_fetches(const PlatformContext& ctx, host::WebViewOptions& options) {
  std::weak_ptr<Facilities> weak = ctx.facilities;
  // The previous commit callback runs after these fetches are ended, so the order in which the two
  // wiring functions run sets the order of the callbacks.
  options.on_page_committed = [weak, chained = std::move(options.on_page_committed)](const std::string& url) {
    if (auto f = weak.lock()) end_page_fetches(*f);
    if (chained) chained(url);
  };
}

}  // namespace zentrova::shell
