/*
 * Runs a one-shot HTTP listener on a loopback port for the sign-in redirect. oauth_listen binds a
 * nonblocking socket to a port the kernel chooses, reads that port back, and hands the socket to a
 * detached thread running run_oauth_listener, which keeps trying accept until its deadline.
 * serve_oauth_request handles each accepted connection in turn: it reads the request head under a
 * receive time-out, answers with a 404 or with the page built by oauth_page_html, and returns the
 * query of a "/callback?" GET. The first such query is emitted to the page together with the port,
 * the main window is raised, and the listener closes.
 */
#include "shell/oauth.h"

#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "shell/command_call.h"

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
    // The length comes from the lead byte's high bits: below 0x80 gives one byte, 110xxxxx two,
    // 1110xxxx three and 11110xxx four. A continuation byte or anything higher gives 0 and is
    // replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
      // Each bad byte yields one replacement and consumes only that byte, so in 0xC0 0x80 the two
      // bytes are replaced separately and decoding resumes at the next byte.
      bad();
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(in[i + k]) >> 6) != 2) ok = false;
    }
    // Leads 0xC0 and 0xC1 can only encode values below 0x80, which is an overlong form.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // After 0xE0 the second byte must be at least 0xA0, or the form is overlong. After 0xED it
      // must stay below 0xA0, which keeps out the surrogate range.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // Four-byte forms are kept to U+10000..U+10FFFF: after 0xF0 the second byte must be at least
      // 0x90, after 0xF4 it must be below 0x90, and leads above 0xF4 are rejected.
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

void run_oauth_listener(int listener, host::App app, Page page, std::uint16_t port, OAuthTimings timings) {
  // The deadline is checked only between accept attempts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.deadline_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The listener is nonblocking, so with no connection pending accept fails with EAGAIN; the
      // loop sleeps idle_sleep_ms and tries again. Any other accept failure ends the wait and
      // closes the listener.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timings.idle_sleep_ms));
        continue;
      }
      break;
    }
    auto query = serve_oauth_request(c, page, timings);
    // Requests that are not callbacks, such as 404s and failed reads, leave the listener open for
    // the next connection.
    if (!query) continue;
    app.emit("oauth://redirect", Json{{"port", port}, {"query", *query}});
    if (auto w = app.window("main")) {
      (void)w->unminimize();
      (void)w->set_focus();
    }
    // Only the first callback is handled; leaving the loop closes the listener and frees the port.
    break;
  }
  ::close(listener);
}

}  // namespace

Result<Page> Page::from_json(const Json& j) {
  Page p;
  if (j.is_array()) {
    // Unlike the movie records, the array form must hold exactly three strings; a shorter array
    // takes no defaults.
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
    // All three keys are required, and any other keys are ignored.
    if (it == j.end()) return error(std::string("missing field `") + names[i] + "`");
    if (!it->is_string()) return error(invalid_type(*it, "a string"));
    *fields[i] = it->get<std::string>();
  }
  return p;
}

// Replaces &, <, > and " with entities and copies every other byte unchanged; for example, "a<b"
// becomes "a&lt;b".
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
  // The failed flag decides only which text is shown; the page has the same shape either way.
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
    // "code=1&error=denied" gives true, but "state=error=1" gives false because its only part
    // starts with "state=". An empty query is one empty part and gives false. Percent-encoded
    // forms such as "error%3D" are not recognised.
    if (part.substr(0, 6) == "error=") return true;
    if (amp == std::string_view::npos) return false;
    start = amp + 1;
  }
}

std::optional<std::string> serve_oauth_request(int fd, const Page& page, const OAuthTimings& timings) {
  // The socket is made blocking so that SO_RCVTIMEO bounds each recv; read_timeout_ms 1500 becomes
  // 1 s and 500000 µs. If any of these steps fails, the connection is closed with no reply.
  int flags = ::fcntl(fd, F_GETFL);
  timeval tv{};
  tv.tv_sec = timings.read_timeout_ms / 1000;
  tv.tv_usec = (timings.read_timeout_ms % 1000) * 1000;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string buf;
  char chunk[1024];
  // Reading stops at the blank line that ends the head, at end of stream, or once 8192 bytes or
  // more have arrived; the last chunk can take the buffer up to 1023 bytes past that limit.
  while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < 8192) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive time-out also ends up here, and the client is dropped without an answer.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // The returned query comes from this lossy copy, so it is valid UTF-8 when it is placed in the
  // emitted JSON.
  std::string text = utf8_lossy(buf);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::optional<std::string> query;
  // "GET /callback?code=abc&state=x HTTP/1.1" gives the target "/callback?code=abc&state=x" and
  // the query "code=abc&state=x". A "/callback" with no "?", or any method other than GET, gets a
  // 404.
  if (line.rfind("GET ", 0) == 0) {
    std::string target = line.substr(4);
    target = target.substr(0, target.find(' '));
    constexpr std::string_view callback = "/callback?";
    if (target.rfind(callback, 0) == 0) query = target.substr(callback.size());
  }
  if (!query) {
    (void)platform::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return std::nullopt;
  }
  const std::string body = oauth_page_html(page, query_has_error(*query));
  // no-store asks the browser not to keep the page, and no-referrer keeps the callback URL and its
  // query out of Referer headers. The query is returned whether or not the send succeeds.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  (void)platform::send_all(fd, head + body);
  ::close(fd);
  return query;
}

Result<std::uint16_t> oauth_listen(const host::App& app, Page page, OAuthTimings timings) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname then reads the chosen port back
  // into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return error(errno_text(err));
  }
  // The listener is made nonblocking so the accept loop can notice its deadline instead of waiting
  // inside accept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return error(errno_text(err));
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  try {
    // From here on, the detached thread owns the socket and closes it; app is copied into the
    // thread and page is moved into it.
    std::thread(run_oauth_listener, fd, app, std::move(page), port, timings).detach();
  } catch (const std::system_error&) {
    log_line("zentrova", "failed to spawn thread");
    // If the thread cannot be created, the process aborts instead of returning an error.
    std::abort();
  }
  return port;
}

}  // namespace zentrova::shell
