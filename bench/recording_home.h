// A recorder in a private temporary home, for the capture benchmarks: the game states and the
// recorder registered as the application registers them, every folder below a fresh home that
// is removed with the object. ZENTROVA_FFMPEG is cleared (a benchmark may set its own hook).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gsi/links.h"
#include "gsi/records.h"
#include "host/app.h"
#include "recorder/register.h"
#include "recorder/state.h"

namespace zentrova::bench {

struct RecordingHome {
  std::filesystem::path home;
  host::App app = host::App::create();
  std::shared_ptr<recorder::Recorder> rec;

  explicit RecordingHome(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("ZENTROVA_FFMPEG");
    app.manage(std::make_shared<gsi::Cs2>());
    app.manage(std::make_shared<gsi::Dota2>());
    app.manage(std::make_shared<gsi::GameLinks>());
    recorder::register_recorder_states(app);
    rec = app.state<recorder::Recorder>();
  }
  ~RecordingHome() {
    app.run_exit_handlers(0);
    ::unsetenv("ZENTROVA_FFMPEG");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  RecordingHome(const RecordingHome&) = delete;
  RecordingHome& operator=(const RecordingHome&) = delete;
};

}  // namespace zentrova::bench
