// The loopback kit, part two: reading an HTTP/1.1 request head within limits. `HeadBuffer`
// collects bytes as they arrive (from a blocking read or a poll loop) and tells when the blank
// line that ends the head has come or the head grew past its limit; `parse_request_head` splits
// a head into its request line and header fields; `read_request_head` does the whole read on a
// blocking socket under a read time-out and an overall deadline.
//
// Threads: plain values; `read_request_head` blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sockets.h"

namespace zentrova::platform {

class HeadBuffer {
 public:
  enum class State : std::uint8_t { need_more, complete, too_large };

  // `max_bytes`: a buffer that holds more than this without the blank line is too large. The
  // blank line is looked for in everything received, so a head that ends inside the read that
  // crosses the limit still counts.
  explicit HeadBuffer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  State feed(std::string_view bytes);
  State state() const { return state_; }

  // Everything received so far.
  const std::string& bytes() const { return buf_; }
  // Once complete: the head without its blank line, and what followed it (the body's start).
  std::string_view head() const;
  std::string_view rest() const;

 private:
  std::size_t max_bytes_;
  std::string buf_;
  std::size_t end_ = std::string::npos;  // offset of "\r\n\r\n"
  State state_ = State::need_more;
};

struct RequestHead {
  std::string method;
  std::string target;   // as sent (escapes kept)
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;  // values without surrounding blanks

  // The first field of that name (ASCII case-insensitive), or null.
  const std::string* field(std::string_view name) const;
};

// Splits "METHOD TARGET VERSION" and the "Name: value" lines; nothing when the request line
// does not have its three parts or a field line has no colon.
std::optional<RequestHead> parse_request_head(std::string_view head);

struct HeadLimits {
  std::size_t max_bytes = 16 * 1024;
  std::chrono::milliseconds read_timeout{5000};  // longest wait for the next bytes
  std::chrono::milliseconds deadline{10000};     // the whole head, from the call
};

enum class HeadOutcome : std::uint8_t { complete, too_large, closed, timed_out, stopped };

struct HeadRead {
  HeadOutcome outcome = HeadOutcome::closed;
  HeadBuffer buffer{0};
};

// Reads a request head from a connected socket within the limits; a signalled waker stops it.
HeadRead read_request_head(int fd, const HeadLimits& limits, const Waker* waker = nullptr);

}  // namespace zentrova::platform
