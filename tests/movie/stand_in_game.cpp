#include "movie/stand_in_game.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zentrova::movie::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Splits on semicolons outside double quotes, keeping the quotes and trimming only spaces. For
// example, `echo a; x "b;c"` gives ["echo a", "x \"b;c\""]. An empty line yields one empty string.
std::vector<std::string> split_commands(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  for (auto& s : out) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return out;
}

// rfind starting at position 0 can only match at the front, so this is a prefix test.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Strips one pair of quotes only when both ends are quotes, so a lone `"` (size 1) is returned
// unchanged.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

void write_small(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads back the real port into port_. Any socket
// failure aborts the process. The thread starts last so run sees both descriptors ready.
StandInGame::StandInGame(StandInFaults faults, double ticks_per_second, std::uint16_t port)
    : faults_(faults), ticks_per_second_(ticks_per_second) {
  // These names are the only settings recognised by run_one, and commands() hides bare queries of
  // them.
  settings_ = {{"volume", "0.4"}, {"voice_enable", "0"}, {"r_drawviewmodel", "1"}, {"cl_drawhud", "1"}};
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "stand-in game: cannot listen\n");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

// One eventfd write wakes the poll in both run and serve, and the thread is joined before the
// descriptors it polls are closed.
StandInGame::~StandInGame() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  ::close(listen_fd_);
}

std::vector<std::string> StandInGame::transcript() const {
  std::lock_guard lock(m_);
  return transcript_;
}

std::vector<std::string> StandInGame::commands() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& l : transcript_) {
    // Only an exact setting name (a query) is filtered, so a set such as "volume 0.5" still
    // appears.
    if (starts_with(l, "echo zentrova_done_") || l == "mirv_campath print" || settings_.contains(l)) continue;
    out.push_back(l);
  }
  return out;
}

std::vector<StandInTake> StandInGame::takes() const {
  std::lock_guard lock(m_);
  return takes_;
}

std::map<std::string, std::string> StandInGame::settings() const {
  std::lock_guard lock(m_);
  return settings_;
}

void StandInGame::set_setting(const std::string& name, const std::string& value) {
  std::lock_guard lock(m_);
  settings_[name] = value;
}

void StandInGame::set_make_take(std::function<void(const StandInTake&)> make) {
  std::lock_guard lock(m_);
  make_take_ = std::move(make);
}

bool StandInGame::paused() const {
  std::lock_guard lock(m_);
  return !playing_;
}

bool StandInGame::quitted() const {
  std::lock_guard lock(m_);
  return quit_;
}

// Connections are served synchronously, one after another. After a quit the thread ends without
// accepting more, and a poll error other than EINTR also ends it.
void StandInGame::run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (p[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
      std::lock_guard lock(m_);
      if (quit_) return;
    }
  }
}

void StandInGame::serve(int fd) {
  std::string pending;
  std::size_t received = 0;
  auto last = Clock::now();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    ::poll(p, 2, 2);
    if (p[1].revents) return;
    {
      std::lock_guard lock(m_);
      const auto now = Clock::now();
      if (playing_) {
        const double before = tick_;
        tick_ += std::chrono::duration<double>(now - last).count() * ticks_per_second_;
        const double after = tick_;
        // tick_ is rewound so each fired command sees its own tick. With 64 ticks per second, 0.5
        // s elapsed and before 100, after becomes 132: ticks 100 to 131 fire now, and 132 waits
        // for the next pass because lower_bound(after) excludes it.
        tick_ = before;
        // Scheduled commands of every tick passed, in tick order; a pause stops there.
        auto it = schedule_.lower_bound(static_cast<std::uint32_t>(before));
        const auto end = schedule_.lower_bound(static_cast<std::uint32_t>(after));
        bool stopped = false;
        for (; it != end; ++it) {
          tick_ = it->first;
          const std::size_t seeks = seeks_;
          for (const auto& line : it->second)
            for (const auto& c : split_commands(line)) run_one(fd, c);
          // A pause stops playback here; a seek goes on from its target.
          if (!playing_ || seeks_ != seeks) {
            stopped = true;
            break;
          }
        }
        // When stopped, tick_ stays at the pausing entry's tick or at the seek target that run_one
        // set.
        if (!stopped) tick_ = after;
      }
      last = now;
    }
    // POLLHUP and POLLERR still reach read, which then returns zero or an error and ends serve.
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    // Only complete lines are handled, and a trailing partial line waits in pending for more
    // bytes.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::lock_guard lock(m_);
      transcript_.push_back(line);
      ++received;
      // With drop_after 3, the third line is logged but never handled before the connection
      // closes.
      if (faults_.drop_after && received >= faults_.drop_after) return;
      handle(fd, line);
      if (quit_) return;
    }
  }
}

