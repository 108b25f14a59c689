/*
 * Reads one HTTP POST per loopback connection and turns its body into a JSON document for the game
 * handler. Each connection gets a GsiSession whose GsiRequestReader is fed chunks until it settles
 * on a verdict, and the session maps that verdict to a loop step: wait, send the fixed reply, or
 * drop. Only after the reply has gone out does after_reply take the body, check its nesting depth,
 * parse it and call the handler, logging any exception. GsiListener::start binds the port, builds
 * a ConnectionLoop whose session factory shares one handler and app, and runs the loop on its own
 * thread until the destructor stops and joins it.
 */
#include "gsi/listener.h"

#include <charconv>
#include <exception>
#include <system_error>

#include "core/ascii.h"
#include "core/log.h"
#include "gsi/text.h"

namespace zentrova::gsi {

namespace {

// The decimal value of a Content-Length: an optional '+', then one digit or more, no overflow.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  // A single leading '+' is dropped; a '+' alone then leaves nothing and fails. Example: "+42"
  // gives 42, while "4 2" and "-1" give nothing.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  // Any non-digit rejects the whole value, including a space left inside it.
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Values above the largest 64-bit count make from_chars report out of range, so an oversized
  // length fails here instead of wrapping.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// The first Content-Length line of the header block decides.
std::optional<std::uint64_t> content_length(std::string_view block) {
  // Headers start after the first newline, which skips the request line.
  std::size_t pos = block.find('\n');
  if (pos == std::string_view::npos) return std::nullopt;  // only the request line
  pos += 1;
  // Each pass takes one line ending at '\n' or at the block's end; a trailing '\r' is cut, so CRLF
  // and bare LF heads both work.
  while (pos <= block.size()) {
    std::size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trim_unicode(line.substr(0, colon));
      // The name is compared case-insensitively after trimming; the first matching header returns
      // even when its value is bad, so a later duplicate is never looked at.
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
      // A backslash inside a string skips the next character, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // Example with limit 2: "[[1]]" passes, while "[[[1]]]" fails on the third '['. A closer at
      // depth 0 is ignored.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

// Every reply has an empty body and asks to close, e.g. "HTTP/1.1 200 OK", then Content-Length 0
// and Connection close.
std::string gsi_reply(std::string_view status) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out.append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return out;
}

GsiRequestReader::Verdict GsiRequestReader::decide(std::string_view status) {
  status_ = status;
  // Error replies drop any partial body, so take_body has nothing to hand out.
  if (status != kStatusOk) body_.clear();
  return verdict_ = Verdict::reply;
}

GsiRequestReader::Verdict GsiRequestReader::feed(std::string_view bytes) {
  // Once a verdict is reached, later bytes are ignored and the same verdict comes back.
  if (verdict_ != Verdict::more) return verdict_;
  // An unset length_ means the head is still being collected; once it is set, chunks go straight
  // to the body.
  if (!length_) {
    switch (head_.feed(bytes)) {
      case platform::HeadBuffer::State::need_more: return verdict_;
      case platform::HeadBuffer::State::too_large: return decide(kStatusHeaderTooLarge);
      case platform::HeadBuffer::State::complete: break;
    }
    // The head is checked as lossy UTF-8 text and must begin with exactly "POST ", case-sensitive.
    std::string block = utf8_lossy(head_.head());
    if (block.empty() || block.compare(0, 5, "POST ") != 0) return decide(kStatusMethod);
    auto length = content_length(block);
    if (!length) return decide(kStatusLength);
    // Example: a Content-Length of 70000 exceeds 65536 and gets 413 before any body byte is kept.
    if (*length > kGsiBodyLimit) return decide(kStatusTooLarge);
    length_ = length;
    // Bytes that arrived in the same read after the blank line begin the body.
    body_ = std::string(head_.rest());
  } else {
    body_.append(bytes);
  }
  if (body_.size() < *length_) return verdict_;
  // Anything past the declared length, such as a second pipelined request, is cut off; a length of
  // 0 answers at once.
  body_.resize(static_cast<std::size_t>(*length_));
  return decide(kStatusOk);
}

std::optional<std::string> GsiRequestReader::take_body() {
  // Only a 200 verdict yields a body, and the body is moved out.
  if (verdict_ != Verdict::reply || status_ != kStatusOk) return std::nullopt;
  return std::move(body_);
}

std::optional<Json> parse_gsi_body(std::string_view body) {
  // The depth scan runs before parse_json, so a deeply nested body is refused without being
  // parsed.
  if (!depth_within(body, kGsiMaxDepth)) return std::nullopt;
  return parse_json(body);
}

namespace {

// One connection of a listener: its request reader, then the handler once the reply is out.
class GsiSession final : public platform::ConnectionSession {
 public:
  GsiSession(const GsiHandler& handler, const host::App& app) : handler_(handler), app_(app) {}

  platform::Step on_bytes(std::string_view bytes) override { return step(reader_.feed(bytes)); }
  // end() sets drop unconditionally, so a peer that closes its side before the request is complete
  // gets no reply.
  platform::Step on_end() override { return step(reader_.end()); }

  // Every outcome keeps the loop serving: a missing body, an unreadable document or a throwing
  // handler only skips this connection's document.
  platform::AfterReply after_reply() override {
    auto body = reader_.take_body();
    if (!body) return platform::AfterReply::keep_serving;
    auto doc = parse_gsi_body(*body);
    if (!doc) return platform::AfterReply::keep_serving;
    try {
      // This runs on the listener thread, so a slow handler holds up the other connections of this
      // port.
      handler_(app_, *doc);
    } catch (const std::exception& e) {
      log_line("gsi", std::string("the state handler failed: ") + e.what());
    }
    return platform::AfterReply::keep_serving;
  }

 private:
  platform::Step step(GsiRequestReader::Verdict v) {
    switch (v) {
      case GsiRequestReader::Verdict::more: return platform::Step::more();
      case GsiRequestReader::Verdict::reply: return platform::Step::answer(gsi_reply(reader_.status()));
      case GsiRequestReader::Verdict::drop: break;
    }
    return platform::Step::drop();
  }

  // These refer into the pair held by the session factory, so they stay valid only while the loop
  // keeps that factory.
  const GsiHandler& handler_;
  const host::App& app_;
  GsiRequestReader reader_;
};

}  // namespace

Result<std::unique_ptr<GsiListener>> GsiListener::start(std::uint16_t port, GsiHandler handler, host::App app,
                                                        ListenerTiming timing) {
  platform::ListenOptions options;
  options.port = port;
  options.backlog = 128;
  options.reuse_address = true;
  auto socket = platform::listen_loopback(options);
  // A bind failure, such as a port already in use, is returned as the error.
  if (!socket) return std::move(socket).take_error();
  platform::LoopLimits limits;
  limits.max_connections = timing.max_connections;
  limits.read_timeout = timing.io_timeout;
  limits.deadline = timing.request_deadline;
  limits.chunk_bytes = kGsiChunk;
  // The handler and the application handle live in the factory, which the loop keeps as long
  // as it serves.
  auto shared = std::make_shared<std::pair<GsiHandler, host::App>>(std::move(handler), std::move(app));
  // The factory captures the shared pointer by value, and each accepted connection gets a fresh
  // session and reader.
  auto loop = platform::ConnectionLoop::create(std::move(socket->fd), limits, [shared] {
    return std::make_unique<GsiSession>(shared->first, shared->second);
  });
  if (!loop) return std::move(loop).take_error();
  std::unique_ptr<GsiListener> listener(new GsiListener(std::move(*loop), socket->port));
  try {
    // The thread uses the raw loop pointer that the listener owns, and run's result is discarded.
    listener->thread_ = std::jthread([raw = listener->loop_.get()] { (void)raw->run(); });
  } catch (const std::system_error& e) {
    return error(e.what());
  }
  return listener;
}

GsiListener::~GsiListener() {
  // stop is called before the join, so the join waits on a loop that has been told to end.
  loop_->stop();
  if (thread_.joinable()) thread_.join();
}

bool start_gsi_listener(std::uint16_t port, GsiHandler handler, host::App app) {
  // links is fetched first because app is moved into start on the next line.
  auto links = links_of(app);
  auto listener = GsiListener::start(port, std::move(handler), std::move(app), links->listener_timing());
  if (!listener) {
    log_line("gsi", "port " + std::to_string(port) + " is busy: " + listener.error());
    return false;
  }
  // On success the links object takes ownership, which keeps the listener and its thread alive.
  links->keep_listener(std::move(*listener));
  return true;
}

}  // namespace zentrova::gsi
