#include "shell/media_server.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "platform/http_head.h"
#include "platform/sockets.h"
#include "shell/byte_ranges.h"
#include "shell/web_protocols.h"

namespace zentrova::shell {

namespace {

constexpr int kMaxConnections = 32;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// Every answer names the page's origin, so the page can read refusals too.
const std::string kCors = "Access-Control-Allow-Origin: " + std::string(kPageOrigin) + "\r\nVary: Origin\r\n";

const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    default: return "Not Found";
  }
}

void send_status(int fd, int status, const char* reason, const std::string& extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra + kCors +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n";
  platform::send_all(fd, head);
}

std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

MediaServer::MediaServer(host::App app, platform::LoopbackSocket socket, platform::Waker waker, std::string token)
    : app_(std::move(app)),
      listen_fd_(std::move(socket.fd)),
      port_(socket.port),
      token_(std::move(token)),
      stop_(std::move(waker)),
      connections_(0, kMaxConnections) {}

Result<std::unique_ptr<MediaServer>> MediaServer::start(host::App app) {
  platform::ListenOptions options;
  options.backlog = kMaxConnections;
  auto socket = platform::listen_loopback(options);
  if (!socket) return std::move(socket).take_error();
  auto waker = platform::Waker::create();
  if (!waker) return std::move(waker).take_error();
  std::string token = random_token();
  if (token.size() != 48) return error("no random bytes for the media token");
  std::unique_ptr<MediaServer> s(new MediaServer(std::move(app), std::move(*socket), std::move(*waker), std::move(token)));
  try {
    s->thread_ = std::jthread([raw = s.get()] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    return error(e.what());
  }
  return s;
}

MediaServer::~MediaServer() {
  stop_.signal();
  if (thread_.joinable()) thread_.join();
  // Connection threads see the stop between two pieces of a file and end.
  connections_.shutdown();
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string MediaServer::base_url() const { return origin() + "/" + token_; }
std::string MediaServer::url_for(const std::string& absolute_path) const {
  return base_url() + percent_encode_path(absolute_path);
}

void MediaServer::accept_loop() {
  for (;;) {
    auto waited = platform::wait_readable(listen_fd_.get(), std::chrono::hours(24), &stop_);
    if (waited == platform::WaitResult::woken || waited == platform::WaitResult::failed) return;
    if (waited != platform::WaitResult::ready) continue;
    platform::UniqueFd c = platform::accept_connection(listen_fd_.get(), platform::Blocking::yes);
    if (!c) continue;
    if (active_ >= kMaxConnections) {
      send_status(c.get(), 503, "Service Unavailable");
      continue;
    }
    ++active_;
    connections_.post([this, raw = c.release()] {
      serve(platform::UniqueFd(raw));
      --active_;
    });
  }
}

void MediaServer::serve(platform::UniqueFd connection) {
  const int fd = connection.get();
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto read = platform::read_request_head(fd, platform::HeadLimits{kMaxHeadBytes, std::chrono::seconds(5),
                                                                   std::chrono::seconds(10)},
                                          &stop_);
  if (read.outcome == platform::HeadOutcome::too_large) {
    send_status(fd, 431, "Request Header Fields Too Large");
    return;
  }
  if (read.outcome != platform::HeadOutcome::complete) return;
  auto head = platform::parse_request_head(read.buffer.head());
  if (!head) {
    send_status(fd, 400, "Bad Request");
    return;
  }
  const std::string& method = head->method;
  // Any method: a request that names an origin must name the page's (a media element without
  // "crossorigin" names none, and is known by the token alone).
  if (const std::string* origin = head->field("Origin"); origin && *origin != kPageOrigin) {
    send_status(fd, 403, "Forbidden");
    return;
  }
  if (method != "GET" && method != "HEAD") {
    send_status(fd, 405, "Method Not Allowed");
    return;
  }
  std::string target = head->target.substr(0, head->target.find('?'));
  // "/<token>/<encoded absolute path>"
  if (target.size() < token_.size() + 2 || target[0] != '/' || target[token_.size() + 1] != '/' ||
      !same_secret(std::string_view(target).substr(1, token_.size()), token_)) {
    send_status(fd, 403, "Forbidden");
    return;
  }
  auto opened = open_scoped_file(app_, std::string_view(target).substr(token_.size() + 1), head->field("Range"), 0);
  if (auto* refused = std::get_if<ScopedRefusal>(&opened)) {
    send_status(fd, refused->status, reason_of(refused->status));
    return;
  }
  ScopedFile& file = std::get<ScopedFile>(opened);
  const ByteRange& range = file.range;
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    send_status(fd, 416, "Range Not Satisfiable", "Content-Range: " + content_range(range, file.size) + "\r\n");
    return;
  }
  std::uint64_t first = 0;
  std::uint64_t length = file.size;
  std::string out = "HTTP/1.1 ";
  if (range.kind == ByteRange::Kind::partial) {
    first = range.first;
    length = range.length();
    out += "206 Partial Content\r\nContent-Range: " + content_range(range, file.size) + "\r\n";
  } else {
    out += "200 OK\r\n";
  }
  out += kCors + "Content-Type: " + file.mime + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!platform::send_all(fd, out) || method == "HEAD") return;
  std::vector<char> chunk(64 * 1024);
  std::uint64_t sent = 0;
  while (sent < length && !stop_.signalled()) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
    ssize_t n = ::pread(file.fd.get(), chunk.data(), want, static_cast<off_t>(first + sent));
    if (n <= 0 || !platform::send_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) break;
    sent += static_cast<std::uint64_t>(n);
  }
}

}  // namespace zentrova::shell
