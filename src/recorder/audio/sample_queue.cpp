/*
 * Appends a capture callback's samples under the queue's mutex and then discards the oldest ones
 * beyond the limit, so a stalled consumer bounds memory instead of growing it.
 */
#include "recorder/audio/sample_queue.h"

namespace zentrova::recorder {

void push_samples(SampleQueue& queue, std::size_t limit_samples, const float* samples, std::size_t count) {
  std::lock_guard lock(queue.mu);
  queue.samples.insert(queue.samples.end(), samples, samples + count);
  queue.last_append = count;
  if (queue.samples.size() > limit_samples) {
    queue.samples.erase(queue.samples.begin(),
                        queue.samples.begin() + static_cast<std::ptrdiff_t>(queue.samples.size() - limit_samples));
  }
}

}  // namespace zentrova::recorder