void StandInGame::print(int fd, const std::string& line) {
  // mute suppresses every reply. MSG_NOSIGNAL avoids SIGPIPE when the peer has gone, and send
  // errors are ignored.
  if (faults_.mute) return;
  const std::string out = line + "\r\n";
  (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

void StandInGame::handle(int fd, const std::string& line) {
  for (const auto& c : split_commands(line)) run_one(fd, c);
}

void StandInGame::run_one(int fd, const std::string& c) {
  if (starts_with(c, "echo ")) {
    if (faults_.odd_bytes) print(fd, "odd \xff\xfe bytes");
    print(fd, c.substr(5));
  } else if (c == "mirv_campath print") {
    print(fd, "Current tick: " + std::to_string(static_cast<std::uint32_t>(tick_)) + "   ");
  } else if (c == "demo_pause") {
    playing_ = false;
  } else if (c == "demo_resume") {
    playing_ = true;
  } else if (starts_with(c, "demo_gototick ")) {
    // Offset 14 skips "demo_gototick ". Bumping seeks_ is how the schedule loop in serve detects a
    // seek.
    tick_ = std::strtod(c.c_str() + 14, nullptr);
    ++seeks_;
    if (!faults_.seek_silent) print(fd, "Demo Skipping finished at tick " + std::to_string(static_cast<int>(tick_)));
  } else if (starts_with(c, "mirv_cmd addAtTick ")) {
    // `mirv_cmd addAtTick 500 "echo hi; demo_pause"` stores `echo hi; demo_pause` under tick 500.
    // Because split_commands keeps quotes, the inner semicolon survives the first split and is
    // only split again when the entry fires.
    std::istringstream in(c.substr(19));
    std::uint32_t tick = 0;
    in >> tick;
    std::string rest;
    std::getline(in, rest);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    schedule_[tick].push_back(unquote(rest));
  } else if (c == "mirv_cmd clear") {
    schedule_.clear();
  } else if (starts_with(c, "mirv_streams record name ")) {
    // Offset 25 skips "mirv_streams record name "; 24 below likewise skips the fps prefix.
    takes_folder_ = unquote(c.substr(25));
  } else if (starts_with(c, "mirv_streams record fps ")) {
    fps_ = static_cast<std::uint32_t>(std::strtoul(c.c_str() + 24, nullptr, 10));
  } else if (c == "mirv_streams record start") {
    if (takes_folder_.empty()) return;  // nothing named where takes go: nothing is written
    recording_ = true;
    current_ = {};
    char name[32];
    // Takes are numbered from the count of finished takes, so the third take goes to take0003.
    std::snprintf(name, sizeof name, "take%04zu", takes_.size() + 1);
    current_.folder = takes_folder_ / name;
    current_.start_tick = static_cast<std::uint32_t>(tick_);
    current_.fps = fps_;
    std::error_code ec;
    // A failure to create the folder is ignored through ec.
    std::filesystem::create_directories(current_.folder, ec);
  } else if (c == "mirv_streams record end") {
    if (!recording_) return;
    recording_ = false;
    current_.end_tick = static_cast<std::uint32_t>(tick_);
    if (make_take_) {
      // The hook runs while m_ is held.
      make_take_(current_);
    } else {
      write_small(current_.folder / "video.mp4", "video");
      write_small(current_.folder / "audio.wav", "audio");
    }
    takes_.push_back(current_);
  } else if (c == "quit") {
    quit_ = true;
  } else if (auto sp = c.find(' '); sp == std::string::npos) {
    if (auto it = settings_.find(c); it != settings_.end()) print(fd, c + " = \"" + it->second + "\" ( def. \"1\" )");
  } else if (auto it = settings_.find(c.substr(0, sp)); it != settings_.end()) {
    it->second = unquote(c.substr(sp + 1));
  }
}

// Generates a lavfi test pattern and optional sine audio with ffmpeg. An fps of 0 falls back to
// 60, and silent skips the audio. The result is false if either ffmpeg run fails.
bool write_test_take(const StandInTake& take, double seconds, bool silent) {
  const std::string video = (take.folder / "video.mp4").string();
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=%u -t %.3f "
                "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '%s'",
                take.fps ? take.fps : 60, seconds, video.c_str());
  if (std::system(cmd) != 0) return false;
  if (silent) return true;
  const std::string audio = (take.folder / "audio.wav").string();
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t %.3f "
                "-ac 2 -c:a pcm_s16le '%s'",
                seconds, audio.c_str());
  return std::system(cmd) == 0;
}

// Reads the container duration as text from ffprobe. It returns -1 when popen fails or nothing is
// printed, and atof gives 0 for non-numeric output.
double probe_seconds(const std::filesystem::path& file) {
  const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  return read ? std::atof(buf) : -1;
}

}  // namespace zentrova::movie::testing
