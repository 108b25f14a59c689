/*
 * Fills the recorder's links table with lambdas that forward to the sound, webcam, session, hotkey
 * and chime functions. It also gives the game side an automatic clip sink and an ace chime. A
 * second call assigns the same forwarders and a new sink again.
 */
#include "recorder/media_links.h"

#include "gsi/links.h"
#include "recorder/actions.h"
#include "recorder/audio/audio_source.h"
#include "recorder/audio/feed.h"
#include "recorder/auto_clip.h"
#include "recorder/chimes.h"
#include "recorder/sessions.h"
#include "recorder/state.h"
#include "recorder/webcam/preview.h"
#include "recorder/webcam/webcam.h"

namespace zentrova::recorder {

namespace {

// Adapts recorder::save_auto_clip's Result to the Status the game side's sink returns: the success
// value is dropped and the error is passed on.
class RecorderAutoClips final : public gsi::AutoClipSink {
 public:
  Status save_auto_clip(const host::App& app, gsi::AutoClipRequest request) override {
    auto r = recorder::save_auto_clip(app, request);
    if (!r) return std::move(r).take_error();
    return {};
  }
};

}  // namespace

void link_recorder_media(const host::App& app) {
  // Each state is looked up on its own, so a missing Recorder still lets the game side be linked,
  // and the reverse.
  if (auto recorder = app.state<Recorder>()) {
    RecorderLinks& l = recorder->links;
    l.apply_hotkeys = [](const host::App& a, const RecorderSettings& s) { return apply_hotkeys(a, s); };
    l.release_hotkeys = [](const host::App& a) { release_hotkeys(a); };
    // Captures the app handle by value, so the chime can be played later from any caller.
    l.play_save_chime = [app] { play_chime(app, Chime::Save); };
    l.start_audio = [](bool game, bool mic, bool call_voices, SteadyTime origin) {
      return start_audio_sources(game, mic, call_voices, origin);
    };
    l.audio_input_args = [](const std::vector<AudioSource>& s, std::vector<std::string>& args) {
      audio_input_args(s, args);
    };
    l.audio_filter_graph = [](const std::vector<AudioSource>& s, std::size_t first) {
      return audio_filter_graph(s, first);
    };
    // Gives nothing when no camera resolves; otherwise it copies the device id and builds its
    // input arguments from the device and mode.
    l.resolve_webcam = [](const WebcamSettings& settings) -> std::optional<WebcamInput> {
      auto cam = resolve_webcam(settings);
      if (!cam) return std::nullopt;
      WebcamInput in;
      in.device_id = cam->device;
      in.input_args = webcam_input_args(cam->device, cam->mode);
      // The closure keeps its own copy of the resolved camera, so it can build the overlay later
      // for whatever input index, size, start time and pixel format the capture passes in.
      in.overlay_filter = [cam = *cam](std::uint64_t index, std::uint32_t w, std::uint32_t h, std::uint64_t t0_us,
                                       std::string_view pixel_format) {
        return webcam_overlay_filter(index, w, h, cam, t0_us, pixel_format);
      };
      return in;
    };
    l.webcam_present = [](const std::string& id) { return webcam_present(id); };
    l.stop_webcam_preview = [](const host::App& a) { stop_webcam_preview(a); };
    l.copy_session_parts = [](const fs::path& buffer, RecordingSession& s, std::optional<std::uint64_t> writing_from,
                              std::optional<WallTime> until) { return copy_session_parts(buffer, s, writing_from, until); };
    // The session is moved into finish_session; the caller gives up its copy.
    l.finish_session = [](const host::App& a, RecordingSession s, bool still_recording, WallTime ended) {
      finish_session(a, std::move(s), still_recording, ended);
    };
  }
  if (auto game = app.state<gsi::GameLinks>()) {
    game->set_auto_clip_sink(std::make_shared<RecorderAutoClips>());
    game->set_ace_chime([app] { play_chime(app, Chime::Ace); });
  }
}

}  // namespace zentrova::recorder
