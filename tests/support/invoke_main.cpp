// zentrova-invoke: the headless harness. Hosts the application's state objects and command
// dispatcher without a window. Reads lines on standard input:
//   COMMAND [JSON]     invoke a command (JSON defaults to {})
//   sleep SECONDS      let time pass (events keep printing)
//   wait               wait until every command invoked so far has answered
//   # ...              a comment
// Prints one JSON line per answer ({"id","command","ok"|"error"|"rawBytes"}) and per event
// ({"event","payload"}). At the end of input it waits for outstanding answers (up to
// --timeout seconds, default 120), runs the exit handlers and exits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "host/app.h"
#include "shell/dispatcher.h"
#include "shell/states.h"

using zentrova::Json;
namespace host = zentrova::host;

namespace {

std::mutex out_mu;

void print_line(const Json& j) {
  std::lock_guard lock(out_mu);
  std::string s = j.dump();
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The main loop of the harness: jobs dispatched to the main thread run between input lines and
// while the harness waits.
class HeadlessLoop : public host::MainLoop {
 public:
  void dispatch(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void quit(int exit_code) override {
    std::lock_guard lock(mu_);
    quit_ = true;
    code_ = exit_code;
    cv_.notify_all();
  }

  // Runs main-thread jobs until the predicate holds or the deadline passes.
  template <class Pred>
  bool pump_until(std::chrono::steady_clock::time_point deadline, Pred done) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
      if (done() || quit_) return done();
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && jobs_.empty()) return done();
    }
  }
  void notify() { cv_.notify_all(); }
  bool quitting() {
    std::lock_guard lock(mu_);
    return quit_;
  }
  int code() {
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread::id main_ = std::this_thread::get_id();
  bool quit_ = false;
  int code_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int timeout_s = 120;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--timeout" && i + 1 < argc) timeout_s = std::atoi(argv[++i]);
  }

  host::App app = host::App::create();
  auto loop = std::make_shared<HeadlessLoop>();
  app.set_main_loop(loop);
  app.events().set_page_sink([](const std::string& name, const Json& payload) {
    print_line(Json{{"event", name}, {"payload", payload}});
  });
  zentrova::shell::register_states(app);
  app.set_command_handler([app](host::InvokeRequest& r) { return zentrova::shell::dispatch_command(app, r); });

  std::mutex count_mu;
  int outstanding = 0;
  int next_id = 1;
  auto all_answered = [&] {
    std::lock_guard lock(count_mu);
    return outstanding == 0;
  };

  std::string line;
  while (!loop->quitting() && std::getline(std::cin, line)) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    auto sp = line.find_first_of(" \t");
    std::string name = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);

    if (name == "sleep") {
      double secs = std::atof(rest.c_str());
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(secs * 1000));
      loop->pump_until(until, [] { return false; });
      continue;
    }
    if (name == "wait") {
      loop->pump_until(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s), all_answered);
      continue;
    }

    host::InvokeRequest req;
    req.command = name;
    if (rest.find_first_not_of(" \t") != std::string::npos) {
      // The bridge's own reading: repeated keys become the argument's fault.
      if (!host::parse_json_arguments(rest, req)) {
        print_line(Json{{"command", name}, {"harnessError", "body is not JSON"}});
        continue;
      }
    }
    int id = next_id++;
    {
      std::lock_guard lock(count_mu);
      ++outstanding;
    }
    req.responder = host::Responder([&, id, name](host::Answer a) {
      Json out{{"id", id}, {"command", name}};
      switch (a.kind) {
        case host::Answer::Kind::json: out["ok"] = a.json; break;
        case host::Answer::Kind::error: out["error"] = a.json; break;
        case host::Answer::Kind::raw: out["rawBytes"] = a.raw.size(); break;
      }
      print_line(out);
      {
        std::lock_guard lock(count_mu);
        --outstanding;
      }
      loop->notify();
    });
    app.invoke(std::move(req));
    // Let main-thread work queued by the command run before the next line.
    loop->pump_until(std::chrono::steady_clock::now(), [] { return false; });
  }

  loop->pump_until(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s), all_answered);
  int code = loop->quitting() ? loop->code() : (all_answered() ? 0 : 1);
  app.run_exit_handlers(code);
  // Work the exit handlers hand to the pool (the capture's graceful stop) ends before the process
  // does, as in the program's own shutdown, within the same bound.
  std::atomic<bool> joined{false};
  std::jthread closer([&app, &joined] {
    app.tasks().shutdown();
    joined = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!joined && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::fflush(stdout);
  if (!joined) std::_Exit(code);  // the closer is left to the process's end
  closer.join();
  std::_Exit(code);
}
