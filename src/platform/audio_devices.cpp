// Audio devices through the PulseAudio client library (also served by PipeWire's PulseAudio
// server). Each stream owns its own threaded main loop and connection, so streams never share
// state and closing one cannot disturb another.
#include "platform/audio_devices.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <thread>
#include <vector>

namespace zentrova::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A connection to the sound server with its own loop thread.
class PulseConnection {
 public:
  // Holds nothing until connect; close frees whatever connect managed to create, so an object
  // whose connect failed halfway leaves nothing behind once destroyed.
  PulseConnection() = default;
  ~PulseConnection() { close(); }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Creates the loop and context, starts connecting without launching a server
  // (PA_CONTEXT_NOAUTOSPAWN), starts the loop thread, then polls the context state under the loop
  // lock until it is ready, has failed or the deadline passes; every early return leaves its
  // partial objects for close.
  Status connect(Clock::time_point deadline) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return error("cannot create the sound loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Zentrova");
    if (!ctx_) return error("cannot create the sound connection");
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return error(pa_strerror(pa_context_errno(ctx_)));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return error("cannot start the sound loop");
    // Records that the loop thread runs, so that close stops it only when it was started.
    started_ = true;
    // The context state is read under the loop lock because the loop thread changes it.
    lock();
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        // The error text is copied while the lock is still held, before the loop thread can move
        // the context on.
        std::string text = pa_strerror(pa_context_errno(ctx_));
        unlock();
        return error(text);
      }
      // wait_until releases the lock while it sleeps, which lets the loop thread advance the
      // connection between checks.
      if (!wait_until(deadline)) {
        unlock();
        return error("sound server did not answer");
      }
    }
    unlock();
    return {};
  }

  // Call with the loop locked. Sleeps a few milliseconds with the loop unlocked; false when
  // the deadline has passed.
  bool wait_until(Clock::time_point deadline) {
    // A deadline already passed answers false at once, without sleeping and with the lock still
    // held, as every caller expects on return.
    if (Clock::now() >= deadline) return false;
    unlock();
    // Polls rather than waits for a signal from the loop; a 300 ms deadline allows on the order of
    // a hundred checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    lock();
    return true;
  }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  pa_context* context() const { return ctx_; }

  // Runs an operation to its end (the caller holds the lock). False on time-out.
  bool finish(pa_operation* op, Clock::time_point deadline) {
    // A null operation (the request could not be issued) counts as failure, like a time-out.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!wait_until(deadline)) {
        // Cancelling keeps the operation's callback from running later, after the caller's stack
        // data it writes into has gone.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return false;
      }
    }
    pa_operation_unref(op);
    return true;
  }

  void close() {
    // The loop thread is stopped before the context is disconnected and freed, so no callback runs
    // during teardown.
    if (loop_ && started_) pa_threaded_mainloop_stop(loop_);
    // Clearing the flag and the pointers lets close run more than once: the stream objects call
    // it, then the destructor calls it again.
    started_ = false;
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

// The result of find_device: the source to record from and that device's own sample spec; found
// marks that a matching device answered.
struct DeviceInfo {
  bool done = false;
  bool found = false;
  std::string source;  // the source to record from
  pa_sample_spec spec{};
};

// Default sink and source names from the server info; each stays empty when the server names none.
struct ServerNames {
  bool done = false;
  std::string sink;
  std::string source;
};

}  // namespace

// Monitor sources (echoes of an output) are skipped; the default source wins when it is a real
// input, else the first real input in list order. With [monitor A, mic B, mic C]: default C gives
// C, default A gives B. An empty or monitor-only list gives nullopt.
std::optional<std::string> choose_microphone(const std::string& default_source,
                                             const std::vector<AudioSourceEntry>& sources) {
  const AudioSourceEntry* first_input = nullptr;
  for (const auto& s : sources) {
    if (s.monitor) continue;
    if (s.name == default_source) return s.name;
    if (!first_input) first_input = &s;
  }
  if (first_input) return first_input->name;
  return std::nullopt;
}

