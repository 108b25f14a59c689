/*
 * Keeps one instance per user with an flock'd lock file and a unix socket beside it. acquire takes
 * the lock, or, when another process holds it, sends this launch's arguments through hand_over and
 * reports that. The holder's listen_loop thread checks each peer's user, reads one JSON line and
 * answers "ok" or "bad" before calling the handler. release tears down in the order waker, thread,
 * socket, lock.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/folders.h"
#include "core/fs.h"
#include "core/json.h"

namespace zentrova::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr std::chrono::milliseconds kReplyWait{5000};
constexpr std::chrono::milliseconds kMessageWait{2000};

// Reads one line (without its end) within the time; a signalled waker ends the wait.
bool read_line(int fd, std::string& out, std::chrono::milliseconds limit, const Waker* waker = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || wait_readable(fd, left, waker) != WaitResult::ready) return false;
    // MSG_DONTWAIT keeps an empty readiness from blocking; EAGAIN then loops back to a fresh wait
    // under the same deadline.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so once more than 65536 bytes are held the read fails even if
    // that chunk held the newline.
    if (out.size() > kMaxMessageBytes) return false;
  }
  out.resize(out.find('\n'));
  return true;
}

Status hand_over(const fs::path& socket_path, const HandOver& mine, int connect_wait_ms, uid_t user) {
  Json msg = {{"args", mine.args}, {"cwd", mine.working_folder}};
  // Indent -1 keeps the message on one line to match read_line's framing, and the replace handler
  // substitutes invalid UTF-8 instead of throwing.
  const std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_wait_ms);
  std::string last = "no running instance answered";
  // A do-while, so a wait of 0 ms still makes one attempt; the deadline is checked only between
  // attempts, so a slow reply can carry the call past it.
  do {
    auto fd = connect_local(socket_path);
    if (fd) {
      // Nothing of ours goes to a listener that runs as someone else.
      if (peer_uid(fd->get()) != user) return error("the running instance belongs to another user");
      std::string reply;
      if (send_all(fd->get(), text) && read_line(fd->get(), reply, kReplyWait) && reply == "ok") return {};
      last = "the running instance did not take the hand-over";
    } else {
      last = fd.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return error(last);
}

}  // namespace

Result<fs::path> SingleInstance::private_runtime_dir(const fs::path& base, uid_t uid) {
  fs::path dir = base / ("zentrova-" + std::to_string(uid));
  // EEXIST is accepted because the checks below decide whether an existing entry may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return error("cannot make " + path_text(dir) + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return error("cannot read " + path_text(dir) + ": " + errno_text(errno));
  // lstat does not follow a link, so a link fails S_ISDIR; the 0077 mask refuses any group or
  // other bit, e.g. mode 0750 gives 0050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0077) != 0) {
    return error(path_text(dir) + " is not a private folder of this user; refusing to use it");
  }
  return dir;
}

Result<fs::path> SingleInstance::default_runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return fs::path(d);
  // The user's own cache folder, as the desktop's libraries fall back to: unlike the shared
  // temporary folder, no other user can make (or block) a folder there before us.
  const auto cache = xdg_cache_home();
  if (!cache) return error("no runtime folder: XDG_RUNTIME_DIR is unset and no home folder is known");
  if (auto st = ensure_dir(*cache); !st) {
    return error("cannot make " + path_text(*cache) + ": " + st.error());
  }
  return private_runtime_dir(*cache, ::getuid());
}

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd listener, Waker stop, fs::path socket_path, Handler handler,
                               uid_t user)
    : lock_fd_(std::move(lock)),
      listen_fd_(std::move(listener)),
      stop_(std::move(stop)),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)),
      user_(user) {}

Result<SingleInstance::Acquired> SingleInstance::acquire(const fs::path& runtime_dir, const std::string& name,
                                                         const HandOver& mine, Handler on_hand_over,
                                                         int connect_wait_ms, uid_t user) {
  if (auto st = ensure_dir(runtime_dir); !st) return std::move(st).take_error();
  const fs::path lock_path = runtime_dir / (name + ".lock");
  const fs::path socket_path = runtime_dir / (name + ".sock");
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return error(errno_text(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    lock.reset();
    if (err != EWOULDBLOCK) return error(errno_text(err));
    if (auto st = hand_over(socket_path, mine, connect_wait_ms, user); !st) return std::move(st).take_error();
    Acquired a;
    a.handed_over = true;
    return a;
  }
  // We hold the lock, so a socket file left behind belongs to a process that is gone.
  ::unlink(socket_path.c_str());
  auto listener = listen_local(socket_path, 8);
  if (!listener) return std::move(listener).take_error();
  auto waker = Waker::create();
  if (!waker) return std::move(waker).take_error();
  std::unique_ptr<SingleInstance> guard(new SingleInstance(std::move(lock), std::move(*listener), std::move(*waker),
                                                           socket_path, std::move(on_hand_over), user));
  // The thread holds a raw pointer to the object that owns it; release joins the thread before the
  // members it uses go away.
  guard->listener_ = std::jthread([g = guard.get()](std::stop_token st) { g->listen_loop(std::move(st)); });
  Acquired a;
  a.guard = std::move(guard);
  return a;
}

void SingleInstance::listen_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Only a signalled waker ends the loop here; a time-out or other result just waits again.
    if (wait_readable(listen_fd_.get(), std::chrono::hours(24), &stop_) != WaitResult::ready) {
      if (stop_.signalled()) return;
      continue;
    }
    UniqueFd c = accept_connection(listen_fd_.get(), Blocking::yes);
    if (!c) continue;
    if (peer_uid(c.get()) != user_) continue;
    std::string line;
    if (!read_line(c.get(), line, kMessageWait, &stop_)) continue;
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
    (void)send_all(c.get(), ok ? "ok\n" : "bad\n");
    // The reply is sent and the connection closed before the handler runs, so the second process
    // is not held while the handler works; meanwhile no new connection is accepted.
    c.reset();
    if (ok && handler_) handler_(std::move(h));
  }
}

void SingleInstance::release() {
  // The listener waits on this waker, so signalling it first keeps the join from waiting out the
  // 24-hour wait.
  stop_.signal();
  if (listener_.joinable()) {
    listener_.request_stop();
    listener_.join();
  }
  // Only the first release unlinks the socket, since listen_fd_ is empty afterwards; the lock goes
  // last, after the socket is gone.
  if (listen_fd_) {
    listen_fd_.reset();
    ::unlink(socket_path_.c_str());
  }
  lock_fd_.reset();
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace zentrova::platform
