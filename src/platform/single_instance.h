// One running instance per user: a lock file and a unix socket in the runtime folder
// (XDG_RUNTIME_DIR). The first process holds the lock and listens; a later process finds the
// lock taken, hands its argument list and working folder to the running one over the socket
// and is told to end. The running process checks that the peer runs as the same user.
//
// Threads: acquire on any thread; the hand-over handler runs on the guard's listener thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace zentrova::platform {

struct HandOver {
  std::vector<std::string> args;  // the second launch's arguments, program path first
  std::string working_folder;
};

class SingleInstance {
 public:
  using Handler = std::function<void(HandOver)>;

  // Either this process now holds the guard (`guard` set), or its hand-over reached the
  // running instance (`handed_over` true). `connect_wait_ms` bounds the wait for a running
  // instance that holds the lock but does not listen yet.
  struct Acquired {
    std::unique_ptr<SingleInstance> guard;
    bool handed_over = false;
  };
  static Result<Acquired> acquire(const std::filesystem::path& runtime_dir, const std::string& name,
                                  const HandOver& mine, Handler on_hand_over, int connect_wait_ms = 5000);

  // The runtime folder: $XDG_RUNTIME_DIR, else a private folder under /tmp.
  static std::filesystem::path default_runtime_dir();

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening and releases the lock (before a restart starts the program anew).
  void release();

 private:
  SingleInstance() = default;
  void listen_loop();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace zentrova::platform
