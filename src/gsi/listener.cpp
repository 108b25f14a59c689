#include "gsi/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "gsi/text.h"

namespace zentrova::gsi {

namespace {

using Clock = std::chrono::steady_clock;

bool set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// One read of at most a chunk, waiting at most the I/O time-out and never past the deadline.
// Answers the bytes read; 0 for end of stream, a time-out or an error.
std::size_t read_some(int fd, char* buf, ListenerTiming timing, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    auto wait = std::min(left, timing.io_timeout);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    ssize_t n = ::recv(fd, buf, kGsiChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

// Closes the connection; bytes the peer sent that we did not read are drained first (without
// waiting), so that the close does not reset the connection before the peer reads the reply.
void close_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[kGsiChunk];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  ::close(fd);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The decimal value of a Content-Length: an optional '+', then one digit or more, no overflow.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// The first Content-Length line of the header block decides.
std::optional<std::uint64_t> content_length(std::string_view block) {
  std::size_t pos = block.find('\n');
  if (pos == std::string_view::npos) return std::nullopt;  // only the request line
  pos += 1;
  while (pos <= block.size()) {
    std::size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trim_unicode(line.substr(0, colon));
      if (ascii_iequal(name, "content-length")) return parse_length(trim_unicode(line.substr(colon + 1)));
    }
    if (end == block.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// Nesting depth of a JSON text, brackets inside strings not counted.
bool depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string gsi_reply(std::string_view status) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out.append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return out;
}

void answer_gsi_request(int fd, std::string_view status) {
  std::string reply = gsi_reply(status);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_gsi_request(int fd, ListenerTiming timing) {
  const auto deadline = Clock::now() + timing.request_deadline;
  auto finish = [fd](std::optional<std::string_view> status) {
    if (status) answer_gsi_request(fd, *status);
    close_connection(fd);
  };
  if (!set_timeout(fd, SO_RCVTIMEO, timing.io_timeout) || !set_timeout(fd, SO_SNDTIMEO, timing.io_timeout)) {
    finish(std::nullopt);
    return std::nullopt;
  }

  std::string buf;
  char chunk[kGsiChunk];
  std::size_t header_end = std::string::npos;
  for (;;) {
    std::size_t n = read_some(fd, chunk, timing, deadline);
    if (n == 0) {
      finish(std::nullopt);
      return std::nullopt;
    }
    buf.append(chunk, n);
    if (buf.size() < 4) continue;
    header_end = buf.find("\r\n\r\n");
    if (header_end != std::string::npos) break;
    if (buf.size() > kGsiHeaderLimit) {
      finish(kStatusHeaderTooLarge);
      return std::nullopt;
    }
  }

  std::string block = utf8_lossy(std::string_view(buf).substr(0, header_end));
  if (block.empty() || block.compare(0, 5, "POST ") != 0) {
    finish(kStatusMethod);
    return std::nullopt;
  }
  auto length = content_length(block);
  if (!length) {
    finish(kStatusLength);
    return std::nullopt;
  }
  if (*length > kGsiBodyLimit) {
    finish(kStatusTooLarge);
    return std::nullopt;
  }

  std::string body = buf.substr(header_end + 4);
  while (body.size() < *length) {
    std::size_t n = read_some(fd, chunk, timing, deadline);
    if (n == 0) {
      finish(std::nullopt);
      return std::nullopt;
    }
    body.append(chunk, n);
  }
  body.resize(*length);
  finish(kStatusOk);
  return body;
}

std::optional<Json> parse_gsi_body(std::string_view body) {
  if (!depth_within(body, kGsiMaxDepth)) return std::nullopt;
  return parse_json(body);
}

struct GsiListener::Shared {
  int fd = -1;
  GsiHandler handler;
  host::App app;
  ListenerTiming timing;
  std::atomic<bool> stopping{false};
  Shared(GsiHandler h, host::App a, ListenerTiming t) : handler(std::move(h)), app(std::move(a)), timing(t) {}
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

GsiListener::GsiListener(std::shared_ptr<Shared> shared, std::uint16_t port)
    : shared_(std::move(shared)), port_(port) {}

Result<std::unique_ptr<GsiListener>> GsiListener::start(std::uint16_t port, GsiHandler handler, host::App app,
                                                        ListenerTiming timing) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error(errno_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return error(errno_text(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto shared = std::make_shared<Shared>(std::move(handler), std::move(app), timing);
  shared->fd = fd;
  std::unique_ptr<GsiListener> listener(new GsiListener(shared, ntohs(addr.sin_port)));
  try {
    listener->thread_ = std::thread(&GsiListener::serve, shared);
  } catch (const std::system_error& e) {
    return error(e.what());
  }
  return listener;
}

GsiListener::~GsiListener() {
  if (!thread_.joinable()) return;
  shared_->stopping = true;
  ::shutdown(shared_->fd, SHUT_RDWR);
  thread_.join();
}

void GsiListener::detach() {
  if (thread_.joinable()) thread_.detach();
}

void GsiListener::serve(std::shared_ptr<Shared> shared) {
  for (;;) {
    int conn = ::accept4(shared->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (shared->stopping) {
      if (conn >= 0) ::close(conn);
      return;
    }
    if (conn < 0) {
      // Out of descriptors or memory: pause a little instead of spinning on the same error.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    auto body = read_gsi_request(conn, shared->timing);
    if (!body) continue;
    auto doc = parse_gsi_body(*body);
    if (!doc) continue;
    try {
      shared->handler(shared->app, *doc);
    } catch (const std::exception& e) {
      log_line("gsi", std::string("the state handler failed: ") + e.what());
    }
  }
}

bool start_gsi_listener(std::uint16_t port, GsiHandler handler, host::App app) {
  auto timing = links_of(app)->listener_timing();
  auto listener = GsiListener::start(port, std::move(handler), std::move(app), timing);
  if (!listener) {
    log_line("gsi", "port " + std::to_string(port) + " is busy: " + listener.error());
    return false;
  }
  (*listener)->detach();
  // The listener lives for the life of the process; its object is intentionally kept.
  static std::mutex mu;
  static std::vector<std::unique_ptr<GsiListener>> running;
  std::lock_guard lock(mu);
  running.push_back(std::move(*listener));
  return true;
}

}  // namespace zentrova::gsi
