// One running instance per user: a lock file and a unix socket in the runtime folder
// (XDG_RUNTIME_DIR, else a private folder of our own in the user's cache folder). The first process holds the lock and
// listens; a later process finds the lock taken, checks that the listener runs as the same
// user, hands its argument list and working folder over the socket and is told to end. The
// running process checks the same of its peer. Built on the loopback kit (sockets.h).
//
// Threads: acquire on any thread; the hand-over handler runs on the guard's listener thread,
// which the guard owns and joins in `release`.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/sockets.h"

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
  // instance that holds the lock but does not listen yet. `user` is who the running instance
  // and the peers of our socket must run as (this process's user; tests pass another).
  struct Acquired {
    std::unique_ptr<SingleInstance> guard;
    bool handed_over = false;
  };
  static Result<Acquired> acquire(const std::filesystem::path& runtime_dir, const std::string& name,
                                  const HandOver& mine, Handler on_hand_over, int connect_wait_ms = 5000,
                                  uid_t user = ::getuid());

  // The runtime folder: $XDG_RUNTIME_DIR when set, else `private_runtime_dir` in the user's
  // cache folder ($XDG_CACHE_HOME, else ~/.cache; made when missing). Never the shared
  // temporary folder, where another user could make our folder first.
  static Result<std::filesystem::path> default_runtime_dir();

  // "<base>/zentrova-<uid>", created with mode 0700 when missing. An existing entry is used only
  // when it is a folder (not a link) owned by `uid` that no one else may enter; otherwise it is
  // refused, since another user could have made it to take our hand-over.
  static Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& base, uid_t uid);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening (joining the listener thread) and releases the lock (before a restart
  // starts the program anew).
  void release();

 private:
  SingleInstance(UniqueFd lock, UniqueFd listener, Waker stop, std::filesystem::path socket_path, Handler handler,
                 uid_t user);
  void listen_loop(std::stop_token stop);
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  Waker stop_;
  std::filesystem::path socket_path_;
  Handler handler_;
  uid_t user_;
  std::jthread listener_;
};

}  // namespace zentrova::platform
