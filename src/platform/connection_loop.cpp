/*
 * Serves many connections on one thread through poll, watching a waker descriptor that stop()
 * signals, the listening socket and each accepted connection. Each connection gets its own session
 * from the factory, and every read is fed to it. The session's Step decides whether to wait for
 * more, drop the connection, or send one reply and close, after which the session may end the
 * loop. Connections are also dropped when idle past read_timeout or alive past deadline. The
 * longest idle one is evicted when the connection limit or the descriptor supply runs out.
 */
#include "platform/connection_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <vector>

#include "core/fs.h"

namespace zentrova::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Reads handed to one connection per wake-up, so that one fast sender cannot starve the rest.
constexpr int kReadsPerWake = 16;
// After running out of descriptors with nothing to drop, the listener rests this long.
constexpr std::chrono::milliseconds kAcceptRest{10};

struct Connection {
  UniqueFd fd;
  std::unique_ptr<ConnectionSession> session;
  Clock::time_point accepted;
  Clock::time_point last_bytes;
};

}  // namespace

// Shuts down the sending side, then discards pending input without blocking, at most 64 reads of 4
// KiB. The descriptor itself closes when fd goes out of scope.
void close_connection(UniqueFd fd) {
  if (!fd) return;
  ::shutdown(fd.get(), SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
}

struct ConnectionLoop::Impl {
  UniqueFd listen_fd;
  LoopLimits limits;
  SessionFactory make_session;
  Waker waker;
  std::list<Connection> connections;
  std::vector<char> chunk;

  Impl(UniqueFd l, LoopLimits lim, SessionFactory f, Waker w)
      : listen_fd(std::move(l)), limits(lim), make_session(std::move(f)), waker(std::move(w)),
        chunk(std::max<std::size_t>(lim.chunk_bytes, 1)) {}

  // The session is taken out and the entry erased before on_drop runs, so on_drop sees the
  // connection already gone. The iterator is invalid after this call.
  void drop(std::list<Connection>::iterator it, DropReason why) {
    auto session = std::move(it->session);
    close_connection(std::move(it->fd));
    connections.erase(it);
    if (session) session->on_drop(why);
  }

  // The connection that has waited longest for its next bytes.
  std::list<Connection>::iterator longest_idle() {
    // Callers check that connections is not empty first, since min_element gives end() on an empty
    // list.
    return std::min_element(connections.begin(), connections.end(),
                            [](const Connection& a, const Connection& b) { return a.last_bytes < b.last_bytes; });
  }

  // Accepts what waits; false when out of descriptors with nothing left to drop.
  bool accept_waiting() {
    // At most 64 accepts per wake-up. When descriptors run out, the longest idle connection is
    // evicted and the accept retried; only an empty list makes it give up.
    for (int i = 0; i < 64; ++i) {
      UniqueFd c = accept_connection(listen_fd.get(), Blocking::no);
      if (!c) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (connections.empty()) return false;
          drop(longest_idle(), DropReason::evicted);
          continue;
        }
        return true;  // nothing more waits (or the peer gave up already)
      }
      // At the limit, the longest idle connection makes room for the new one, so the count never
      // exceeds max_connections.
      if (connections.size() >= limits.max_connections) {
        if (connections.empty()) {
          close_connection(std::move(c));
          continue;
        }
        drop(longest_idle(), DropReason::evicted);
      }
      auto session = make_session();
      // A null session from the factory refuses the connection.
      if (!session) {
        close_connection(std::move(c));
        continue;
      }
      const auto now = Clock::now();
      connections.push_back(Connection{std::move(c), std::move(session), now, now});
    }
    return true;
  }

  // Carries out a session's step; answers whether the loop should end.
  bool apply(std::list<Connection>::iterator it, Step step, DropReason drop_reason) {
    switch (step.kind) {
      case Step::Kind::more: return false;
      case Step::Kind::drop: drop(it, drop_reason); return false;
      case Step::Kind::reply: break;
    }
    // The entry leaves the list before the reply is sent. A failed send is ignored, and the
    // connection is closed either way.
    auto session = std::move(it->session);
    UniqueFd fd = std::move(it->fd);
    connections.erase(it);
    (void)send_all(fd.get(), step.reply);
    close_connection(std::move(fd));
    // The session is still alive here and is destroyed on return, after after_reply.
    return session->after_reply() == AfterReply::stop;
  }

  // Reads what the connection has; answers whether the loop should end.
  bool serve(std::list<Connection>::iterator it) {
    for (int i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(it->fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      // Each path that may erase the entry returns at once, because the iterator is no longer
      // usable afterwards.
      if (n < 0) {
        drop(it, DropReason::peer_closed);
        return false;
      }
      if (n == 0) return apply(it, it->session->on_end(), DropReason::peer_closed);
      it->last_bytes = Clock::now();
      Step step = it->session->on_bytes(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      if (step.kind != Step::Kind::more) return apply(it, std::move(step), DropReason::protocol);
    }
    return false;
  }

  // Drops connections past their time; answers the nearest time at which one will be.
  std::optional<Clock::time_point> expire(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto it = connections.begin(); it != connections.end();) {
      const auto idle_end = it->last_bytes + limits.read_timeout;
      const auto whole_end = it->accepted + limits.deadline;
      // When both limits have passed, deadline is the reason given. Example: with read_timeout 5 s
      // and deadline 30 s, a connection accepted at 0 that last sent at 27 s is next due at 30 s,
      // not 32 s.
      if (now >= whole_end || now >= idle_end) {
        auto victim = it++;
        drop(victim, now >= whole_end ? DropReason::deadline : DropReason::read_timeout);
        continue;
      }
      const auto end = std::min(idle_end, whole_end);
      if (!next || end < *next) next = end;
      ++it;
    }
    return next;
  }

  void close_all() {
    while (!connections.empty()) drop(connections.begin(), DropReason::stopping);
  }
};

