// Invoking the application's commands in tests the way the page does (through the dispatcher's
// one command table), and a main loop that only records the exit it is asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/app.h"
#include "shell/dispatcher.h"

namespace zentrova::testing {

// Starts a command and answers a future for its one answer.
inline std::future<host::Answer> invoke_async(const host::App& app, const std::string& name, Json body) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  auto fut = promise->get_future();
  host::InvokeRequest r;
  r.command = name;
  r.body = std::move(body);
  r.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
  if (!shell::dispatch_command(app, r)) {
    promise->set_value(host::Answer::fail_text("Command " + name + " not found"));
  }
  return fut;
}

// Invokes a command and waits for its answer (a "timed out" error after the timeout).
inline host::Answer invoke(const host::App& app, const std::string& name, Json body,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto fut = invoke_async(app, name, std::move(body));
  if (fut.wait_for(timeout) != std::future_status::ready) return host::Answer::fail_text("timed out");
  return fut.get();
}

// The error text of an answer, or "" for a success.
inline std::string error_of(const host::Answer& a) {
  if (a.kind != host::Answer::Kind::error) return "";
  return a.json.is_string() ? a.json.get<std::string>() : a.json.dump();
}

// A main loop without a display: dispatched work runs at once on the calling thread; quit is
// recorded.
class RecordingLoop : public host::MainLoop {
 public:
  void dispatch(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void quit(int exit_code) override {
    {
      std::lock_guard lock(mu_);
      code_ = exit_code;
      ++quits_;
    }
    cv_.notify_all();
  }
  // The exit code once quit was asked for.
  std::optional<int> wait_quit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return quits_ > 0; });
    return quits_ > 0 ? std::optional<int>(code_) : std::nullopt;
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int code_ = -1;
  int quits_ = 0;
};

}  // namespace zentrova::testing
