// Waiting on a condition instead of sleeping a fixed time: the check runs every few
// milliseconds until it holds or the (generous) limit passes, so a test is as fast as the
// machine allows and still holds on a slow, shared one.
#pragma once

#include <chrono>
#include <thread>

namespace zentrova::testing {

// Answers whether `done()` became true within `limit`.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace zentrova::testing
