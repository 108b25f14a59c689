// What a movie job works with besides its request: its error code, its cancel flag, its waits and
// the outside world it asks (the installation, the running programs, HLAE, ports, free space).
// The defaults are the real ones; tests hand in stand-ins and shorter waits through
// `MovieState::set_job_environment`.
//
// Threads: a `JobCancel` is shared between the job's thread and the commands (any thread); an
// environment is immutable once a job holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "core/cancel.h"
#include "core/coded_result.h"
#include "demos/errors.h"
#include "demos/steam_install.h"
#include "movie/console.h"
#include "movie/cosmetics/skins_pass.h"
#include "movie/film_errors.h"
#include "movie/filming.h"
#include "movie/game_launch.h"
#include "movie/hlae_errors.h"
#include "movie/hlae_install.h"
#include "movie/settings_guard.h"
#include "platform/child_process.h"

namespace zentrova::movie {

namespace fs = std::filesystem;

// The area of the movie job's diagnostic lines.
inline constexpr std::string_view kJobArea = "demo movie";

// A job's failure: one camelCase code of any of the areas the job calls (the codes are static
// texts, so the view never dangles).
struct JobError {
  std::string_view code;

  JobError() = default;
  explicit JobError(std::string_view c) : code(c) {}
  explicit JobError(FilmError e) : code(film_error_code(e)) {}
  explicit JobError(HlaeError e) : code(hlae_error_code(e)) {}
  explicit JobError(demos::DemoError e) : code(demos::error_code(e)) {}
  explicit JobError(SkinsError e) : code(skins_error_code(e)) {}
  bool operator==(const JobError&) const = default;
};

template <class T>
using JobResult = CodedResult<T, JobError>;
using JobStatus = CodedResult<void, JobError>;

// The job's own codes.
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kJobNotStarted = "jobNotStarted";
inline constexpr std::string_view kFaceitRunning = "faceitRunning";
inline constexpr std::string_view kSettingsFailed = "settingsFailed";
inline constexpr std::string_view kCs2Running = "cs2Running";

// One job's cancel flag. The demo readers and the skins pass read the atomic; the console, HLAE
// and the encoders wait on the token. `cancel` sets both.
struct JobCancel {
  std::atomic<bool> flag{false};
  CancelToken token;

  void cancel() {
    flag = true;
    token.cancel();
  }
  bool cancelled() const { return flag.load(); }
};

// The job's waits. The defaults are the real ones.
struct JobTimings {
  Millis game_poll{2000};        // while the game still runs before a job
  Millis game_gone{3000};        // ... it must then stay gone this long
  Millis steam_start{25000};     // after starting Steam
  Millis console_connect{240000};
  Millis setting_query{15000};   // one saved console setting
  Millis takes_release{60000};   // the game lets go of the takes
  Millis takes_step{500};
  Millis game_exit{20000};       // the game closes after "quit"
  Millis game_exit_poll{250};
  GuardTimings guard;
  ConsoleTimings console;
  FilmTimings film;
};

using LaunchHlae = std::function<HlaeResult<std::unique_ptr<GameProcess>>(
    const HlaePaths& paths, const fs::path& game_exe, std::string_view demo, std::uint16_t port, WindowSize size)>;

struct JobEnvironment {
  JobTimings timings;
  std::function<demos::DemoResult<demos::Cs2Install>()> find_install;
  std::function<std::optional<std::uint64_t>()> local_account;
  std::function<bool()> game_running;
  std::function<bool()> steam_running;
  std::function<bool()> faceit_running;
  std::function<HlaeResult<HlaePaths>(const CancelToken&)> install_hlae;
  LaunchHlae launch_hlae;
  std::function<std::optional<std::uint16_t>()> free_port;
  // Starts the Steam client (with "-silent"); null when it could not start. The state keeps
  // it, so Steam stays after the job.
  std::function<std::unique_ptr<platform::ChildProcess>(const fs::path& steam)> start_steam;
  std::function<std::optional<std::uint64_t>(const fs::path&)> available_bytes;
  std::function<void()> focus;  // brings the game to the front
  std::string ffmpeg;           // empty: platform::ffmpeg_path() when the job encodes
  // Starts the job's thread; false when it cannot.
  std::function<bool(std::thread& thread, std::function<void()> body)> start_thread;
};

// The real environment.
JobEnvironment default_job_environment();

// Whether a Steam client or a FACEIT client runs (by process file name, any letter case).
bool steam_client_running();
bool faceit_client_running();

}  // namespace zentrova::movie