namespace {

// Looks up the default device of an endpoint (the caller holds the lock).
Result<DeviceInfo> find_device(PulseConnection& conn, AudioEndpoint endpoint, Clock::time_point deadline) {
  // One message for every way the endpoint turns out to have no usable device.
  const char* none = endpoint == AudioEndpoint::Input ? "no microphone" : "no output device";
  ServerNames names;
  // The callback runs on the loop thread; a null info leaves both names empty but still completes
  // the operation.
  pa_operation* op = pa_context_get_server_info(
      conn.context(),
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* n = static_cast<ServerNames*>(user);
        if (info) {
          if (info->default_sink_name) n->sink = info->default_sink_name;
          if (info->default_source_name) n->source = info->default_source_name;
        }
        n->done = true;
      },
      &names);
  // finish sleeps with the lock released, which is when the loop thread runs the callback that
  // fills names.
  if (!conn.finish(op, deadline)) return error("sound server did not answer");
  DeviceInfo dev;
  if (endpoint == AudioEndpoint::Input) {
    struct Listed {
      std::vector<AudioSourceEntry> entries;
      std::vector<pa_sample_spec> specs;
    } listed;
    // The callback runs once per source and a last time with eol set, which is ignored.
    op = pa_context_get_source_info_list(
        conn.context(),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* l = static_cast<Listed*>(user);
          if (eol != 0 || !info || !info->name) return;
          // A valid monitor_of_sink index marks the source as a monitor.
          l->entries.push_back({info->name, info->monitor_of_sink != PA_INVALID_INDEX});
          l->specs.push_back(info->sample_spec);
        },
        &listed);
    if (!conn.finish(op, deadline)) return error("sound server did not answer");
    // specs is filled in step with entries, so the index of the chosen name also finds its spec.
    auto chosen = choose_microphone(names.source, listed.entries);
    if (!chosen) return error(none);
    for (std::size_t i = 0; i < listed.entries.size(); ++i) {
      if (listed.entries[i].name == *chosen) {
        dev.found = true;
        dev.source = *chosen;
        dev.spec = listed.specs[i];
        break;
      }
    }
    // A spec with zero channels or zero rate cannot open a stream, so it counts as no microphone.
    if (!dev.found || dev.spec.channels == 0 || dev.spec.rate == 0) return error(none);
    return dev;
  } else {
    // Without a default sink name there is nothing to look up.
    if (names.sink.empty()) return error(none);
    op = pa_context_get_sink_info_by_name(
        conn.context(), names.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* d = static_cast<DeviceInfo*>(user);
          // Only the first answer is kept.
          if (eol == 0 && info && !d->found) {
            d->found = true;
            // For the output endpoint the source is the default sink's monitor, so a capture
            // stream on it records what is being played.
            d->source = info->monitor_source_name ? info->monitor_source_name : "";
            d->spec = info->sample_spec;
          }
        },
        &dev);
  }
  // Only the output branch reaches here; the input branch has returned already.
  if (!conn.finish(op, deadline)) return error("sound server did not answer");
  // A sink without a monitor source is treated as no output device.
  if (!dev.found || dev.source.empty() || dev.spec.channels == 0 || dev.spec.rate == 0) return error(none);
  return dev;
}

// Waits (lock held) until a stream is ready.
Status wait_ready(PulseConnection& conn, pa_stream* stream, Clock::time_point deadline) {
  // Polls like connect does: ready returns, a failed or terminated stream returns the context's
  // error, and the deadline ends the wait.
  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(stream);
    if (st == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(st)) return error(pa_strerror(pa_context_errno(conn.context())));
    if (!conn.wait_until(deadline)) return error("sound stream did not start");
  }
}

}  // namespace

Result<AudioStreamFormat> default_format(AudioEndpoint endpoint, std::chrono::milliseconds timeout) {
  // One deadline covers connecting and the lookup, so timeout bounds the whole call.
  auto deadline = Clock::now() + timeout;
  // The connection lives only for this call; its destructor closes it on every return path.
  PulseConnection conn;
  if (auto st = conn.connect(deadline); !st) return std::move(st).take_error();
  conn.lock();
  auto dev = find_device(conn, endpoint, deadline);
  conn.unlock();
  if (!dev) return std::move(dev).take_error();
  return AudioStreamFormat{dev->spec.rate, static_cast<std::uint16_t>(dev->spec.channels)};
}

