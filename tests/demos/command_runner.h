// Runs commands through the application's dispatcher as the page would, and records events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/app.h"
#include "shell/dispatcher.h"

namespace zentrova::testing {

// The command's answer (waits for an asynchronous one).
inline host::Answer call(const host::App& app, const std::string& command, Json body = Json::object()) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  auto future = promise->get_future();
  host::InvokeRequest r;
  r.command = command;
  r.body = std::move(body);
  r.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
  EXPECT_TRUE(shell::dispatch_command(app, r)) << command;
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << command << " did not answer";
    return host::Answer::fail_text("<no answer>");
  }
  return future.get();
}

// The error text of a rejected command, or "<answered>".
inline std::string rejection_of(const host::Answer& a) {
  if (a.kind != host::Answer::Kind::error || !a.json.is_string()) return "<answered>";
  return a.json.get<std::string>();
}

// Every payload of one event name, from the time of construction.
class Events {
 public:
  Events(const host::App& app, const std::string& name) : app_(app) {
    id_ = app.events().listen(name, [this](const Json& payload) {
      std::lock_guard lock(mu_);
      payloads_.push_back(payload);
    }).value();
  }
  ~Events() { app_.events().unlisten(id_); }
  std::vector<Json> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  // Waits until at least `count` arrived; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (payloads().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  host::App app_;
  std::uint64_t id_ = 0;
  mutable std::mutex mu_;
  std::vector<Json> payloads_;
};

}  // namespace zentrova::testing
