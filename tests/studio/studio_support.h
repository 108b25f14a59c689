// What the studio tests share: commands through the real dispatcher, a log of the events, and
// media made with ffmpeg's test sources.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "host/app.h"
#include "host/bridge.h"
#include "platform/child_process.h"
#include "shell/dispatcher.h"

namespace zentrova::studio::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Invokes a command through the application's dispatcher and waits for its answer.
inline host::Answer call(const host::App& app, const std::string& command, host::Body body = Json::object(),
                         host::Headers headers = {}, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  auto answer = promise->get_future();
  host::InvokeRequest r;
  r.command = command;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
  app.invoke(std::move(r));
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << command << " did not answer";
    return host::Answer::fail_text("no answer");
  }
  return answer.get();
}

inline std::string error_text(const host::Answer& a) {
  return a.kind == host::Answer::Kind::error && a.json.is_string() ? a.json.get<std::string>() : std::string("<ok>");
}

// Every event of some names, in order, with a wait for a condition over them. The bus calls a
// listener outside its lock, so a call may still be running (or about to start) when the log
// has unlistened and gone: the listeners share the log's state instead of pointing into it.
class EventLog {
 public:
  using Events = std::vector<std::pair<std::string, Json>>;

  EventLog(const host::App& app, std::vector<std::string> names) : app_(app) {
    for (const auto& n : names) {
      auto id = app.events().listen(n, [shared = shared_, n](const Json& payload) {
        std::lock_guard lock(shared->mu);
        shared->events.emplace_back(n, payload);
        shared->cv.notify_all();
      });
      if (id) ids_.push_back(*id);
    }
  }
  ~EventLog() {
    for (auto id : ids_) app_.events().unlisten(id);
  }
  Events all() const {
    std::lock_guard lock(shared_->mu);
    return shared_->events;
  }
  // Waits until the predicate holds over the events so far; false at the time limit.
  bool wait_for(const std::function<bool(const Events&)>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] { return pred(shared_->events); });
  }
  // The states of "studio://proxy" events for one path, in order.
  std::vector<std::string> states_of(const std::string& path) const {
    std::vector<std::string> out;
    std::lock_guard lock(shared_->mu);
    for (const auto& [name, p] : shared_->events) {
      if (name == "studio://proxy" && p["path"] == path) out.push_back(p["state"].get<std::string>());
    }
    return out;
  }
  bool wait_state(const std::string& path, const std::string& state,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
    return wait_for(
        [&](const auto& events) {
          for (const auto& [name, p] : events) {
            if (name == "studio://proxy" && p["path"] == path && p["state"] == state) return true;
          }
          return false;
        },
        limit);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Events events;
  };
  host::App app_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::uint64_t> ids_;
};

// Runs ffmpeg with these arguments to its end; true when it succeeded.
inline bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  auto run = platform::run_child(args, std::chrono::seconds(300));
  return run.ok() && run->exit_code == 0;
}

// A test picture with a 1 kHz tone, H.264 in MP4.
inline fs::path make_video(const fs::path& path, int width, int height, int rate, double seconds, bool audio = true) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string dur = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + dur};
  if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" + dur});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (audio) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(path.string());
  EXPECT_TRUE(ffmpeg(args)) << path;
  return path;
}

// The width, height and frame rate of a file's first video stream, as ffprobe says.
inline std::string probe_video(const fs::path& path) {
  platform::SpawnOptions o;
  o.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
            "-of", "csv=p=0", path.string()};
  o.stdout_pipe = true;
  auto child = platform::spawn_child(o);
  if (!child) return "";
  int fd = (*child)->take_stdout();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  (*child)->wait();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// An executable shell script standing in for ffmpeg.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return path;
}

}  // namespace zentrova::studio::testing