// ---- capture ------------------------------------------------------------------------------

struct AudioCaptureStream::Impl {
  PulseConnection conn;
  pa_stream* stream = nullptr;
  AudioStreamFormat format;
  DataFn on_data;
  ErrorFn on_error;
  // Reused buffers for holes and for copied data, so reads stop allocating once they have grown to
  // the fragment size.
  std::vector<float> silence;
  std::vector<float> scratch;

  // The callbacks are cleared under the lock before disconnecting, so the loop thread cannot call
  // on_read or on_state with an Impl that is being destroyed.
  ~Impl() {
    if (stream) {
      conn.lock();
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
      conn.unlock();
    }
    conn.close();
  }

  // Drains every buffered fragment (peek, hand to on_data, drop) until peek reports zero bytes;
  // on_data therefore runs on the loop thread, inside its callback.
  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (self->on_error) self->on_error(pa_strerror(pa_context_errno(self->conn.context())));
        return;
      }
      if (bytes == 0) return;  // nothing more buffered
      // Counts interleaved samples, not frames; 3840 bytes of stereo float are 960 samples, 480
      // frames.
      std::size_t count = bytes / sizeof(float);
      if (data) {
        // Float alignment is guaranteed by the sample format; copy to be safe about it.
        self->scratch.resize(count);
        std::memcpy(self->scratch.data(), data, count * sizeof(float));
        self->on_data(self->scratch.data(), count);
      } else {
        // A hole in the stream: silence of that length.
        self->silence.assign(count, 0.0f);
        self->on_data(self->silence.data(), count);
      }
      // Every peeked fragment, a hole included, must be dropped, or the next peek returns the same
      // one.
      pa_stream_drop(s);
    }
  }

  // Only a failure is reported; the termination caused by this object's own disconnect is not.
  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_error) {
      self->on_error(pa_strerror(pa_context_errno(self->conn.context())));
    }
  }
};

AudioCaptureStream::AudioCaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioCaptureStream::~AudioCaptureStream() = default;
AudioStreamFormat AudioCaptureStream::format() const { return impl_->format; }

// Connects, finds the device, creates a float stream at the device's rate and channels, installs
// the callbacks, connects it for recording and waits until it runs; the loop lock is held from the
// lookup to readiness and released on every return.
Result<std::unique_ptr<AudioCaptureStream>> AudioCaptureStream::open(AudioEndpoint endpoint, DataFn on_data,
                                                                     ErrorFn on_error,
                                                                     std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto impl = std::make_unique<Impl>();
  impl->on_data = std::move(on_data);
  impl->on_error = std::move(on_error);
  if (auto st = impl->conn.connect(deadline); !st) return std::move(st).take_error();
  impl->conn.lock();
  auto dev = find_device(impl->conn, endpoint, deadline);
  if (!dev) {
    impl->conn.unlock();
    return std::move(dev).take_error();
  }
  // Samples always arrive as native-endian 32-bit floats; only rate and channel count follow the
  // device, and the server converts the rest.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, dev->spec.rate, dev->spec.channels};
  impl->format = {spec.rate, static_cast<std::uint16_t>(spec.channels)};
  impl->stream = pa_stream_new(impl->conn.context(), "Zentrova capture", &spec, nullptr);
  if (!impl->stream) {
    std::string text = pa_strerror(pa_context_errno(impl->conn.context()));
    impl->conn.unlock();
    return error(text);
  }
  // The callbacks are installed before connecting so the first state change is not missed;
  // impl.get() stays valid after impl moves into the returned stream, as the heap object itself
  // does not move.
  pa_stream_set_read_callback(impl->stream, &Impl::on_read, impl.get());
  pa_stream_set_state_callback(impl->stream, &Impl::on_state, impl.get());
  // Small fragments (10 ms) keep the capture's latency low.
  pa_buffer_attr attr;
  // Every field set to all ones means the server's default; only fragsize is then chosen.
  std::memset(&attr, 0xff, sizeof attr);
  // At 48000 Hz stereo float, 10 ms is 480 frames of 8 bytes, 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
  // PA_STREAM_ADJUST_LATENCY asks the server to fit its latency to the requested fragment size.
  if (pa_stream_connect_record(impl->stream, dev->source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    std::string text = pa_strerror(pa_context_errno(impl->conn.context()));
    impl->conn.unlock();
    return error(text);
  }
  auto ready = wait_ready(impl->conn, impl->stream, deadline);
  impl->conn.unlock();
  // On failure impl is destroyed here, and its destructor disconnects the half-opened stream.
  if (!ready) return std::move(ready).take_error();
  return std::unique_ptr<AudioCaptureStream>(new AudioCaptureStream(std::move(impl)));
}

// ---- playback -----------------------------------------------------------------------------

struct AudioPlaybackStream::Impl {
  PulseConnection conn;
  pa_stream* stream = nullptr;
  AudioStreamFormat format;
  ErrorFn on_error;

  ~Impl() {
    if (stream) {
      conn.lock();
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
      conn.unlock();
    }
    conn.close();
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_error) {
      self->on_error(pa_strerror(pa_context_errno(self->conn.context())));
    }
  }
};

