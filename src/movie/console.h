// The game's network console: a plain-text TCP console that the game opens on a loopback port
// when HLAE starts it with "-netconport". Every command of the filming goes out over one
// `ConsoleConnection`, and every line the game prints comes back over the same socket.
//
// A command is matched with its output by an echo marker: `request` sends the command and then
// "echo zentrova_done_<pid>_<n>", and collects the lines printed until the marker comes back.
// Watched texts count the lines that contained them (a seek's "Demo Skipping finished", a shot's
// end), so that an event that came while another wait was running is not missed.
//
// Threads: a connection belongs to the job's thread, which does every write, wait and count. Its
// reader thread only reads the socket and queues lines; the connection owns it and joins it when
// it is destroyed (the socket is shut down first, so the join is prompt).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "movie/film_errors.h"

namespace zentrova::movie {

using Millis = std::chrono::milliseconds;

// The waits of the console and the filming. The defaults are the real ones; tests shorten them.
struct ConsoleTimings {
  Millis connect_attempt{2000};     // one connection attempt
  Millis connect_retry{2000};       // between attempts
  Millis line_poll{250};            // one wait for a line (the cancel token is read in between)
  Millis playing_deadline{180000};  // the demo must play past tick 64 within this
  Millis playing_query{3000};       // one "mirv_campath print" while waiting for playback
  Millis playing_retry{2000};       // between playback checks
};

// The answer of `ConsoleConnection::request`.
struct ConsoleReply {
  enum class Kind : std::uint8_t { lines, timed_out, failed };
  Kind kind = Kind::lines;
  std::vector<std::string> lines;  // kind lines: what the command printed, the marker's line excluded
  FilmError error = FilmError::cs2_not_started;  // kind failed
};

// The queue between the reader thread and the job thread.
class ConsoleLines {
 public:
  enum class Take : std::uint8_t { line, timed_out, closed };
  void push(std::string line);
  void close();
  // Waits up to `wait` for a line; a line that is waiting is taken even after the close.
  Take take(std::string& out, Millis wait);
  // A waiting line without waiting.
  bool try_take(std::string& out);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

class ConsoleConnection {
 public:
  // Takes the connected socket; starts the reader on a duplicate of it. Null when the duplicate
  // or the thread cannot be made (the socket is closed then).
  static std::unique_ptr<ConsoleConnection> start(int fd, ConsoleTimings timings);
  ~ConsoleConnection();
  ConsoleConnection(const ConsoleConnection&) = delete;
  ConsoleConnection& operator=(const ConsoleConnection&) = delete;

  // Writes the text and "\n" in full. A text with a line break or a NUL would run as more than
  // one command: refused with recordFailed, nothing written. A failed write: cs2NotStarted.
  FilmStatus send(std::string_view text);
  // Sends the command and its echo marker and collects its output until the marker comes back.
  ConsoleReply request(std::string_view command, Millis timeout, const CancelToken& cancel);
  // `request` with a time-out as consoleFailed.
  FilmResult<std::vector<std::string>> command(std::string_view command, Millis timeout, const CancelToken& cancel);
  // Waits for a line that contains `text`: true when one came, false when the time ran out.
  FilmResult<bool> wait_line(std::string_view text, Millis timeout, const CancelToken& cancel);
  // Registers a watched text, or sets the count of a registered one back to 0.
  void watch(std::string_view text);
  // How many lines contained the watched text since it was registered or reset; 0 when unknown.
  std::uint32_t watched_count(std::string_view text) const;

  const ConsoleTimings& timings() const { return timings_; }

 private:
  struct Watch {
    std::string text;
    std::uint32_t count = 0;
  };
  ConsoleConnection(int fd, ConsoleTimings timings);
  void count(std::string_view line);

  int fd_ = -1;
  ConsoleTimings timings_;
  std::shared_ptr<ConsoleLines> lines_;
  std::vector<Watch> watches_;
  std::uint32_t counter_ = 0;
  std::thread reader_;
};

// A port that was free on 127.0.0.1 a moment ago; none when the system gives none.
std::optional<std::uint16_t> free_local_port();

// Connects to 127.0.0.1:port, trying again every `connect_retry` until `timeout` has passed
// (at least one attempt). cs2NotStarted when nothing answered; cancelled when the token is set
// (before any attempt, too).
FilmResult<std::unique_ptr<ConsoleConnection>> connect_console(std::uint16_t port, Millis timeout,
                                                               const CancelToken& cancel,
                                                               const ConsoleTimings& timings = {});

// The demo tick in the output of "mirv_campath print": the digits after the first "Current tick:"
// of the first line that has some that fit in 32 bits.
std::optional<std::uint32_t> current_tick(const std::vector<std::string>& lines);

// The value in the output of a setting query ("volume" prints volume = "0.5" or similar): after
// the first "=", blanks and double quotes skipped, up to the next quote or blank; the first line
// with a non-empty value.
std::optional<std::string> cvar_value(const std::vector<std::string>& lines);

// Waits until the demo plays past tick 64: cs2NotStarted when it does not within the deadline.
FilmStatus wait_demo_playing(ConsoleConnection& console, const CancelToken& cancel);

// Sleeps for the duration; cancelled as soon as the token is set.
FilmStatus sleep_cancellable(Millis duration, const CancelToken& cancel);

// A value or path for a console command, in double quotes. None when it holds a double quote,
// a semicolon, a line break or a NUL, which would end the value or the command early.
std::optional<std::string> console_quoted(std::string_view value);

// The command that gives a setting a value read back from the game: the name, a blank and the
// value quoted as above; none when the value cannot be quoted. Values come from the game's
// output, so they are quoted like paths: "1;unbindall" sent bare would run a second command.
std::optional<std::string> setting_command(std::string_view name, std::string_view value);

// Console settings saved before the filming and sent back once on the way out of it, however
// the filming ended (done, failed or cancelled); failed sends are ignored. A value that cannot
// be quoted is not kept (a diagnostic line names the setting) and so never sent.
class SavedConsoleSettings {
 public:
  explicit SavedConsoleSettings(ConsoleConnection& console) : console_(console) {}
  ~SavedConsoleSettings() { put_back(); }
  SavedConsoleSettings(const SavedConsoleSettings&) = delete;
  SavedConsoleSettings& operator=(const SavedConsoleSettings&) = delete;

  void keep(std::string_view name, std::string_view value);
  void put_back();

 private:
  ConsoleConnection& console_;
  std::vector<std::string> commands_;  // in the order kept
};

}  // namespace zentrova::movie
