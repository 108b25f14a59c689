#include "shell/oauth.h"

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/fs.h"
#include "core/log.h"
#include "shell/command_call.h"
#include "platform/connection_loop.h"
#include "platform/http_head.h"
#include "platform/sockets.h"

namespace zentrova::shell {

namespace {

// Invalid UTF-8 sequences become U+FFFD (the query stays as received otherwise).
std::string utf8_lossy(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
      bad();
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(in[i + k]) >> 6) != 2) ok = false;
    }
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      if (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (!ok) {
      bad();
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Requests are read up to the blank line or this many bytes, whichever comes first.
constexpr std::size_t kHeadBytes = 8192;

// One connection: its bytes until the head is complete, too long or ended by the peer.
class OAuthSession final : public platform::ConnectionSession {
 public:
  OAuthSession(const host::App& app, const Page& page, std::uint16_t port) : app_(app), page_(page), port_(port) {}

  platform::Step on_bytes(std::string_view bytes) override {
    if (head_.feed(bytes) == platform::HeadBuffer::State::need_more) return platform::Step::more();
    return answer();
  }
  platform::Step on_end() override { return answer(); }

  platform::AfterReply after_reply() override {
    if (!query_) return platform::AfterReply::keep_serving;
    app_.emit("oauth://redirect", Json{{"port", port_}, {"query", *query_}});
    if (auto w = app_.window("main")) {
      (void)w->unminimize();
      (void)w->set_focus();
    }
    return platform::AfterReply::stop;
  }

 private:
  platform::Step answer() {
    OAuthAnswer a = answer_oauth_request(head_.bytes(), page_);
    query_ = std::move(a.query);
    return platform::Step::answer(std::move(a.reply));
  }

  const host::App& app_;
  const Page& page_;
  std::uint16_t port_;
  platform::HeadBuffer head_{kHeadBytes - 1};
  std::optional<std::string> query_;
};

struct Listening {
  host::App app;
  Page page;
  std::uint16_t port;
};

}  // namespace

Result<Page> Page::from_json(const Json& j) {
  Page p;
  if (j.is_array()) {
    if (j.size() != 3) return error("invalid length " + std::to_string(j.size()) + ", expected struct Page with 3 elements");
    std::string* fields[] = {&p.title, &p.success, &p.failure};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!j[i].is_string()) return error(invalid_type(j[i], "a string"));
      *fields[i] = j[i].get<std::string>();
    }
    return p;
  }
  if (!j.is_object()) return error(invalid_type(j, "struct Page"));
  const char* names[] = {"title", "success", "failure"};
  std::string* fields[] = {&p.title, &p.success, &p.failure};
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = j.find(names[i]);
    if (it == j.end()) return error(std::string("missing field `") + names[i] + "`");
    if (!it->is_string()) return error(invalid_type(*it, "a string"));
    *fields[i] = it->get<std::string>();
  }
  return p;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string oauth_page_html(const Page& page, bool failed) {
  const std::string title = html_escape(page.title);
  const std::string message = html_escape(failed ? page.failure : page.success);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font-family:system-ui,sans-serif;background:#0b0b0c;color:#f4f4f5;display:grid;"
         "place-items:center;height:100vh;margin:0}main{max-width:28rem;text-align:center;padding:1rem}</style>"
         "</head><body><main><h1>" +
         title + "</h1><p>" + message + "</p></main></body></html>";
}

bool query_has_error(std::string_view query) {
  std::size_t start = 0;
  while (true) {
    auto amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (part.substr(0, 6) == "error=") return true;
    if (amp == std::string_view::npos) return false;
    start = amp + 1;
  }
}

OAuthAnswer answer_oauth_request(std::string_view received, const Page& page) {
  std::string text = utf8_lossy(received);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  OAuthAnswer out;
  if (line.rfind("GET ", 0) == 0) {
    std::string target = line.substr(4);
    target = target.substr(0, target.find(' '));
    constexpr std::string_view callback = "/callback?";
    if (target.rfind(callback, 0) == 0) out.query = target.substr(callback.size());
  }
  if (!out.query) {
    out.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return out;
  }
  const std::string body = oauth_page_html(page, query_has_error(*out.query));
  out.reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
              std::to_string(body.size()) +
              "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
  return out;
}

Result<std::uint16_t> oauth_listen(const host::App& app, Page page, OAuthTimings timings) {
  auto socket = platform::listen_loopback(platform::ListenOptions{});
  if (!socket) return std::move(socket).take_error();
  const std::uint16_t port = socket->port;
  auto listening = std::make_shared<Listening>(Listening{app, std::move(page), port});
  platform::LoopLimits limits;
  limits.max_connections = 16;
  limits.read_timeout = std::chrono::milliseconds(timings.read_timeout_ms);
  limits.deadline = std::chrono::milliseconds(timings.connection_deadline_ms);
  auto loop_result = platform::ConnectionLoop::create(std::move(socket->fd), limits, [listening] {
    return std::make_unique<OAuthSession>(listening->app, listening->page, listening->port);
  });
  if (!loop_result) return std::move(loop_result).take_error();
  std::shared_ptr<platform::ConnectionLoop> loop = std::move(*loop_result);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.deadline_ms);
  app.tasks().spawn_blocking([loop, until, token = app.tasks().stop_token()] {
    // The runtime's shutdown ends the wait too.
    std::stop_callback on_shutdown(token, [&loop] { loop->stop(); });
    (void)loop->run(until);
  });
  return port;
}

}  // namespace zentrova::shell
