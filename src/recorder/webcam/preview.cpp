/*
 * Runs the webcam preview. webcam_preview_command first stops any running preview. It then looks
 * up the camera on a blocking task, spawns ffmpeg with its standard output as a pipe, and starts a
 * reader thread. The thread feeds the pipe's bytes through a JpegCutter and emits each picture as
 * a base64 data URL. The shared WebcamPreview holds the child and the reader under its mutex.
 * Every stop path kills and waits for the child while holding the lock, then joins the reader only
 * after the lock is released.
 */
#include "recorder/webcam/preview.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/log.h"
#include "recorder/state.h"
#include "recorder/webcam/webcam.h"

namespace zentrova::recorder {

namespace {

// Kills, waits and resets, so a second call on the same pointer does nothing. The wait's result is
// ignored.
void stop_child(std::unique_ptr<platform::ChildProcess>& child) {
  if (!child) return;
  child->kill();
  (void)child->wait();
  child.reset();
}

// Stops the preview's ffmpeg under the lock and hands its reader out, to be joined after.
std::jthread take_preview(WebcamPreview& preview) {
  std::lock_guard lock(preview.mu);
  stop_child(preview.child);
  // Moving the reader out leaves the stored thread non-joinable, so a later take returns nothing
  // to join.
  return std::move(preview.reader);
}

}  // namespace

// The buffer holds at most one unfinished picture between calls. For example, "xx FF D8 aa FF D9
// FF" emits "FF D8 aa FF D9" and keeps only the final FF.
void JpegCutter::feed(const std::uint8_t* data, std::size_t size, const FrameFn& on_frame) {
  buf_.append(reinterpret_cast<const char*>(data), size);
  static const std::string soi("\xFF\xD8", 2);
  static const std::string eoi("\xFF\xD9", 2);
  for (;;) {
    std::size_t start = buf_.size() < 2 ? std::string::npos : buf_.find(soi);
    if (start == std::string::npos) {
      // Nothing to keep but a trailing FF: it may be the first half of the next start marker.
      const bool keep_ff = !buf_.empty() && static_cast<std::uint8_t>(buf_.back()) == 0xFF;
      buf_.assign(keep_ff ? 1 : 0, '\xFF');
      return;
    }
    // Searching from start+2 keeps the start marker's own bytes from being read as part of an end
    // marker.
    std::size_t end = buf_.find(eoi, start + 2);
    if (end == std::string::npos) {
      // Drops the bytes before the start marker and waits for more input to complete the picture.
      buf_.erase(0, start);
      return;
    }
    // The view points into buf_, so it is valid only during the callback, before the erase.
    on_frame(std::string_view(buf_).substr(start, end + 2 - start));
    buf_.erase(0, end + 2);
  }
}

// Packs each three bytes into 24 bits and emits four 6-bit indices. A short tail is padded: "M"
// (0x4D) gives indices 19 and 16, then "==", which is "TQ==".
std::string base64_encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves ceil(n/3)*4 characters, the exact output length.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string jpeg_data_url(std::string_view picture) { return "data:image/jpeg;base64," + base64_encode(picture); }

std::vector<std::string> webcam_preview_args(const std::string& device, const WebcamMode& mode) {
  std::vector<std::string> a{"-hide_banner", "-nostdin", "-loglevel", "error"};
  auto input = webcam_input_args(device, mode);
  a.insert(a.end(), input.begin(), input.end());
  a.insert(a.end(), {"-vf", "fps=5,scale=320:-2,format=yuvj420p", "-c:v", "mjpeg", "-q:v", "7", "-f", "image2pipe",
                     "pipe:1"});
  return a;
}

// Uses the same stop path as stop_webcam_preview, so tearing down the state never leaves a child
// or a joinable thread.
WebcamPreview::~WebcamPreview() {
  std::jthread reader = take_preview(*this);
  if (reader.joinable()) reader.join();
}

void stop_webcam_preview(const host::App& app) {
  auto preview = app.state<WebcamPreview>();
  if (!preview) return;
  std::jthread reader = take_preview(*preview);
  if (reader.joinable()) reader.join();
}

// Reads in 64 KiB chunks. The cutter carries partial pictures across reads, EINTR is retried, and
// end of file or any other error ends the loop. The thread owns the descriptor and closes it.
void read_webcam_frames(host::App app, int fd) {
  JpegCutter cutter;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cutter.feed(buf.data(), static_cast<std::size_t>(n),
                [&](std::string_view picture) { app.emit("recorder://webcam-frame", Json(jpeg_data_url(picture))); });
  }
  ::close(fd);
}

Result<Json> webcam_preview_command(const host::App& app, bool on) {
  // Stopping comes first, so turning the preview off always stops it. Answering null when the
  // capture uses the camera or the recorder runs means no preview is started.
  stop_webcam_preview(app);
  if (!on) return Json(nullptr);
  if (capture_uses_webcam(app)) return Json(nullptr);
  const WebcamSettings settings = load_settings(app).webcam;
  std::optional<WebcamCapture> camera = app.tasks().blocking([settings] { return resolve_webcam(settings); });
  if (!camera) return error(ErrorCode::webcam_unavailable);
  // This check runs after the possibly slow camera lookup.
  if (recorder_is_running(app)) return Json(nullptr);
  platform::SpawnOptions options;
  options.argv.push_back(platform::ffmpeg_path());
  auto args = webcam_preview_args(camera->device, camera->mode);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_pipe = true;
  auto child = platform::spawn_child(options);
  if (!child) return error(ErrorCode::webcam_unavailable);
  // Without the state there is nowhere to keep the child, so it is killed and reaped here.
  auto preview = app.state<WebcamPreview>();
  if (!preview) {
    (*child)->kill();
    (void)(*child)->wait();
    return error(ErrorCode::webcam_unavailable);
  }
  int out = (*child)->take_stdout();
  std::jthread reader;
  // Starting the thread can throw std::system_error. Nothing else owns the pipe or the child yet,
  // so both are released here.
  try {
    reader = std::jthread(read_webcam_frames, app, out);
  } catch (const std::system_error&) {
    ::close(out);
    (*child)->kill();
    (void)(*child)->wait();
    return error(ErrorCode::webcam_unavailable);
  }
  std::jthread previous;
  {
    std::lock_guard lock(preview->mu);
    // An overlapping call may have stored a preview meanwhile: one preview at a time.
    stop_child(preview->child);
    previous = std::exchange(preview->reader, std::move(reader));
    preview->child = std::move(child).value();
  }
  // The replaced reader is joined outside the lock, once its child has been stopped.
  if (previous.joinable()) previous.join();
  return Json(nullptr);
}

Json webcams_command(const host::App& app) {
  Json list = Json::array();
  for (const auto& d : app.tasks().blocking([] { return list_webcams(); })) list.push_back(d.to_json());
  return list;
}

}  // namespace zentrova::recorder
