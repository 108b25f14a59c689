/*
 * Reads and parses the head of an HTTP request. `HeadBuffer` collects bytes until the blank line
 * that ends the head, or until a size cap is exceeded. `parse_request_head` splits the head into
 * the request line and its fields. `read_request_head` feeds a buffer from a socket under a
 * per-read time-out and an overall deadline.
 */
#include "platform/http_head.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/ascii.h"

namespace zentrova::platform {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HeadBuffer::State HeadBuffer::feed(std::string_view bytes) {
  if (state_ != State::need_more) return state_;
  const std::size_t before = buf_.size();
  buf_.append(bytes);
  // Fewer than four bytes cannot yet hold the terminator.
  if (buf_.size() < 4) return state_;
  // The search restarts three bytes back so a terminator split across reads is still found: after
  // "\r\n\r", a fed "\n" gives before=3 and from=0.
  std::size_t from = before >= 3 ? before - 3 : 0;
  std::size_t at = buf_.find("\r\n\r\n", from);
  if (at != std::string::npos) {
    end_ = at;
    state_ = State::complete;
  } else if (buf_.size() > max_bytes_) {
    state_ = State::too_large;
  }
  return state_;
}

std::string_view HeadBuffer::head() const {
  if (end_ == std::string::npos) return {};
  return std::string_view(buf_).substr(0, end_);
}

std::string_view HeadBuffer::rest() const {
  if (end_ == std::string::npos) return {};
  // Skips the four terminator bytes; what remains are body bytes that arrived with the head.
  return std::string_view(buf_).substr(end_ + 4);
}

const std::string* RequestHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (ascii_iequal(k, name)) return &v;
  }
  return nullptr;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  RequestHead out;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  // Method, target and version must all be non-empty, so a request line with two adjacent spaces
  // is refused.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1 || sp2 + 1 >= line.size()) return std::nullopt;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    // A field line without a colon, or with an empty name, refuses the whole head.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    out.fields.emplace_back(std::string(trim_blanks(field.substr(0, colon))),
                            std::string(trim_blanks(field.substr(colon + 1))));
  }
  return out;
}

HeadRead read_request_head(int fd, const HeadLimits& limits, const Waker* waker) {
  using Clock = std::chrono::steady_clock;
  HeadRead out;
  out.buffer = HeadBuffer(limits.max_bytes);
  const auto deadline = Clock::now() + limits.deadline;
  char chunk[4096];
  for (;;) {
    // Each wait is the smaller of the read time-out and what remains of the deadline: with 1.5 s
    // left and a 2 s read time-out, the wait is at most 1.5 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      out.outcome = HeadOutcome::timed_out;
      return out;
    }
    switch (wait_readable(fd, std::min(left, limits.read_timeout), waker)) {
      case WaitResult::ready: break;
      case WaitResult::timed_out: out.outcome = HeadOutcome::timed_out; return out;
      case WaitResult::woken: out.outcome = HeadOutcome::stopped; return out;
      case WaitResult::failed: out.outcome = HeadOutcome::closed; return out;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // An interrupted or empty non-blocking read waits again; zero bytes means the peer closed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      out.outcome = HeadOutcome::closed;
      return out;
    }
    switch (out.buffer.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      case HeadBuffer::State::need_more: break;
      case HeadBuffer::State::complete: out.outcome = HeadOutcome::complete; return out;
      case HeadBuffer::State::too_large: out.outcome = HeadOutcome::too_large; return out;
    }
  }
}

}  // namespace zentrova::platform
