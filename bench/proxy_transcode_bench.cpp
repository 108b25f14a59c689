// The studio's proxy transcode of a 60 s 1440p60 source, from "studio_proxy_prepare" to the
// "ready" event (the probe, the worker, ffmpeg at the lowered priority with its progress read,
// the rename), beside the same ffmpeg command run by hand: once at normal priority (as a user
// would), once at the worker's lowered priority (what the worker adds beyond ffmpeg itself).
// Goal: the worker takes at most 1.05 times the hand-run command.
//
// The source is made once with ffmpeg's test sources in a private temporary home.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "core/folders.h"
#include "core/fs.h"
#include "host/app.h"
#include "library/media_probe.h"
#include "media/ffmpeg_runner.h"
#include "platform/child_process.h"
#include "recorder/encoders.h"
#include "shell/dispatcher.h"
#include "studio/proxy_cache.h"
#include "studio/proxy_prepare.h"
#include "studio/proxy_worker.h"

// Declared for posix_spawnp in by_hand, so the child gets this process's environment, including
// the HOME and XDG folders that the fixture sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zentrova;

// State shared by the three benchmarks through fixture(): the temporary home, the generated
// source, the encoder name and one application. The application's proxy events wake
// through_the_worker through mu, cv and ready.
struct Fixture {
  fs::path home;
  fs::path source;
  std::string encoder;
  host::App app = host::App::create();
  std::shared_ptr<studio::Proxies> proxies;
  std::mutex mu;
  std::condition_variable cv;
  // Written only under mu, by the event listener and by through_the_worker. True means the last
  // job ended ready; false means it failed or has not ended yet.
  bool ready = false;

