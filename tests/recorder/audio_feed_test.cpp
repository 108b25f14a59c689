// The audio feed: WAV header, sample queue, clock pacing, the ffmpeg argument pieces and the
// loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/sockets.h"
#include "recorder/audio/feed.h"
#include "support/loopback.h"

namespace zentrova::recorder {
namespace {

// Reads a little-endian 32-bit value at offset `i`; the top byte is widened first because a byte
// promoted to int and shifted by 24 would overflow for values of 0x80 and up.
std::uint32_t u32_at(const std::array<std::uint8_t, 44>& h, std::size_t i) {
  return h[i] | (h[i + 1] << 8) | (h[i + 2] << 16) | (static_cast<std::uint32_t>(h[i + 3]) << 24);
}
// Same little-endian read for a 16-bit field: low byte first, the next byte shifted into the high
// half.
std::uint16_t u16_at(const std::array<std::uint8_t, 44>& h, std::size_t i) {
  return static_cast<std::uint16_t>(h[i] | (h[i + 1] << 8));
}

// For 48000 Hz stereo 32-bit float: block align 2 × 4 = 8 bytes, byte rate 48000 × 8 = 384000,
// format tag 3; both size fields hold the largest 32-bit value.
TEST(WavStreamHeader, FieldsOfAFloatStereoStream) {
  auto h = wav_stream_header(48000, 2);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(h, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(h, 16), 16u);
  EXPECT_EQ(u16_at(h, 20), 3);
  EXPECT_EQ(u16_at(h, 22), 2);
  EXPECT_EQ(u32_at(h, 24), 48000u);
  EXPECT_EQ(u32_at(h, 28), 384000u);
  EXPECT_EQ(u16_at(h, 32), 8);
  EXPECT_EQ(u16_at(h, 34), 32);
  EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
  EXPECT_EQ(u32_at(h, 40), 0xFFFFFFFFu);
}

// With a limit of 8, six samples fit; four more make ten, so the two oldest (1, 2) drop and 3
// leads; `last_append` counts only the latest push.
TEST(PushSamples, KeepsTheNewestUpToTheLimit) {
  SampleQueue q;
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  push_samples(q, 8, a.data(), a.size());
  EXPECT_EQ(q.samples.size(), 6u);
  EXPECT_EQ(q.last_append, 6u);
  std::vector<float> b{7, 8, 9, 10};
  push_samples(q, 8, b.data(), b.size());
  ASSERT_EQ(q.samples.size(), 8u);
  EXPECT_EQ(q.samples.front(), 3.0f);
  EXPECT_EQ(q.samples.back(), 10.0f);
  EXPECT_EQ(q.last_append, 4u);
}

// `expected` and `sent` are frame counts from the clock and already written; each case's output is
// `silence_frames` zeros followed by the newest `queued_sent` queued frames.
struct PacingCase {
  const char* name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t queued_frames;
  std::size_t last_append;  // samples
  std::uint64_t expected;
  std::uint64_t sent;
  std::size_t silence_frames;  // zeros before the queued samples
  std::size_t queued_sent;     // queued frames that go out (the newest ones)
};

// Worked case "ahead of the clock": 49000 − 48000 = 1000 frames are due, so of 2400 queued the
// oldest 1400 are cut. "lag past the limit": a lag of 1921 exceeds 1920 (40 ms), so 1921 − 480
// zeros leave the feed 480 frames (10 ms) behind. "wide appends": 9600 samples over 2 channels is
// 4800 frames per append, doubled to 9600, which matches the lag exactly.
TEST(PlanFeedBlock, FollowsTheClock) {
  const PacingCase cases[] = {
      // ffmpeg connects 1 s after the origin: 4320 frames of silence leave the feed 10 ms behind.
      {"late connection", 48000, 2, 43200, 960, 48000, 0, 4320, 43200},
      // 1400 frames too many: the oldest are cut down to the clock.
      {"ahead of the clock", 48000, 2, 2400, 960, 49000, 48000, 0, 1000},
      // A lag of exactly the limit (40 ms) adds nothing ...
      {"lag at the limit", 48000, 2, 0, 0, 48000 + 1920, 48000, 0, 0},
      // ... one frame more adds silence up to 10 ms behind.
      {"lag past the limit", 48000, 2, 0, 0, 48000 + 1921, 48000, 1921 - 480, 0},
      // Large appends widen the limit to two appends.
      {"wide appends", 48000, 2, 0, 9600, 48000 + 9600, 48000, 0, 0},
      {"within limits", 48000, 2, 480, 960, 48000, 47800, 0, 480},
      {"mono", 48000, 1, 100, 100, 1000, 0, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleQueue q;
    // Samples are numbered from 1, so an output value tells which queued sample it was, and 0
    // marks silence.
    for (std::size_t i = 0; i < c.queued_frames * c.channels; ++i) q.samples.push_back(static_cast<float>(i + 1));
    q.last_append = c.last_append;
    std::vector<float> out;
    plan_feed_block(q, c.rate, c.channels, c.expected, c.sent, out);
    // Every case drains the queue, including the ones that cut old frames.
    EXPECT_TRUE(q.samples.empty());
    ASSERT_EQ(out.size(), (c.silence_frames + c.queued_sent) * c.channels);
    for (std::size_t i = 0; i < c.silence_frames * c.channels; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    if (c.queued_sent > 0) {
      // The newest queued sample is always the last one sent.
      EXPECT_EQ(out.back(), static_cast<float>(c.queued_frames * c.channels));
      // The first queued value sent shows where the cut fell: for 2400 queued and 1000 sent,
      // stereo, it is (2400 − 1000) × 2 + 1 = 2801.
      EXPECT_EQ(out[c.silence_frames * c.channels],
                static_cast<float>((c.queued_frames - c.queued_sent) * c.channels + 1));
    }
  }
}

// 20833 µs at 48000 Hz is 999.98 frames, truncated to 999; a negative duration gives 0; 200 years
// at 4e9 Hz exceeds 64 bits and saturates to the largest value.
TEST(ExpectedFrames, TruncatesAndSaturates) {
  using namespace std::chrono;
  EXPECT_EQ(expected_frames(milliseconds(1000), 48000), 48000u);
  EXPECT_EQ(expected_frames(microseconds(20833), 48000), 999u);
  EXPECT_EQ(expected_frames(nanoseconds(-5), 48000), 0u);
  EXPECT_EQ(expected_frames(hours(24 * 365 * 200), 4000000000u), 18446744073709551615ull);
}

// `-max_size` is 5 ms of 4-byte samples: 48000 × 2 × 4 × 0.005 = 1920 and 960 for mono; at 300 Hz
// stereo the 1.5 frames come to 8 bytes; each URL takes the source's port.
TEST(AudioInputArgs, FiveMillisecondPacketsPerSource) {
  std::vector<AudioSource> sources{{48000, 2, 4000, AudioSourceKind::Game},
                                   {48000, 1, 4001, AudioSourceKind::Microphone},
                                   {300, 2, 4002, AudioSourceKind::Microphone}};
  std::vector<std::string> args{"-y"};
  audio_input_args(sources, args);
  std::vector<std::string> want{"-y",
                                "-f", "wav", "-max_size", "1920", "-i", "tcp://127.0.0.1:4000",
                                "-f", "wav", "-max_size", "960", "-i", "tcp://127.0.0.1:4001",
                                "-f", "wav", "-max_size", "8", "-i", "tcp://127.0.0.1:4002"};
  EXPECT_EQ(args, want);
}

// The second argument is the ffmpeg input index of the first source; each source becomes 48 kHz
// stereo planar float, one passes through `anull`, and two are mixed unnormalized.
TEST(AudioFilterGraph, OneSourceAndTwo) {
  AudioSource game{48000, 2, 1, AudioSourceKind::Game};
  AudioSource mic{44100, 1, 2, AudioSourceKind::Microphone};
  EXPECT_EQ(audio_filter_graph({game}, 1),
            "[1:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];[a0]anull[a]");
  EXPECT_EQ(audio_filter_graph({game, mic}, 1),
            "[1:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];"
            "[2:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a1];"
            "[a0][a1]amix=inputs=2:duration=longest:normalize=0[a]");
}

// With `stop` already set, the server returns without waiting and reports only that ffmpeg never
// connected.
TEST(ServeAudio, StopBeforeConnectionLogsNeverConnected) {
  auto listen = platform::listen_loopback({});
  ASSERT_TRUE(listen) << listen.error();
  auto stop = std::make_shared<std::atomic<bool>>(true);
  ::testing::internal::CaptureStderr();
  serve_audio_to_ffmpeg(std::move(listen->fd), std::make_shared<SampleQueue>(), 48000, 2,
                        std::chrono::steady_clock::now(), stop);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "audio: ffmpeg never connected\n");
}

// A 30 ms connect wait polled every 5 ms keeps this case short.
TEST(ServeAudio, NoConnectionWithinTheWait) {
  auto listen = platform::listen_loopback({});
  ASSERT_TRUE(listen);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  FeedTimings t;
  t.connect_timeout = std::chrono::milliseconds(30);
  t.accept_poll = std::chrono::milliseconds(5);
  ::testing::internal::CaptureStderr();
  serve_audio_to_ffmpeg(std::move(listen->fd), std::make_shared<SampleQueue>(), 48000, 2,
                        std::chrono::steady_clock::now(), stop, t);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "audio: ffmpeg never connected\n");
}

// `recv` may return fewer bytes than asked, so it loops; false on close or error.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// `tone` is 960 samples, 480 stereo frames (10 ms), queued under a 96000-sample limit so none is
// dropped; the server runs on its own thread until `stop` is set.
TEST(ServeAudio, SendsTheHeaderThenTheQueuedSamples) {
  auto listen = platform::listen_loopback({});
  ASSERT_TRUE(listen);
  const std::uint16_t port = listen->port;
  auto queue = std::make_shared<SampleQueue>();
  std::vector<float> tone(960);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f + static_cast<float>(i) * 1e-4f;
  push_samples(*queue, 96000, tone.data(), tone.size());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread server(serve_audio_to_ffmpeg, std::move(listen->fd), queue, 48000, 2, std::chrono::steady_clock::now(),
                     stop, FeedTimings{});
  int fd = zentrova::testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  std::array<std::uint8_t, 44> header{};
  ASSERT_TRUE(read_exact(fd, header.data(), header.size()));
  EXPECT_EQ(header, wav_stream_header(48000, 2));
  // The queued block comes first, unless the clock had run 40 ms past it: then silence leads.
  std::vector<float> got;
  // Reads floats until the tone appears as the newest 960 values, giving up after 20000 so a
  // missing tone cannot loop forever.
  while (got.size() < 20000) {
    float v;
    ASSERT_TRUE(read_exact(fd, &v, sizeof v));
    got.push_back(v);
    if (got.size() >= tone.size() && std::equal(tone.begin(), tone.end(), got.end() - tone.size())) break;
  }
  ASSERT_GE(got.size(), tone.size());
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), got.end() - tone.size()));
  // Anything before the tone must be the silence the pacing adds.
  for (std::size_t i = 0; i + tone.size() < got.size(); ++i) EXPECT_EQ(got[i], 0.0f);
  stop->store(true);
  server.join();
  // The server closed its end: reading ends.
  char c;
  // `recv` returns 0 once the server has closed its socket, which ends this loop.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace
}  // namespace zentrova::recorder
