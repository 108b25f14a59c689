#include "demos/avatar_lookups.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/log.h"

namespace zentrova::demos {

struct AvatarLookups::Call {
  Lookup lookup;
  CancelToken stop;
  std::mutex mu;
  std::map<std::string, std::string> found;
  std::size_t left = 0;  // lookups of this call not ended yet
  Reply reply;           // empty once answered
};

AvatarLookups::AvatarLookups(std::size_t slots, std::size_t max_waiting)
    : slots_(std::max<std::size_t>(slots, 1)), max_waiting_(max_waiting) {}

AvatarLookups::~AvatarLookups() {
  // No call waits for a time limit any more: each is answered when its lookups, all cancelled
  // now, have ended; the waiting ones end at once.
  timers_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;  // from here no lookup starts
    threads.swap(threads_);
  }
  closed_.cancel();
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void AvatarLookups::start(const std::vector<std::string>& ids, Lookup lookup, std::chrono::milliseconds limit,
                          Reply reply) {
  auto call = std::make_shared<Call>();
  call->lookup = std::move(lookup);
  call->stop = closed_.child();
  call->reply = std::move(reply);
  std::size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      // Counted before the first job can run, so that no lookup ends the call early.
      std::lock_guard call_lock(call->mu);
      for (const auto& id : ids) {
        if (waiting_.size() >= max_waiting_) break;  // the rest of the ids are not looked up this time
        waiting_.push_back(Job{call, id});
        ++call->left;
        ++queued;
      }
      while (threads_.size() < slots_ && threads_.size() < running_ + waiting_.size()) {
        try {
          threads_.emplace_back([this] { worker(); });
        } catch (const std::system_error& e) {
          log_line("demo movie", std::string("could not start an avatar lookup thread: ") + e.what());
          break;
        }
      }
      if (threads_.empty() && queued > 0) {  // nobody would ever take them
        std::erase_if(waiting_, [&](const Job& j) { return j.call == call; });
        call->left = 0;
        queued = 0;
      }
    }
  }
  if (queued == 0) {
    finish(call);
    return;
  }
  cv_.notify_all();
  const std::weak_ptr<Call> weak = call;
  const auto timer = timers_.run_after(limit, [this, weak] {
    if (auto due = weak.lock()) finish(due);
  });
  if (timer == 0) finish(call);  // no time limit can be kept: answer now rather than never
}

void AvatarLookups::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // closing, and nothing left to end
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    const bool start_lookup = !closing_;
    lock.unlock();
    run(job, start_lookup);
    job.call.reset();  // the last lookup of an answered call frees it here, outside the lock
    lock.lock();
    --running_;
  }
}

void AvatarLookups::run(const Job& job, bool start_lookup) {
  std::optional<std::string> url;
  if (start_lookup && !job.call->stop.cancelled()) {
    try {
      url = job.call->lookup(job.id, job.call->stop);
    } catch (const std::exception&) {
      url.reset();  // a lookup that failed abnormally finds nothing
    }
  }
  bool last = false;
  {
    std::lock_guard lock(job.call->mu);
    if (url && job.call->reply) job.call->found[job.id] = std::move(*url);
    last = --job.call->left == 0;
  }
  if (last) finish(job.call);
}

void AvatarLookups::finish(const std::shared_ptr<Call>& call) {
  Reply reply;
  std::map<std::string, std::string> found;
  {
    std::lock_guard lock(call->mu);
    if (!call->reply) return;
    reply = std::move(call->reply);
    call->reply = nullptr;
    found = std::move(call->found);
  }
  call->stop.cancel();
  {
    std::lock_guard lock(mu_);
    std::erase_if(waiting_, [&](const Job& j) { return j.call == call; });
  }
  reply(std::move(found));
}

std::size_t AvatarLookups::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t AvatarLookups::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::size_t AvatarLookups::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace zentrova::demos
