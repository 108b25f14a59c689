// Calls a platform command the way the bridge does (after the access check) and waits for its
// answer, which may come from the blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/platform_commands.h"

namespace zentrova::shell::testing {

struct Answered {
  bool found = false;  // a platform command of that key exists
  std::optional<host::Answer> answer;

  bool ok() const { return answer && answer->kind != host::Answer::Kind::error; }
  const Json& json() const { return answer->json; }
  std::string error() const {
    if (!answer) return "no answer";
    if (answer->kind != host::Answer::Kind::error) return "";
    return answer->json.is_string() ? answer->json.get<std::string>() : answer->json.dump();
  }
  std::string bytes() const { return std::string(answer->raw.begin(), answer->raw.end()); }
};

// Starts a platform command and answers a future for its one answer (which may come much later).
inline std::future<host::Answer> start_platform(const PlatformContext& ctx, const std::string& key, host::Body body) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  auto answer = promise->get_future();
  host::InvokeRequest r;
  r.command = key;
  r.body = std::move(body);
  r.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
  if (!handle_platform_command(ctx, r)) promise->set_value(host::Answer::fail_text("Command " + key + " not found"));
  return answer;
}

inline Answered call_platform(const PlatformContext& ctx, const std::string& key, host::Body body = Json::object(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<host::Answer> answer;
  };
  auto wait = std::make_shared<Wait>();
  host::InvokeRequest r;
  r.command = key;
  r.body = std::move(body);
  r.responder = host::Responder([wait](host::Answer a) {
    std::lock_guard lock(wait->mu);
    wait->answer = std::move(a);
    wait->cv.notify_all();
  });
  Answered out;
  out.found = handle_platform_command(ctx, r);
  if (!out.found) return out;
  r.responder = host::Responder();  // only the body's copies remain
  std::unique_lock lock(wait->mu);
  wait->cv.wait_for(lock, timeout, [&] { return wait->answer.has_value(); });
  out.answer = wait->answer;
  return out;
}

}  // namespace zentrova::shell::testing
