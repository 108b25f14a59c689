/*
 * Reads timing facts from an MPEG transport stream file: the origin stamp carried in its SDT
 * service name, the first video PTS, and how far the latest picture lies past that first PTS.
 * `read_ts_times` first scans the file's head packet by packet, using `ts_service_name` with
 * `origin_of_service_name` for the origin and `ts_video_pts` for the first PTS. With
 * `TsRead::head` it stops there; otherwise it reads packet-aligned chunks backwards from the end.
 * Each packet parser starts from `unit_payload` and returns nothing for data it cannot read in
 * full within that one packet.
 */
#include "recorder/ts_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/unique_fd.h"

namespace zentrova::recorder {

namespace {

constexpr std::uint8_t kSync = 0x47;
constexpr std::uint16_t kSdtPid = 0x0011;
constexpr std::uint8_t kSdtActualTable = 0x42;
constexpr std::uint8_t kServiceDescriptor = 0x48;
constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr std::size_t kTailChunkBytes = 256 * 1024;
// With B-frames the latest picture is among the last few in the file: look at this many.
constexpr std::size_t kTailPictures = 8;

// The 13-bit packet identifier: the low five bits of byte 1 and all of byte 2. Callers check the
// packet before using it.
std::uint16_t pid_of(std::span<const std::uint8_t> p) {
  return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// The payload of a packet that starts a unit (PUSI set), or an empty span.
std::span<const std::uint8_t> unit_payload(std::span<const std::uint8_t> p) {
  // Only packets that start a unit are read, so continuation packets of a PES or section give
  // nothing.
  if (p.size() != kTsPacketBytes || p[0] != kSync || !(p[1] & 0x40)) return {};
  // In the adaptation field control, bit 0 means a payload is present and bit 1 means an
  // adaptation field is present.
  const unsigned control = (p[3] >> 4) & 3;
  if (!(control & 1)) return {};  // no payload
  std::size_t at = 4;
  // The adaptation field's length byte does not count itself, hence the extra 1.
  if (control & 2) at += 1 + static_cast<std::size_t>(p[4]);
  // An adaptation field that fills the rest of the packet leaves no payload.
  if (at >= p.size()) return {};
  return p.subspan(at);
}

// Reads up to `size` bytes at `offset`; the bytes read.
std::vector<std::uint8_t> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<std::string> ts_service_name(std::span<const std::uint8_t> packet) {
  auto payload = unit_payload(packet);
  if (payload.empty() || pid_of(packet) != kSdtPid) return std::nullopt;
  // The pointer field gives the number of bytes to skip before the section starts.
  const std::size_t pointer = payload[0];
  if (1 + pointer >= payload.size()) return std::nullopt;
  auto s = payload.subspan(1 + pointer);
  // 11 bytes is the SDT's fixed header before the first service entry.
  if (s.size() < 11 || s[0] != kSdtActualTable) return std::nullopt;
  const std::size_t section_length = static_cast<std::size_t>(((s[1] & 0x0F) << 8) | s[2]);
  // The section must lie in this packet (ours are a few dozen bytes); its CRC ends it.
  if (section_length < 12 || 3 + section_length > s.size()) return std::nullopt;
  // `section_length` counts from after its own 3-byte start; `end` then leaves out the 4 CRC
  // bytes.
  const std::size_t end = 3 + section_length - 4;
  std::size_t at = 11;
  // Each service entry has a 5-byte head whose last 12 bits give the length of its descriptor
  // loop.
  while (at + 5 <= end) {
    const std::size_t loop_length = static_cast<std::size_t>(((s[at + 3] & 0x0F) << 8) | s[at + 4]);
    std::size_t d = at + 5;
    const std::size_t loop_end = d + loop_length;
    if (loop_end > end) return std::nullopt;
    while (d + 2 <= loop_end) {
      const std::uint8_t tag = s[d];
      const std::size_t length = s[d + 1];
      // A descriptor that runs past its loop ends the search instead of being read past its
      // bounds.
      if (d + 2 + length > loop_end) return std::nullopt;
      if (tag == kServiceDescriptor && length >= 3) {
        auto body = s.subspan(d + 2, length);
        // The body holds the service type, the provider's length and text, then the name's length
        // and text; the first service descriptor whose name fits is the answer.
        const std::size_t provider = body[1];
        if (2 + provider < body.size()) {
          const std::size_t name_length = body[2 + provider];
          if (3 + provider + name_length <= body.size()) {
            auto name = body.subspan(3 + provider, name_length);
            return std::string(name.begin(), name.end());
          }
        }
      }
      d += 2 + length;
    }
    at = loop_end;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ts_video_pts(std::span<const std::uint8_t> packet) {
  auto p = unit_payload(packet);
  // p[0..2] must be the PES start code; 14 bytes reach the end of the five PTS bytes that follow
  // the 9-byte header start.
  if (p.size() < 14 || p[0] != 0 || p[1] != 0 || p[2] != 1) return std::nullopt;
  if ((p[3] & 0xF0) != 0xE0) return std::nullopt;  // video streams only
  // The top bits of p[6] must be '10' for the optional PES header, and bit 7 of p[7] says a PTS is
  // present.
  if ((p[6] & 0xC0) != 0x80 || !(p[7] & 0x80)) return std::nullopt;  // no PTS
  // The 33-bit PTS is spread over five bytes with marker bits between: 3 bits from p[9] and 15
  // each from p[10..11] and p[12..13]. The shifts drop the markers.
  return (static_cast<std::uint64_t>((p[9] >> 1) & 0x07) << 30) | (static_cast<std::uint64_t>(p[10]) << 22) |
         (static_cast<std::uint64_t>(p[11] >> 1) << 15) | (static_cast<std::uint64_t>(p[12]) << 7) |
         static_cast<std::uint64_t>(p[13] >> 1);
}

// Accepts only the prefix followed by decimal digits up to the end. An empty remainder, an
// overflow or any trailing character gives nothing.
std::optional<std::uint64_t> origin_of_service_name(std::string_view name) {
  if (!name.starts_with(kOriginServicePrefix)) return std::nullopt;
  name.remove_prefix(kOriginServicePrefix.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return value;
}

// Opens with `O_NOFOLLOW`, so a symbolic link fails to open; only regular files are read. Any
// failure returns the empty `TsTimes`.
TsTimes read_ts_times(const std::filesystem::path& file, TsRead how) {
  TsTimes out;
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  auto head = read_at(fd.get(), 0, kHeadBytes);
  for (std::size_t at = 0; at + kTsPacketBytes <= head.size(); at += kTsPacketBytes) {
    std::span<const std::uint8_t> packet(head.data() + at, kTsPacketBytes);
    if (!out.origin_us) {
      if (auto name = ts_service_name(packet)) out.origin_us = origin_of_service_name(*name);
    }
    if (!out.first_pts) out.first_pts = ts_video_pts(packet);
    // Stops once both values are found; either one may still be missing at the end of the head.
    if (out.origin_us && out.first_pts) break;
  }
  // Without a first PTS there is nothing to measure the tail against.
  if (how == TsRead::head || !out.first_pts) return out;

  // The tail, in packet-aligned chunks from the end, until enough pictures were seen.
  const std::uint64_t whole = size - size % kTsPacketBytes;
  // `whole` rounds the size down to whole packets, so a partial last packet is never read and
  // every chunk below starts on a packet boundary counted back from it.
  std::uint64_t chunk_end = whole;
  std::vector<std::uint64_t> offsets;
  while (chunk_end > 0 && offsets.size() < kTailPictures) {
    // Chunk size rounded down to whole packets; near the file's start the read just takes what is
    // left.
    const std::uint64_t want = std::min<std::uint64_t>(chunk_end, kTailChunkBytes - kTailChunkBytes % kTsPacketBytes);
    const std::uint64_t chunk_start = chunk_end - want;
    auto bytes = read_at(fd.get(), chunk_start, static_cast<std::size_t>(want));
    std::vector<std::uint64_t> found;
    for (std::size_t at = 0; at + kTsPacketBytes <= bytes.size(); at += kTsPacketBytes) {
      if (auto pts = ts_video_pts({bytes.data() + at, kTsPacketBytes})) {
        // Taken modulo `kPtsWrap` so that a PTS that wrapped past the counter's end still gives a
        // small offset: with first_pts = kPtsWrap − 10 and a PTS of 5, the offset is 15.
        found.push_back((*pts + kPtsWrap - *out.first_pts) % kPtsWrap);
      }
    }
    // Each earlier chunk goes in front, keeping file order across chunks.
    offsets.insert(offsets.begin(), found.begin(), found.end());
    chunk_end = chunk_start;
  }
  // More than `kTailPictures` may have been collected from the last chunk; only the last ones in
  // file order count.
  if (offsets.size() > kTailPictures) offsets.erase(offsets.begin(), offsets.end() - kTailPictures);
  // The maximum rather than the last one, because with B-frames the latest presentation time need
  // not be the last picture written.
  if (!offsets.empty()) out.last_offset_ticks = *std::max_element(offsets.begin(), offsets.end());
  return out;
}

}  // namespace zentrova::recorder
