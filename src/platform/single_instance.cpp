#include "platform/single_instance.h"

#include "platform/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"

namespace zentrova::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessageBytes = 64 * 1024;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads one line (without its end) within the timeout.
bool read_line(int fd, std::string& out, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessageBytes) return false;
  }
  out.resize(out.find('\n'));
  return true;
}

Status hand_over(const fs::path& socket_path, const HandOver& mine, int connect_wait_ms) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return error("socket path too long");
  Json msg = {{"args", mine.args}, {"cwd", mine.working_folder}};
  const std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_wait_ms);
  std::string last = "no running instance answered";
  do {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(errno_text(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string reply;
      bool ok = send_all(fd, text) && read_line(fd, reply, 5000) && reply == "ok";
      ::close(fd);
      if (ok) return {};
      last = "the running instance did not take the hand-over";
    } else {
      last = errno_text(errno);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return error(last);
}

}  // namespace

fs::path SingleInstance::default_runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return fs::path(d);
  fs::path p = fs::path("/tmp") / ("zentrova-" + std::to_string(::getuid()));
  ::mkdir(p.c_str(), 0700);
  return p;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const fs::path& runtime_dir, const std::string& name,
                                                         const HandOver& mine, Handler on_hand_over,
                                                         int connect_wait_ms) {
  if (auto st = ensure_dir(runtime_dir); !st) return std::move(st).take_error();
  const fs::path lock_path = runtime_dir / (name + ".lock");
  const fs::path socket_path = runtime_dir / (name + ".sock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return error(errno_text(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return error(errno_text(err));
    if (auto st = hand_over(socket_path, mine, connect_wait_ms); !st) return std::move(st).take_error();
    Acquired a;
    a.handed_over = true;
    return a;
  }
  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->lock_fd_ = lock_fd;
  guard->socket_path_ = socket_path;
  guard->handler_ = std::move(on_hand_over);
  // We hold the lock, so a socket file left behind belongs to a process that is gone.
  ::unlink(socket_path.c_str());
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return error("socket path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error(errno_text(errno));
  mode_t old = ::umask(0077);
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return error(errno_text(err));
  }
  guard->listen_fd_ = fd;
  guard->listener_ = std::thread([g = guard.get()] { g->listen_loop(); });
  Acquired a;
  a.guard = std::move(guard);
  return a;
}

void SingleInstance::listen_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (stopping_) break;
    if (r <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    std::string line;
    if (!read_line(c, line, 2000)) {
      ::close(c);
      continue;
    }
    Json msg = Json::parse(line, nullptr, false);
    HandOver h;
    bool ok = msg.is_object() && msg.contains("args") && msg["args"].is_array();
    if (ok) {
      for (const auto& a : msg["args"]) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        h.args.push_back(a.get<std::string>());
      }
      if (msg.contains("cwd") && msg["cwd"].is_string()) h.working_folder = msg["cwd"].get<std::string>();
    }
    send_all(c, ok ? "ok\n" : "bad\n");
    ::close(c);
    if (ok && handler_) handler_(std::move(h));
  }
}

void SingleInstance::release() {
  if (stopping_.exchange(true)) return;
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace zentrova::platform
