// A small limit on the size of any file this process (and every child it starts from now on)
// writes: a write past it fails with EFBIG ("File too large") as a full disk fails with
// ENOSPC, without filling a disk. SIGXFSZ is ignored while the limit holds, so the writer sees
// the error instead of being killed. Both are restored at the end of the scope.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace zentrova::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    struct rlimit small = saved_;
    small.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  struct sigaction saved_action_ {};
  bool ok_ = false;
};

}  // namespace zentrova::testing
