#pragma once
// A byte source over bytes in memory with a bad region [fail_at, fail_end), as a file on a failing disk:
// a read that reaches the region stops short before it, and every read starting inside it fails with
// EIO. Reads past the region and seeks succeed.
#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tickreel/stream/byte_source.h"

namespace tickreel::test {

class FailingSource final : public ByteSource {
 public:
  FailingSource(Bytes bytes, std::uint64_t fail_at, std::uint64_t fail_end)
      : bytes_(std::move(bytes)), fail_at_(fail_at), fail_end_(fail_end) {}

  std::ptrdiff_t read(std::span<std::uint8_t> out, std::string* error) override {
    if (pos_ >= fail_at_ && pos_ < fail_end_) {
      if (error) *error = std::strerror(EIO);
      return -1;
    }
    const std::uint64_t stop = pos_ < fail_at_ ? fail_at_ : bytes_.size();
    const std::uint64_t end = std::min<std::uint64_t>({stop, bytes_.size(), pos_ + out.size()});
    const std::size_t n = end > pos_ ? static_cast<std::size_t>(end - pos_) : 0;
    if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool seek(std::uint64_t offset) override {
    pos_ = offset;
    return true;
  }

 private:
  Bytes bytes_;
  std::uint64_t fail_at_;
  std::uint64_t fail_end_;
  std::uint64_t pos_ = 0;
};

inline std::unique_ptr<FailingSource> failing_source(Bytes bytes, std::uint64_t fail_at,
                                                     std::uint64_t fail_end = UINT64_MAX) {
  return std::make_unique<FailingSource>(std::move(bytes), fail_at, fail_end);
}

}  // namespace tickreel::test
