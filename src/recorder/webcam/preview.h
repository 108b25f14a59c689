// The webcam preview: an ffmpeg of its own opens the configured camera and writes small MJPEG
// pictures to its standard output; a reader thread cuts whole JPEG pictures out of that byte
// stream and sends each one to the page as "recorder://webcam-frame" (a data URL). One preview
// runs at a time; it is stopped when the page turns it off, before a new one starts, and when
// a capture with the camera starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "platform/child_process.h"
#include "recorder/settings.h"

namespace zentrova::recorder {

// The shared state object: the running preview's ffmpeg, if any, and its reader thread. The
// reader ends once the ffmpeg is gone (its pipe closes) and is joined outside the lock.
struct WebcamPreview {
  std::mutex mu;
  std::unique_ptr<platform::ChildProcess> child;
  std::jthread reader;
  ~WebcamPreview();
};

// Cuts whole JPEG pictures (FF D8 … FF D9) out of a byte stream that arrives in pieces.
class JpegCutter {
 public:
  using FrameFn = std::function<void(std::string_view picture)>;
  // Appends bytes and hands every picture that is now complete to `on_frame`, in order.
  // Bytes before a picture's start marker are dropped.
  void feed(const std::uint8_t* data, std::size_t size, const FrameFn& on_frame);
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// "data:image/jpeg;base64,..." of one picture.
std::string jpeg_data_url(std::string_view picture);

// The preview ffmpeg's arguments (without the program): the camera's input, then 5 pictures a
// second, 320 pixels wide, as MJPEG of quality 7 on standard output.
std::vector<std::string> webcam_preview_args(const std::string& device, const WebcamMode& mode);

// Stops the running preview (if any): kills its ffmpeg and waits for it, holding the lock
// throughout; then joins its reader, which ends when the pipe closes.
void stop_webcam_preview(const host::App& app);

// The reader thread's body: reads the pipe until it ends, emitting every whole picture;
// closes the descriptor.
void read_webcam_frames(host::App app, int fd);

// The body of "recorder_webcam_preview": stops a running preview; when `on`, starts one for
// the configured camera unless the recorder runs. Answers null, or "webcamUnavailable".
Result<Json> webcam_preview_command(const host::App& app, bool on);

// The body of "recorder_webcams": the camera list as a JSON array.
Json webcams_command(const host::App& app);

}  // namespace zentrova::recorder
