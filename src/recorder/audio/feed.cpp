/*
 * Serves one sound source to ffmpeg as an endless 32-bit float WAV stream and builds the ffmpeg
 * arguments that read and mix those streams. The server waits for a single connection, sends the
 * header, then repeatedly asks how many frames the clock expects since the shared origin and lets
 * plan_feed_block pad with silence or trim queued samples to match before writing. The queue is
 * shared with the capture thread and is locked only inside plan_feed_block, and the stop flag ends
 * both the connection wait and the send loop.
 */
#include "recorder/audio/feed.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "core/log.h"
#include "platform/sockets.h"

namespace zentrova::recorder {

namespace {

// Bytes go out least significant first whatever the host's order, because WAV fields are
// little-endian.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

bool write_all(int fd, const void* data, std::size_t size) {
  return platform::send_all(fd, std::string_view(static_cast<const char*>(data), size));
}

}  // namespace

std::array<std::uint8_t, 44> wav_stream_header(std::uint32_t rate, std::uint16_t channels) {
  std::array<std::uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF and data lengths are set to all ones because the stream's length is never known.
  put_u32(&h[4], 0xFFFFFFFFu);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  // Format tag 3 means IEEE float, so with 32 bits per sample a frame takes channels*4 bytes; at
  // 48000 Hz stereo the byte rate is 384000 and the block align is 8.
  put_u16(&h[20], 3);
  put_u16(&h[22], channels);
  put_u32(&h[24], rate);
  put_u32(&h[28], rate * static_cast<std::uint32_t>(channels) * 4u);
  put_u16(&h[32], static_cast<std::uint16_t>(channels * 4u));
  put_u16(&h[34], 32);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], 0xFFFFFFFFu);
  return h;
}

std::uint64_t expected_frames(std::chrono::nanoseconds elapsed, std::uint32_t rate) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  double frames = seconds * static_cast<double>(rate);
  // This test rejects zero, negative and NaN values at once, and the next line saturates instead
  // of overflowing the cast.
  if (!(frames > 0)) return 0;
  if (frames >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

void plan_feed_block(SampleQueue& queue, std::uint32_t rate, std::uint16_t channels, std::uint64_t expected,
                     std::uint64_t sent, std::vector<float>& out) {
  // The thresholds are in frames; at 48000 Hz they come to 1920 behind, 960 ahead and 480 lag.
  const auto behind_floor = static_cast<std::uint64_t>(rate * 0.04);
  const auto ahead_limit = static_cast<std::uint64_t>(rate * 0.02);
  const auto lag = static_cast<std::uint64_t>(rate * 0.01);
  out.clear();
  std::lock_guard lock(queue.mu);
  const std::uint64_t buffered = queue.samples.size() / channels;
  // The behind limit grows to twice the frames of the last capture append, so one late callback
  // does not insert silence; 4800 stereo samples give 2400 frames, so the limit becomes 4800.
  const std::uint64_t behind_limit = std::max<std::uint64_t>(behind_floor, 2 * (queue.last_append / channels));
  if (expected > sent + buffered + behind_limit) {
    // This cannot underflow, because the gap already exceeds behind_limit, which is at least lag;
    // the silence leaves the feed lag frames short so samples arriving next still fit.
    std::uint64_t gap = expected - sent - buffered - lag;
    out.assign(static_cast<std::size_t>(gap * channels), 0.0f);
  } else if (sent + buffered > expected + ahead_limit) {
    // Only the oldest queued frames are dropped, never frames already sent; at 48 kHz with 10000
    // expected, 9000 sent and 2500 buffered, the 1500 excess is over 960, so 1500 go and 1000 are
    // sent.
    std::uint64_t drop = std::min(sent + buffered - expected, buffered);
    queue.samples.erase(queue.samples.begin(), queue.samples.begin() + static_cast<std::ptrdiff_t>(drop * channels));
  }
  out.insert(out.end(), queue.samples.begin(), queue.samples.end());
  queue.samples.clear();
}

void serve_audio_to_ffmpeg(platform::UniqueFd listener, std::shared_ptr<SampleQueue> queue, std::uint32_t rate,
                           std::uint16_t channels, std::chrono::steady_clock::time_point origin, StopFlag stop,
                           FeedTimings timings) {
  using Clock = std::chrono::steady_clock;
  // Zero channels would divide by zero when planning, and returning here closes the listener.
  if (channels == 0 || !listener) return;
  const auto deadline = Clock::now() + timings.connect_timeout;
  platform::UniqueFd conn;
  for (;;) {
    // The check comes before each short poll, so a stop ends the wait within one accept_poll.
    if (Clock::now() >= deadline || stop->load()) {
      log_line("audio", "ffmpeg never connected");
      return;
    }
    // The stop flag is looked at between short waits for the connection.
    if (platform::wait_readable(listener.get(), timings.accept_poll) != platform::WaitResult::ready) continue;
    conn = platform::accept_connection(listener.get(), platform::Blocking::yes);
    if (conn) break;
  }
  listener.reset();  // only one connection is ever served
  int one = 1;
  (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto header = wav_stream_header(rate, channels);
  if (!write_all(conn.get(), header.data(), header.size())) return;
  std::uint64_t sent = 0;
  std::vector<float> block;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    if (stop->load()) break;
    std::uint64_t expected = expected_frames(Clock::now() - origin, rate);
    plan_feed_block(*queue, rate, channels, expected, sent, block);
    if (block.empty()) {
      std::this_thread::sleep_for(timings.idle_sleep);
      continue;
    }
    // Each float's bits are copied unchanged and written little-endian, matching the header's
    // float format.
    bytes.resize(block.size() * 4);
    for (std::size_t i = 0; i < block.size(); ++i) {
      std::uint32_t v;
      std::memcpy(&v, &block[i], 4);
      put_u32(&bytes[i * 4], v);
    }
    if (!write_all(conn.get(), bytes.data(), bytes.size())) break;
    sent += block.size() / channels;
  }
}

void audio_input_args(const std::vector<AudioSource>& sources, std::vector<std::string>& args) {
  for (const auto& s : sources) {
    // The limit is 5 ms of audio and never less than one frame; at 48000 Hz stereo that is 240
    // frames, or 1920 bytes.
    std::uint64_t frames = std::max<std::uint64_t>(s.rate / 200, 1);
    std::uint64_t bytes = frames * s.channels * 4;
    args.insert(args.end(), {"-f", "wav", "-max_size", std::to_string(bytes), "-i",
                             "tcp://127.0.0.1:" + std::to_string(s.port)});
  }
}

std::string audio_filter_graph(const std::vector<AudioSource>& sources, std::size_t first_input) {
  std::string g;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Every source is converted to the same rate and layout first so that the mixer gets matching
    // inputs.
    g += "[" + std::to_string(first_input + i) + ":a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a" +
         std::to_string(i) + "];";
  }
  if (sources.size() == 1) {
    g += "[a0]anull[a]";
  } else {
    for (std::size_t j = 0; j < sources.size(); ++j) g += "[a" + std::to_string(j) + "]";
    // normalize=0 keeps every source at its full level instead of scaling it by the number of
    // inputs.
    g += "amix=inputs=" + std::to_string(sources.size()) + ":duration=longest:normalize=0[a]";
  }
  return g;
}

}  // namespace zentrova::recorder
