/*
 * Talks to the game's console over a loopback TCP socket. A reader thread splits the socket's
 * bytes into trimmed, non-empty UTF-8 lines and queues them in a shared ConsoleLines, while the
 * owning thread sends commands and takes lines from that queue. request ends each command with an
 * echo of a unique marker and collects the lines that arrive before the marker comes back. Watches
 * count matching text in every line the owner takes. The free functions build on this: they retry
 * connections, parse a tick or a setting value from replies, and quote values so each stays one
 * argument.
 */
#include "movie/console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "core/log.h"
#include "gsi/text.h"
#include "platform/sockets.h"

namespace zentrova::movie {
namespace {

using Clock = std::chrono::steady_clock;

// Every request's marker starts with this text, which lets request tell a stale marker apart from
// ordinary output.
constexpr std::string_view kMarkerPrefix = "zentrova_done_";
constexpr std::string_view kConsoleArea = "demo movie";
constexpr std::size_t kReadBuffer = 8 * 1024;

// The port and INADDR_LOOPBACK are stored in network byte order; port 0 lets bind choose a port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One connection attempt within `limit`; the connected socket or -1.
int connect_once(std::uint16_t port, Millis limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopback(port);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // A non-blocking connect that is still in progress is completed by waiting for writability
  // within limit and then reading SO_ERROR.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    int err = 0;
    socklen_t len = sizeof err;
    // Success needs poll to report the socket ready and SO_ERROR to be zero; a poll time-out or a
    // refused connection gives -1.
    rc = (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // Writes block from here on; reads go through the reader's own handle.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The line without trailing Unicode white space (leading white space stays).
std::string trim_end(const std::string& line) {
  const std::string_view t = gsi::trim_unicode(line);
  if (t.empty()) return {};
  // Keeps the bytes from the start of line up to the end of the trimmed view, so "  ok \t" becomes
  // "  ok".
  return std::string(line.data(), static_cast<std::size_t>(t.data() + t.size() - line.data()));
}

// Reads lines from the socket until it ends, queueing each. A byte sequence that is not UTF-8
// is decoded with replacement characters: one odd line must not end the job's console.
void read_console(int fd, const std::shared_ptr<ConsoleLines>& lines) {
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Each complete line is taken out of pending, and the bytes after the last '\n' wait for the
    // next read.
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view raw(pending.data() + start, nl - start);
      // A "\r\n" ending loses its '\r' as well.
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      std::string line = trim_end(gsi::utf8_lossy(raw));
      // Lines that are empty after trimming are dropped.
      if (!line.empty()) lines->push(std::move(line));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  ::close(fd);
  // Closing the queue wakes every taker, and each one sees closed once the queued lines are gone.
  lines->close();
}

}  // namespace

// ---- the line queue --------------------------------------------------------------------------

void ConsoleLines::push(std::string line) {
  {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
  }
  // One line serves one taker, so only one waiter is woken.
  cv_.notify_one();
}

void ConsoleLines::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

ConsoleLines::Take ConsoleLines::take(std::string& out, Millis wait) {
  std::unique_lock lock(m_);
  // Waits up to wait; queued lines are handed over before closed is reported, so nothing read
  // before the socket ended is lost.
  cv_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; });
  if (!lines_.empty()) {
    out = std::move(lines_.front());
    lines_.pop_front();
    return Take::line;
  }
  return closed_ ? Take::closed : Take::timed_out;
}

// Never waits: it answers false when the queue is empty, even after close.
bool ConsoleLines::try_take(std::string& out) {
  std::lock_guard lock(m_);
  if (lines_.empty()) return false;
  out = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

// ---- the connection --------------------------------------------------------------------------

ConsoleConnection::ConsoleConnection(int fd, ConsoleTimings timings)
    : fd_(fd), timings_(timings), lines_(std::make_shared<ConsoleLines>()) {}

std::unique_ptr<ConsoleConnection> ConsoleConnection::start(int fd, ConsoleTimings timings) {
  // The reader gets its own descriptor for the same socket, so the destructor can shut the socket
  // down to end the read and still close fd_ itself.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Ownership of fd was taken, so it is closed on every failure path.
  if (dup < 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ConsoleConnection> c(new ConsoleConnection(fd, timings));
  try {
    c->reader_ = std::thread([dup, lines = c->lines_] { read_console(dup, lines); });
  } catch (const std::system_error&) {
    ::close(dup);
    // c is destroyed on return, which shuts down and closes fd.
    return nullptr;
  }
  return c;
}

ConsoleConnection::~ConsoleConnection() {
  // Ends the reader's read at once; the game sees the console close.
  ::shutdown(fd_, SHUT_RDWR);
  // The join returns because shutting the socket down also ends the read on the reader's
  // duplicated descriptor.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

FilmStatus ConsoleConnection::send(std::string_view text) {
  // Text holding CR, LF or NUL is refused before anything is sent, because each sent line must be
  // exactly one command.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return FilmError::record_failed;
  std::string line(text);
  line += '\n';
  // A failed write is reported as the game's console being gone.
  if (!platform::send_all(fd_, line)) return FilmError::cs2_not_started;
  return {};
}

void ConsoleConnection::count(std::string_view line) {
  // One line raises the count of every watch whose text it contains.
  for (auto& w : watches_)
    if (line.find(w.text) != std::string_view::npos) ++w.count;
}

void ConsoleConnection::watch(std::string_view text) {
  for (auto& w : watches_) {
    if (w.text == text) {
      // Watching the same text again restarts its count at zero.
      w.count = 0;
      return;
    }
  }
  watches_.push_back({std::string(text), 0});
}

std::uint32_t ConsoleConnection::watched_count(std::string_view text) const {
  for (const auto& w : watches_)
    if (w.text == text) return w.count;
  // Text that is not watched counts 0.
  return 0;
}

ConsoleReply ConsoleConnection::request(std::string_view command, Millis timeout, const CancelToken& cancel) {
  ConsoleReply reply;
  std::string line;
  while (lines_->try_take(line)) count(line);  // output of earlier commands
  // The process id and counter_ make each marker unique, for example "zentrova_done_4242_7" for
  // the seventh request.
  ++counter_;
  const std::string marker =
      std::string(kMarkerPrefix) + std::to_string(::getpid()) + "_" + std::to_string(counter_);
  // The echo is sent after the command, so its marker comes back after the command's output.
  for (const std::string& text : {std::string(command), "echo " + marker}) {
    if (auto sent = send(text); !sent) {
      reply.kind = ConsoleReply::Kind::failed;
      reply.error = sent.error();
      return reply;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The deadline is checked before cancellation, so a request that is both expired and cancelled
    // reports timed_out.
    if (Clock::now() >= deadline) {
      reply.kind = ConsoleReply::Kind::timed_out;
      reply.lines.clear();
      return reply;
    }
    if (cancel.cancelled()) {
      reply.kind = ConsoleReply::Kind::failed;
      reply.error = FilmError::cancelled;
      reply.lines.clear();
      return reply;
    }
    // Waits at most line_poll per turn, so the deadline and the cancel token are checked again
    // between lines.
    const auto took = lines_->take(line, timings_.line_poll);
    if (took == ConsoleLines::Take::timed_out) continue;
    if (took == ConsoleLines::Take::closed) {
      reply.kind = ConsoleReply::Kind::failed;
      reply.error = FilmError::cs2_not_started;
      reply.lines.clear();
      return reply;
    }
    count(line);
    // The marker line itself is not kept; reply.lines holds only the lines that came before it.
    if (line.find(marker) != std::string::npos) {
      reply.kind = ConsoleReply::Kind::lines;
      return reply;
    }
    // A late marker of a request that timed out: what came before it was that request's output.
    if (line.find(kMarkerPrefix) != std::string::npos) {
      // Collection starts over, and the stale marker line is not kept.
      reply.lines.clear();
    } else {
      reply.lines.push_back(std::move(line));
    }
  }
}

FilmResult<std::vector<std::string>> ConsoleConnection::command(std::string_view text, Millis timeout,
                                                                const CancelToken& cancel) {
  ConsoleReply r = request(text, timeout, cancel);
  switch (r.kind) {
    case ConsoleReply::Kind::lines: return std::move(r.lines);
    // A timed-out request becomes console_failed, while a failed one keeps its own error.
    case ConsoleReply::Kind::timed_out: return FilmError::console_failed;
    case ConsoleReply::Kind::failed: break;
  }
  return r.error;
}

FilmResult<bool> ConsoleConnection::wait_line(std::string_view text, Millis timeout, const CancelToken& cancel) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  for (;;) {
    // Running out of time answers false rather than an error.
    if (Clock::now() >= deadline) return false;
    if (cancel.cancelled()) return FilmError::cancelled;
    const auto took = lines_->take(line, timings_.line_poll);
    if (took == ConsoleLines::Take::timed_out) continue;
    if (took == ConsoleLines::Take::closed) return FilmError::cs2_not_started;
    // Lines taken here without a match are counted and then dropped, so later requests never see
    // them.
    count(line);
    if (line.find(text) != std::string::npos) return true;
  }
}

// ---- free functions --------------------------------------------------------------------------

std::optional<std::uint16_t> free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  std::optional<std::uint16_t> port;
  // Binding to port 0 on loopback lets the system choose a free port, which getsockname reads
  // back.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

FilmResult<std::unique_ptr<ConsoleConnection>> connect_console(std::uint16_t port, Millis timeout,
                                                               const CancelToken& cancel,
                                                               const ConsoleTimings& timings) {
  // cancel is checked once before the first attempt; after that, only the retry pause notices it.
  const auto deadline = Clock::now() + timeout;
  if (cancel.cancelled()) return FilmError::cancelled;
  for (;;) {
    const int fd = connect_once(port, timings.connect_attempt);
    if (fd >= 0) {
      auto c = ConsoleConnection::start(fd, timings);
      // A connection whose reader thread cannot start counts as the game not having started.
      if (!c) return FilmError::cs2_not_started;
      return c;
    }
    // At least one attempt is always made, because the deadline is checked only after a failed
    // one.
    if (Clock::now() >= deadline) return FilmError::cs2_not_started;
    // wait_for answers true when cancellation comes during the retry pause.
    if (cancel.wait_for(timings.connect_retry)) return FilmError::cancelled;
  }
}

std::optional<std::uint32_t> current_tick(const std::vector<std::string>& lines) {
  constexpr std::string_view key = "Current tick:";
  for (const auto& line : lines) {
    const auto at = line.find(key);
    if (at == std::string::npos) continue;
    std::size_t i = at + key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    // A key with no digits after it moves on to the next line: "Current tick: 1234" gives 1234,
    // while "Current tick: -" gives nothing.
    if (j == i) continue;
    std::uint32_t tick = 0;
    const auto [end, ec] = std::from_chars(line.data() + i, line.data() + j, tick);
    // A number too large for 32 bits fails from_chars, and the next line is tried.
    if (ec == std::errc() && end == line.data() + j) return tick;
  }
  return std::nullopt;
}

std::optional<std::string> cvar_value(const std::vector<std::string>& lines) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  for (const auto& line : lines) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::size_t i = eq + 1;
    while (i < line.size() && blank(line[i])) ++i;
    while (i < line.size() && line[i] == '"') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != '"' && !blank(line[j])) ++j;
    // After the first '=', blanks and opening quotes are skipped, and the value runs to the next
    // quote or blank: `x = "abc def"` gives "abc"; a line with an empty value is passed over.
    if (j > i) return line.substr(i, j - i);
  }
  return std::nullopt;
}

FilmStatus wait_demo_playing(ConsoleConnection& console, const CancelToken& cancel) {
  const auto& t = console.timings();
  const auto deadline = Clock::now() + t.playing_deadline;
  for (;;) {
    if (Clock::now() >= deadline) return FilmError::cs2_not_started;
    ConsoleReply r = console.request("mirv_campath print", t.playing_query, cancel);
    if (r.kind == ConsoleReply::Kind::failed) return r.error;
    // A timed-out query is simply retried, while a failed one ends the wait with its error.
    if (r.kind == ConsoleReply::Kind::lines) {
      const auto tick = current_tick(r.lines);
      // The demo counts as playing only once the reported tick is above 64.
      if (tick && *tick > 64) return {};
    }
    // Sleeps for playing_retry between queries; a cancel during the sleep ends the wait.
    if (auto slept = sleep_cancellable(t.playing_retry, cancel); !slept) return slept;
  }
}

FilmStatus sleep_cancellable(Millis duration, const CancelToken& cancel) {
  // wait_for answering true means cancellation, which becomes the cancelled error.
  if (cancel.wait_for(duration)) return FilmError::cancelled;
  return {};
}

std::optional<std::string> console_quoted(std::string_view value) {
  // Values holding a quote, ';', CR, LF or NUL are refused, so the value stays a single quoted
  // argument of a single command.
  if (value.find_first_of(std::string_view("\";\r\n\0", 5)) != std::string_view::npos) return std::nullopt;
  return "\"" + std::string(value) + "\"";
}

std::optional<std::string> setting_command(std::string_view name, std::string_view value) {
  auto quoted = console_quoted(value);
  if (!quoted) return std::nullopt;
  // For example, name volume and value 0.5 give `volume "0.5"`.
  return std::string(name) + " " + *quoted;
}

void SavedConsoleSettings::keep(std::string_view name, std::string_view value) {
  if (auto command = setting_command(name, value)) {
    commands_.push_back(std::move(*command));
  } else {
    // A value that cannot be quoted is logged and is not restored later.
    log_line(kConsoleArea, "the console setting " + std::string(name) + " is not put back: its value cannot be quoted");
  }
}

void SavedConsoleSettings::put_back() {
  // exchange empties the list before sending, so a second call sends nothing; failed sends are
  // ignored.
  for (const auto& command : std::exchange(commands_, {})) (void)console_.send(command);
}

}  // namespace zentrova::movie
