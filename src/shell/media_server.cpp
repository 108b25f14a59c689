#include "shell/media_server.h"

#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/fs.h"
#include "shell/byte_ranges.h"
#include "shell/web_protocols.h"

namespace zentrova::shell {

namespace fs = std::filesystem;

namespace {

// Connections beyond this count get a 503 at once, without a thread.
constexpr int kMaxConnections = 32;
// The size limit for a request head. A head that grows past 16 KiB without its blank line gets a
// 431.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// Every answer names the page's origin, so the page can read refusals too.
const std::string kCors = "Access-Control-Allow-Origin: " + std::string(kPageOrigin) + "\r\nVary: Origin\r\n";

void send_status(int fd, int status, const char* reason, const std::string& extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra + kCors +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n";
  platform::send_all(fd, head);
}

// Turns 24 bytes from getrandom into lowercase hex, two characters per byte, which gives 48
// characters. Interrupted calls are retried.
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

// Lengths are compared first. After that, every byte is compared, so the time taken depends only
// on the length and not on where the first differing byte is.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(host::App app) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port left at 0 in the zeroed addr lets the kernel choose one. getsockname then reads the
  // chosen port back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 32) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return error(errno_text(err));
  }
  std::unique_ptr<MediaServer> s(new MediaServer());
  s->app_ = std::move(app);
  s->listen_fd_ = fd;
  s->port_ = ntohs(addr.sin_port);
  s->token_ = random_token();
  if (s->token_.size() != 48) {
    ::close(fd);
    s->listen_fd_ = -1;
    return error("no random bytes for the media token");
  }
  // The thread gets the raw pointer, and the destructor joins it before the object goes away.
  s->thread_ = std::thread([raw = s.get()] { raw->accept_loop(); });
  return s;
}

MediaServer::~MediaServer() {
  // The accept loop sees stopping_ within its 100 ms poll timeout. Connection threads check it
  // between 64 KiB chunks.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Connection threads hold a copy of nothing but the app handle and their socket.
  while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string MediaServer::base_url() const { return origin() + "/" + token_; }
std::string MediaServer::url_for(const std::string& absolute_path) const {
  return base_url() + percent_encode_path(absolute_path);
}

void MediaServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout or error loops back so that stopping_ is checked again.
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (active_ >= kMaxConnections) {
      send_status(c, 503, "Service Unavailable");
      ::close(c);
      continue;
    }
    // The connection is counted before its thread starts and uncounted after its socket is closed,
    // so the destructor's wait covers the whole connection.
    ++active_;
    std::thread([this, c] {
      serve(c);
      ::close(c);
      --active_;
    }).detach();
  }
}

void MediaServer::serve(int fd) {
  // Five-second send and receive timeouts keep a stalled client from holding a thread
  // indefinitely.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[2048];
  // Reads until the blank line that ends the head; any bytes after it are ignored. A socket that
  // closes or fails ends the request without an answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() > kMaxHeadBytes) {
      send_status(fd, 431, "Request Header Fields Too Large");
      return;
    }
  }
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  // For the request line "GET /t/p HTTP/1.1", sp1 is at 3, sp2 is the space before the version,
  // and the target is "/t/p". If sp1 is missing, the second find starts at npos and fails as well.
  auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    send_status(fd, 400, "Bad Request");
    return;
  }
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::optional<std::string> range_header;
  std::optional<std::string> origin;
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // Stops at the empty line that ends the head.
    if (end == std::string::npos || end == pos) break;
    std::string h = head.substr(pos, end - pos);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      // Header names are matched case-insensitively, and a repeated header keeps its last value.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (name == "range") range_header = value;
      if (name == "origin") origin = value;
    }
    pos = end + 2;
  }
  // Any method: a request that names an origin must name the page's (a media element without
  // "crossorigin" names none, and is known by the token alone).
  if (origin && *origin != kPageOrigin) {
    send_status(fd, 403, "Forbidden");
    return;
  }
  if (method != "GET" && method != "HEAD") {
    send_status(fd, 405, "Method Not Allowed");
    return;
  }
  // Query strings are dropped.
  target = target.substr(0, target.find('?'));
  // "/<token>/<encoded absolute path>"
  if (target.size() < token_.size() + 2 || target[0] != '/' || target[token_.size() + 1] != '/' ||
      !same_secret(std::string_view(target).substr(1, token_.size()), token_)) {
    send_status(fd, 403, "Forbidden");
    return;
  }
  // Decoding starts at the slash after the token, so the decoded path starts with '/'. With a
  // 48-character token, index 49 must be '/', and the path is target from index 49 on.
  auto decoded = percent_decode(std::string_view(target).substr(token_.size() + 1));
  if (!decoded) {
    send_status(fd, 400, "Bad Request");
    return;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(*decoded), ec);
  // A relative decoded path, or one that doesn't resolve, answers 404. The scope check uses the
  // resolved path, so a symbolic link is judged by its target.
  if (ec || !fs::path(*decoded).is_absolute()) {
    send_status(fd, 404, "Not Found");
    return;
  }
  if (!app_->asset_scope().is_allowed(canonical)) {
    send_status(fd, 403, "Forbidden");
    return;
  }
  // The descriptor itself is checked with fstat, so the file tested is the file that is read.
  // Directories and devices answer 404.
  int file = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file >= 0) ::close(file);
    send_status(fd, 404, "Not Found");
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Applies the Range header, if any, to the file size. An unsatisfiable range answers 416 with
  // Content-Range, a partial one 206, and anything else the whole file with 200.
  ByteRange range = parse_byte_range(range_header ? &*range_header : nullptr, size, 0);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    ::close(file);
    send_status(fd, 416, "Range Not Satisfiable", "Content-Range: " + content_range(range, size) + "\r\n");
    return;
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  std::string out = "HTTP/1.1 ";
  if (range.kind == ByteRange::Kind::partial) {
    first = range.first;
    length = range.length();
    out += "206 Partial Content\r\nContent-Range: " + content_range(range, size) + "\r\n";
  } else {
    out += "200 OK\r\n";
  }
  out += kCors + "Content-Type: " + mime_for_path(canonical.native()) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // A HEAD request gets the same headers, including Content-Length, but no body.
  if (!platform::send_all(fd, out) || method == "HEAD") {
    ::close(file);
    return;
  }
  std::vector<char> chunk(64 * 1024);
  std::uint64_t sent = 0;
  while (sent < length && !stopping_) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
    // pread at first + sent needs no seek state. A read of 0 or an error stops the loop, as do a
    // failed send or stopping_.
    ssize_t n = ::pread(file, chunk.data(), want, static_cast<off_t>(first + sent));
    if (n <= 0 || !platform::send_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) break;
    sent += static_cast<std::uint64_t>(n);
  }
  ::close(file);
}

}  // namespace zentrova::shell