AudioPlaybackStream::AudioPlaybackStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioPlaybackStream::~AudioPlaybackStream() = default;
AudioStreamFormat AudioPlaybackStream::format() const { return impl_->format; }

Result<std::unique_ptr<AudioPlaybackStream>> AudioPlaybackStream::open(AudioStreamFormat format, ErrorFn on_error,
                                                                       std::chrono::milliseconds timeout) {
  // A zero rate or channel count is refused before any connection is made.
  if (format.rate == 0 || format.channels == 0) return error("no output device");
  auto deadline = Clock::now() + timeout;
  auto impl = std::make_unique<Impl>();
  impl->on_error = std::move(on_error);
  impl->format = format;
  if (auto st = impl->conn.connect(deadline); !st) return std::move(st).take_error();
  impl->conn.lock();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.rate, static_cast<std::uint8_t>(format.channels)};
  impl->stream = pa_stream_new(impl->conn.context(), "Zentrova chime", &spec, nullptr);
  if (!impl->stream) {
    std::string text = pa_strerror(pa_context_errno(impl->conn.context()));
    impl->conn.unlock();
    return error(text);
  }
  pa_stream_set_state_callback(impl->stream, &Impl::on_state, impl.get());
  // A null device picks the server's default sink; null attributes keep the server's buffering.
  if (pa_stream_connect_playback(impl->stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
    std::string text = pa_strerror(pa_context_errno(impl->conn.context()));
    impl->conn.unlock();
    return error(text);
  }
  auto ready = wait_ready(impl->conn, impl->stream, deadline);
  impl->conn.unlock();
  if (!ready) return std::move(ready).take_error();
  return std::unique_ptr<AudioPlaybackStream>(new AudioPlaybackStream(std::move(impl)));
}

// Writes the whole buffer, then drains, waiting until it has played or the deadline passes; a
// drain that fails or times out still returns success.
Status AudioPlaybackStream::play(const float* samples, std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Impl& im = *impl_;
  im.conn.lock();
  // With no free callback the library copies the samples, so the caller's buffer is free once this
  // returns; a count of zero skips the write but still drains.
  if (count > 0 && pa_stream_write(im.stream, samples, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    std::string text = pa_strerror(pa_context_errno(im.conn.context()));
    im.conn.unlock();
    return error(text);
  }
  // Draining also starts a stream whose start threshold was not reached.
  pa_operation* op = pa_stream_drain(im.stream, nullptr, nullptr);
  (void)im.conn.finish(op, deadline);
  im.conn.unlock();
  return {};
}

}  // namespace zentrova::platform