  Fixture() {
    char tmpl[] = "/tmp/zentrova-proxy-bench.XXXXXX";
    // The environment is pointed at the new home before clips_root is called, so the source, the
    // proxy cache and any settings all land below it and go with remove_all.
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("ZENTROVA_FFMPEG");
    source = *clips_root() / "match-1440p60.mp4";
    auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc2=size=2560x1440:rate=60:duration=60", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", source.string()},
                                   std::chrono::minutes(10));
    // A failed generation is only reported here; construction carries on.
    if (!run || run->exit_code != 0) std::fprintf(stderr, "proxy_transcode_bench: could not make the source\n");
    auto probed = recorder::probe_encoders(platform::ffmpeg_path());
    // Falls back to libx264 when probing finds no encoder. The name is used both in the by-hand
    // argument list and as the benchmark label.
    encoder = probed ? *probed : "libx264";
    studio::ProxyTuning t;
    t.game_running = [] { return false; };  // a benchmark machine runs no game
    proxies = std::make_shared<studio::Proxies>(t);
    app.manage(proxies);
    app.set_command_handler([a = app](host::InvokeRequest& r) { return shell::dispatch_command(a, r); });
    (void)app.events().listen(studio::kProxyEvent, [this](const Json& p) {
      // Both end states wake the waiter, so a failed job ends the wait at once instead of after
      // the twenty-minute limit. Only "ready" sets ready to true.
      if (p["state"] == "ready" || p["state"] == "failed") {
        std::lock_guard lock(mu);
        ready = p["state"] == "ready";
        cv.notify_all();
      }
    });
  }
  ~Fixture() {
    // Runs when the static fixture is destroyed at exit. The workers are shut down before their
    // home is removed.
    proxies->shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The cache path is keyed by the canonical source path, the same form the by-hand job uses.
  fs::path proxy() { return *studio::proxy_path(fs::canonical(source)); }
  // Deletes the proxy and clears the recorded statuses under the Proxies' own lock. The next
  // prepare request then finds neither a file nor a remembered state, and it transcodes again.
  void forget() {
    std::error_code ec;
    fs::remove(proxy(), ec);
    std::lock_guard lock(proxies->mu);
    proxies->statuses.clear();
  }

  // The worker's road, from the command to the "ready" event.
  bool through_the_worker() {
    {
      // Reset before the request, because a ready left over from the previous run would satisfy
      // the wait at once.
      std::lock_guard lock(mu);
      ready = false;
    }
    auto answered = std::make_shared<std::promise<void>>();
    host::InvokeRequest r;
    r.command = "studio_proxy_prepare";
    r.body = Json{{"path", source.string()}};
    // Waiting for the command's answer before waiting for the event means the timed span covers
    // the dispatch as well as the job.
    r.responder = host::Responder([answered](host::Answer) { answered->set_value(); });
    app.invoke(std::move(r));
    answered->get_future().wait();
    std::unique_lock lock(mu);
    // The predicate is checked under mu, so an event that arrived before this wait still counts.
    // The result is false on a failed job or after twenty minutes.
    cv.wait_for(lock, std::chrono::minutes(20), [&] { return ready; });
    return ready;
  }

  // The same command by hand: the program with the worker's argument list, output to nothing.
  bool by_hand(int nice) {
    // Builds the job the worker would build: the canonical source and its probe, then the worker's
    // own argument list. The probe is dereferenced, so it must succeed.
    studio::ProxyJob job;
    job.source = fs::canonical(source);
    job.probe = *studio::probe_proxy_source(job.source, std::chrono::seconds(60));
    fs::path out = home / "by-hand.part";
    // "nice -n 0" leaves the priority unchanged and gives the user's run; media::kLoweredNice
    // gives the worker's priority.
    std::vector<std::string> args = {"nice", "-n", std::to_string(nice), "ffmpeg"};
    auto list = studio::proxy_transcode_args(job, encoder, out);
    args.insert(args.end(), list.begin(), list.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output goes to /dev/null; standard error stays with the benchmark.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp looks nice up on PATH. rc reports a failure to spawn, not ffmpeg's exit status.
    int rc = ::posix_spawnp(&pid, "nice", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A run ended by a signal counts as a failure, as does any nonzero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// A function-local static, made on the first benchmark call. The 60-second source is therefore
// generated once and shared by all three benchmarks.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Requires 1280x720 and a duration strictly between 59 and 61 seconds; a missing duration fails.
bool is_720p_minute(const fs::path& p) {
  auto info = library::probe_media(p);
  return info.width == 1280u && info.height == 720u && info.duration_seconds && *info.duration_seconds > 59 &&
         *info.duration_seconds < 61;
}

void BM_ProxyThroughTheWorker(benchmark::State& state) {
  Fixture& f = fixture();
  // Clears any proxy left from an earlier run, so the first iteration transcodes.
  f.forget();
  for (auto _ : state) {
    if (!f.through_the_worker()) {
      state.SkipWithError("the proxy job did not end ready");
      return;
    }
    // Verifying and deleting the proxy are kept out of the timing. The deletion makes each
    // iteration start with no cached proxy.
    state.PauseTiming();
    const bool good = is_720p_minute(f.proxy());
    f.forget();
    state.ResumeTiming();
    if (!good) {
      state.SkipWithError("the proxy is not a 720p minute");
      return;
    }
  }
  state.SetLabel(f.encoder);
}

// Only the child process run is timed; the output check is paused out of the measurement.
void by_hand_at(benchmark::State& state, int nice) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!f.by_hand(nice)) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.PauseTiming();
    const bool good = is_720p_minute(f.home / "by-hand.part");
    state.ResumeTiming();
    if (!good) {
      state.SkipWithError("the output is not a 720p minute");
      return;
    }
  }
  state.SetLabel(f.encoder + ", nice +" + std::to_string(nice));
}

void BM_SameCommandByHand(benchmark::State& state) { by_hand_at(state, 0); }
void BM_SameCommandByHandAtTheWorkersPriority(benchmark::State& state) { by_hand_at(state, media::kLoweredNice); }

// One iteration each, measured in wall time, because the work runs in child processes whose CPU
// time the benchmark thread would not see. The registration order sets the run order.
BENCHMARK(BM_SameCommandByHand)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProxyThroughTheWorker)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SameCommandByHandAtTheWorkersPriority)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
