// The queue of captured samples between one capture (the producer) and its loopback server
// (the consumer). Shared by both through a shared_ptr; every access holds its mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace zentrova::recorder {

struct SampleQueue {
  std::mutex mu;
  std::deque<float> samples;    // interleaved by frame, oldest first
  std::size_t last_append = 0;  // samples added by the most recent append
};

// Appends `count` samples; sets last_append; then drops the oldest samples until at most
// `limit_samples` remain.
void push_samples(SampleQueue& queue, std::size_t limit_samples, const float* samples, std::size_t count);

}  // namespace zentrova::recorder