Result<std::unique_ptr<ConnectionLoop>> ConnectionLoop::create(UniqueFd listen_fd, LoopLimits limits,
                                                              SessionFactory make_session) {
  if (!listen_fd) return error("no listening socket");
  if (!set_blocking(listen_fd.get(), Blocking::no)) return error(errno_text(errno));
  auto waker = Waker::create();
  if (!waker) return std::move(waker).take_error();
  // A limit of zero is raised to one, so at least one connection can be served.
  if (limits.max_connections == 0) limits.max_connections = 1;
  return std::unique_ptr<ConnectionLoop>(new ConnectionLoop(
      std::make_unique<Impl>(std::move(listen_fd), limits, std::move(make_session), std::move(*waker))));
}

ConnectionLoop::ConnectionLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::stop() { impl_->waker.signal(); }

ConnectionLoop::End ConnectionLoop::run(std::optional<Clock::time_point> until) {
  Impl& s = *impl_;
  std::vector<pollfd> fds;
  // order keeps list iterators. Erasing one std::list element leaves the iterators to the others
  // valid while serve runs.
  std::vector<std::list<Connection>::iterator> order;
  std::optional<Clock::time_point> accept_rest_until;
  for (;;) {
    auto now = Clock::now();
    if (until && now >= *until) {
      s.close_all();
      return End::deadline;
    }
    std::optional<Clock::time_point> wake = s.expire(now);
    if (until && (!wake || *until < *wake)) wake = until;
    const bool accepting = !accept_rest_until || now >= *accept_rest_until;
    if (!accepting && (!wake || *accept_rest_until < *wake)) wake = accept_rest_until;

    fds.clear();
    order.clear();
    fds.push_back({s.waker.fd(), POLLIN, 0});
    // While the listener rests, its slot gets -1, which poll ignores. The indices stay fixed:
    // waker at 0, listener at 1, connection i at i + 2.
    fds.push_back({accepting ? s.listen_fd.get() : -1, POLLIN, 0});
    for (auto it = s.connections.begin(); it != s.connections.end(); ++it) {
      fds.push_back({it->fd.get(), POLLIN, 0});
      order.push_back(it);
    }
    int timeout = -1;
    if (wake) {
      // duration_cast truncates, so one millisecond is added to avoid waking just before the due
      // time; 2.7 ms left gives a 3 ms timeout.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1;
      timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1 << 30));
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      s.close_all();
      return End::stopped;
    }
    // Time-outs and interrupted polls go round again, and expiry is handled at the top of the
    // loop.
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      s.close_all();
      return End::stopped;
    }
    // Connections first: the ones that were open before this wake-up.
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (s.serve(order[i])) {
        s.close_all();
        return End::finished;
      }
    }
    // Accepting comes after serving, so new connections are first polled next round. Running out
    // of descriptors rests the listener for kAcceptRest.
    if (accepting && (fds[1].revents & POLLIN)) {
      accept_rest_until.reset();
      if (!s.accept_waiting()) accept_rest_until = Clock::now() + kAcceptRest;
    }
  }
}

}  // namespace zentrova::platform
