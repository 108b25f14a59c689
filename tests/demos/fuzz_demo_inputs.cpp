// Fuzz target: the demo library's readers of outside input. The first byte picks the reader:
// demo links, dropped file names, FACEIT file names, loginusers.vdf, a demo's first bytes, and
// the gzip and Zstandard decoders over the rest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "demos/archive_stream.h"
#include "demos/faceit.h"
#include "demos/sources.h"
#include "demos/steam_install.h"

namespace {

class MemoryInput final : public zentrova::demos::ByteInput {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> data) : data_(data) {}
  std::ptrdiff_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data_.size());
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::span<const std::uint8_t> data_;
};

void decode_all(zentrova::demos::FaceitArchiveKind kind, std::span<const std::uint8_t> data) {
  MemoryInput input(data);
  // A small window keeps the fuzzer's memory in bounds; the limit logic is the same.
  auto decoder = zentrova::demos::make_decoder(kind, input, std::uint64_t{8} << 20, zentrova::demos::ZstdFrames::all);
  std::vector<std::uint8_t> buf(65536);
  std::size_t total = 0;
  while (total < (std::size_t{16} << 20)) {
    auto n = decoder->read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  using namespace zentrova::demos;
  switch (data[0] % 7) {
    case 0: (void)parse_demo_link(text); break;
    case 1: (void)is_demo_file_name(text); break;
    case 2: (void)faceit_file_name(text); break;
    case 3: (void)most_recent_account(text); break;
    case 4: (void)map_from_demo_head(rest); break;
    case 5: decode_all(FaceitArchiveKind::gzip, rest); break;
    case 6: decode_all(FaceitArchiveKind::zstd, rest); break;
  }
  return 0;
}
