/*
 * Gives each chime a fixed list of notes and synthesizes them as mono decaying sine samples at the
 * output device's rate. play_chime_blocking asks for the default loopback output format, copies
 * every mono sample into each channel, then plays the frames through a playback stream. play_chime
 * runs that on the app's blocking pool and only logs a failure.
 */
#include "recorder/chimes.h"

#include <cmath>
#include <limits>
#include <thread>

#include "core/log.h"
#include "platform/audio_devices.h"

namespace zentrova::recorder {

namespace {

std::size_t saturating_count(float value) {
  // The negated test also catches NaN. Values at or above the largest size_t are clamped, so the
  // cast never overflows.
  if (!(value > 0)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

}  // namespace

const char* chime_name(Chime chime) {
  switch (chime) {
    case Chime::Save: return "Save";
    case Chime::Ace: return "Ace";
    case Chime::Error: return "Error";
  }
  // Reached only for a value outside the enum's three cases.
  return "Save";
}

std::vector<ChimeNote> chime_notes(Chime chime) {
  switch (chime) {
    case Chime::Save: return {{880.0f, 0.09f}, {1320.0f, 0.16f}};
    case Chime::Ace: return {{660.0f, 0.08f}, {880.0f, 0.08f}, {1100.0f, 0.08f}, {1320.0f, 0.28f}};
    case Chime::Error: return {{440.0f, 0.12f}, {294.0f, 0.22f}};
  }
  return {};
}

std::vector<float> synthesize_chime(Chime chime, std::uint32_t rate) {
  const float r = static_cast<float>(rate);
  // The attack lasts 5 ms worth of samples: 240 at 48000 Hz.
  const float attack = r * 0.005f;
  const float two_pi = 6.2831855f;
  std::vector<float> out;
  for (const auto& note : chime_notes(chime)) {
    // For example, Save's first note of 0.09 s at 48000 Hz gives 4320 samples.
    std::size_t n = saturating_count(note.duration_seconds * r);
    const float nf = static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float fi = static_cast<float>(i);
      // exp(-4·i/n) falls to about 0.018 by the note's end. The ramp rises over the attack, and
      // the 0.27 gain caps the peak. nf is nonzero here because the loop runs only when n > 0.
      float sample = std::sin(fi * (note.frequency_hz * two_pi) / r) * std::exp(-4.0f * fi / nf) *
                     std::min(fi / attack, 1.0f) * 0.27f;
      out.push_back(sample);
    }
  }
  return out;
}

Status play_chime_blocking(Chime chime) {
  using namespace std::chrono;
  auto format = platform::default_format(platform::AudioEndpoint::OutputLoopback, milliseconds(2000));
  if (!format) return std::move(format).take_error();
  const std::vector<float> mono = synthesize_chime(chime, format->rate);
  const double playing_seconds = static_cast<double>(mono.size()) / format->rate;
  // Every channel of a frame carries the same value.
  std::vector<float> frames(mono.size() * format->channels);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    for (std::size_t c = 0; c < format->channels; ++c) frames[i * format->channels + c] = mono[i];
  }
  auto stream = platform::AudioPlaybackStream::open(
      *format, [](const std::string& message) { log_line("chime", "stream error: " + message); }, milliseconds(2000));
  if (!stream) return std::move(stream).take_error();
  // Save at any rate plays for 0.25 s, which gives a wait of 2250 ms.
  auto wait = duration_cast<milliseconds>(duration<double>(playing_seconds + 2.0));
  if (auto st = (*stream)->play(frames.data(), frames.size(), wait); !st) return st;
  std::this_thread::sleep_for(milliseconds(150));
  return {};  // the stream stops as it goes
}

void play_chime(const host::App& app, Chime chime) {
  app.tasks().spawn_blocking([chime] {
    auto st = play_chime_blocking(chime);
    if (!st) log_line("chime", std::string(chime_name(chime)) + " not played: " + st.error());
  });
}

}  // namespace zentrova::recorder
