/*
 * Wraps POSIX socket calls for the loopback and unix-socket servers, retrying calls a signal
 * interrupts and keeping descriptors in UniqueFd so each early return closes them. listen_loopback
 * and listen_local create listeners, accept_connection takes their clients, wait_readable blocks
 * on a client until bytes, a timeout or a Waker signal from another thread, and send_all writes
 * replies. Failures come back as the errno text in a Result, or as false or an invalid descriptor.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs.h"

namespace zentrova::platform {

namespace {

// Copies the path with its terminating NUL into sun_path; false for an empty path or one with no
// room left for the NUL (with Linux's 108-byte sun_path, 107 characters fit and 108 do not).
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; a partial send
    // leaves the rest for the next turn, so 10 bytes of which the kernel takes 6 resume at byte 6.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that makes no progress (0) ends the loop instead of spinning; EAGAIN from a full
    // non-blocking buffer also lands here.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<LoopbackSocket> listen_loopback(const ListenOptions& options) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (options.blocking == Blocking::no ? SOCK_NONBLOCK : 0);
  UniqueFd fd(::socket(AF_INET, type, 0));
  if (!fd) return error(errno_text(errno));
  if (options.reuse_address) {
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return error(errno_text(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port.
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The || stops at the first failing call, so errno still holds its cause; getsockname reads back
  // the real port when options.port was 0.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), options.backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return error(errno_text(errno));
  }
  return LoopbackSocket{std::move(fd), ntohs(addr.sin_port)};
}

UniqueFd accept_connection(int listen_fd, Blocking blocking) {
  int flags = SOCK_CLOEXEC | (blocking == Blocking::no ? SOCK_NONBLOCK : 0);
  for (;;) {
    // accept4 sets close-on-exec and non-blocking on the new descriptor in the same call.
    int c = ::accept4(listen_fd, nullptr, nullptr, flags);
    if (c < 0 && errno == EINTR) continue;
    // A failed accept leaves c at -1, giving an invalid UniqueFd while errno keeps the cause
    // (EAGAIN when nothing waits on a non-blocking listener).
    return UniqueFd(c);
  }
}

bool set_blocking(int fd, Blocking blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = blocking == Blocking::no ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The second fcntl runs only when the flag must change.
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

Result<Waker> Waker::create() {
  // Non-blocking, so a write to a full counter fails at once instead of blocking the signalling
  // thread.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return error(errno_text(errno));
  return Waker(std::move(fd));
}

void Waker::signal() const {
  std::uint64_t one = 1;
  // A full counter is still readable, which is all a waiting poll needs.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Waker::signalled() const {
  pollfd p{fd_.get(), POLLIN, 0};
  // A zero timeout checks without waiting; nothing reads the counter, so the waker stays
  // signalled.
  return ::poll(&p, 1, 0) > 0;
}

WaitResult wait_readable(int fd, std::chrono::milliseconds timeout, const Waker* waker) {
  // The deadline is fixed once, so a retry after EINTR waits only for the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // Without a waker poll is given a count of 1, so the second entry is never looked at.
    pollfd p[2] = {{fd, POLLIN, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
    // The cap at 2^30 ms keeps a very long timeout within poll's int.
    int r = ::poll(p, waker ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WaitResult::failed;
    // A signalled waker wins even when bytes are also waiting.
    if (waker && (p[1].revents & POLLIN)) return WaitResult::woken;
    if (r == 0) return WaitResult::timed_out;
    // POLLNVAL means the descriptor is not open.
    if (p[0].revents & POLLNVAL) return WaitResult::failed;
    return WaitResult::ready;  // bytes, the peer's end or an error: the next read tells
  }
}

Result<UniqueFd> listen_local(const std::filesystem::path& path, int backlog) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return error("socket path too long");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return error(errno_text(errno));
  // With umask 0077 the socket file bind creates gets no group or other permissions.
  mode_t old = ::umask(0077);
  int b = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before umask runs, so the reported error is bind's.
  int bind_errno = errno;
  ::umask(old);
  if (b != 0) return error(errno_text(bind_errno));
  if (::listen(fd.get(), backlog) != 0) return error(errno_text(errno));
  return fd;
}

Result<UniqueFd> connect_local(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return error("socket path too long");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return error(errno_text(errno));
  for (;;) {
    // A connect interrupted by a signal may carry on in the kernel; the retry then reports
    // EISCONN, which counts as connected.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN) return fd;
    if (errno != EINTR) return error(errno_text(errno));
  }
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The length check makes sure the whole ucred was filled in.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

}  // namespace zentrova::platform
