#include "shell/run.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/asset_map.h"
#include "config/context_thread.h"
#include "config/page_request.h"
#include "core/folders.h"
#include "core/log.h"
#include "demos/sources.h"
#include "demos/valve_helper.h"
#include "gsi/setup.h"
#include "gsi/steam.h"
#include "host/app.h"
#include "host/gtk_main_loop.h"
#include "host/webkit_window.h"
#include "movie/video_settings.h"
#include "platform/single_instance.h"
#include "recorder/actions.h"
#include "recorder/control.h"
#include "recorder/sessions.h"
#include "recorder/settings.h"
#include "recorder/state.h"
#include "shell/dispatcher.h"
#include "shell/facilities/facilities.h"
#include "shell/legacy_cleanup.h"
#include "shell/media_server.h"
#include "shell/platform_commands.h"
#include "shell/self_test.h"
#include "shell/startup.h"
#include "shell/startup_trace.h"
#include "shell/states.h"
#include "shell/status_notifier.h"
#include "shell/tray.h"
#include "shell/web_protocols.h"
#include "studio/media_access.h"
#include "studio/proxy_worker.h"
#include "upload/transfers.h"

namespace zentrova::shell {

namespace {

// Seconds after which the setup routine runs even when the page has not loaded.
constexpr guint kSetupFallback = 10;

[[noreturn]] void fatal(const std::string& message) {
  log_line("zentrova", message);
  std::_Exit(1);
}

host::SchemeResponse to_scheme_response(config::PageResponse page) {
  host::SchemeResponse r;
  r.status = page.status;
  r.mime = page.mime_type;
  for (auto& [k, v] : page.headers) {
    if (k != "Content-Type" && k != "content-type") r.headers.emplace_back(std::move(k), std::move(v));
  }
  r.body.assign(page.body.begin(), page.body.end());
  return r;
}

std::vector<std::string> collect_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// The orderly end, after the exit handlers. The task runtime stops on a helper thread while the
// main context keeps turning (a task may be waiting for the main loop, a file dialog say); then
// the media server and the state objects stop on this thread, each joining the threads it owns.
// A runtime that does not stop in time ends the process instead of hanging it.
void shut_down(const host::App& app, host::GtkMainLoop& loop, std::unique_ptr<MediaServer>& media, int code) {
  // The recorder's graceful stop runs in here (up to 10 s while ffmpeg still writes, then the
  // terminate signal's second): the limit leaves it that time.
  constexpr int kShutdownLimitMs = 15'000;
  std::atomic<bool> done{false};
  std::jthread closer([&app, &done] {
    app.tasks().shutdown();
    done = true;
  });
  if (!loop.run_until([&done] { return done.load(); }, kShutdownLimitMs)) {
    log_line("zentrova", "the background work did not stop within 15 s");
    std::_Exit(code);
  }
  closer.join();
  media.reset();
  app.shutdown();
}

std::string start_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args = collect_args(argc, argv);
  StartupTrace trace;

  // The Valve-matches helper process: it never opens a window, and nothing else starts.
  if (const demos::HelperMode helper = demos::valve_helper_main(args); helper.helper) return helper.exit_code;

  // The configuration, built on its own thread with an 8 MiB stack.
  config::AppContext ctx = config::build_context_or_exit(config::embedded_asset_map());
  auto context = std::make_shared<const config::AppContext>(std::move(ctx));
  trace.step("configuration");

  // The event loop on the main thread.
  auto loop_result = host::GtkMainLoop::create();
  if (!loop_result) fatal("error while building the application: " + loop_result.error());
  std::shared_ptr<host::GtkMainLoop> loop = std::move(loop_result).value();
  trace.step("event loop");

  host::App app = host::App::create();
  app.set_main_loop(loop);
  // A desktop logout, "systemctl --user stop" or kill: the same orderly exit as the tray's quit.
  quit_on_termination_signals(app);

  // 1. The single-instance guard: a second launch hands over and ends here with 0.
  auto runtime_dir = platform::SingleInstance::default_runtime_dir();
  if (!runtime_dir) fatal("error while building the application: single instance: " + runtime_dir.error());
  auto guard_result = platform::SingleInstance::acquire(
      *runtime_dir, "zentrova", platform::HandOver{args, start_folder()},
      [app, loop](platform::HandOver h) {
        loop->dispatch([app, h = std::move(h)] { on_second_instance(app, h.args, h.working_folder); });
      });
  if (!guard_result) fatal("error while building the application: single instance: " + guard_result.error());
  if (guard_result->handed_over) return 0;
  std::unique_ptr<platform::SingleInstance> guard = std::move(guard_result->guard);
  trace.step("single instance");

  // 2. The updater: its settings from the configuration's "updater" entry (platform commands).
  //    It replaces the program's own folder; a restart then starts the program from there.
  const std::filesystem::path program = program_path();
  auto facilities = make_facilities(context->config, program.parent_path());
  // 3. Process control: the page's restart request.
  std::atomic<bool> restart{false};
  // 4. Autostart: "autostart_enabled" / "autostart_set" (launch_at_login.h).
  // 5. Deep links.
  auto startup = std::make_shared<Startup>();
  startup->deep_links = std::make_shared<DeepLinks>(args);
  // 6. Opener and 7. fetch scope: platform_commands.h / permissions.h.
  // 8. File dialogs: platform/file_dialogs.h on this loop.
  // 9. Global hotkeys: platform/hotkeys.h; the recorder opens its connection when it registers
  //    its shortcuts.

  // The shared state objects.
  register_states(app);
  app.manage(startup);
  if (auto tray = app.state<Tray>()) {
    tray->factory = create_status_notifier;
    if (context->window_icon_png) tray->app_icon = decode_png(*context->window_icon_png);
    tray->links.any_transfer_open = [app] { return upload::any_transfer_open(app); };
    tray->links.begin_upload_cleanup_quit = [app] { upload::begin_upload_cleanup(app, true); };
  }
  link_tray_and_recorder(app);

  // Start-up steps of the other subsystems that are built.
  startup->steps.legacy_cleanup = [] {
    LegacyEnv env = default_legacy_env();
    env.config_folders = [] {
      return gsi::find_steam_game_dir("Counter-Strike Global Offensive", {"game", "csgo", "cfg"});
    };
    remove_legacy_v1(env);
  };
  startup->steps.load_settings_and_start_watchers = [](const host::App& a) {
    gsi::start_game_watchers(a, recorder::load_settings(a));
  };
  startup->steps.start_recorder_at_launch = [](const host::App& a) { recorder::start_at_launch(a); };
  startup->steps.recover_sessions = [](const host::App& a) { recorder::recover_sessions(a); };
  startup->steps.restore_video_settings = [](const host::App& a) { movie::restore_settings_at_start(a); };
  startup->steps.allow_studio_media = [](const host::App& a) { studio::allow_studio_media(a); };
  startup->steps.allow_proxies_dir = [](const host::App& a) { studio::allow_proxies_dir(a); };
  startup->steps.open_demo_link = [](const host::App& a, const std::string& link) { demos::open_demo_link(a, link); };

  app.set_command_handler([app](host::InvokeRequest& r) { return dispatch_command(app, r); });
  trace.step("states");

  // The asset scope from the configuration ("$VIDEO/Zentrova/**").
  if (auto videos = videos_dir()) config::install_asset_scope(app.asset_scope(), context->config, *videos);

  // The loopback media server for the page's video player.
  std::unique_ptr<MediaServer> media;
  if (auto m = MediaServer::start(app); m) {
    media = std::move(m).value();
  } else {
    log_line("zentrova", "media server unavailable: " + m.error());
  }
  trace.step("media server");

  // Ready: the window "main", then the setup routine.
  const config::WindowConfig* wc = context->config.window("main");
  host::WebViewOptions opts;
  opts.label = "main";
  if (wc) {
    opts.title = wc->title;
    opts.width = static_cast<int>(wc->width);
    opts.height = static_cast<int>(wc->height);
    opts.min_width = static_cast<int>(wc->min_width.value_or(0));
    opts.min_height = static_cast<int>(wc->min_height.value_or(0));
    opts.decorations = wc->decorations;
  }
  opts.url = std::string(kPageUrl);
  opts.origins = {std::string(kPageOrigin)};
  opts.on_external_link = [](const std::string& url) {
    if (auto st = open_external_url(url); !st) log_line("window", "link not opened: " + st.error());
  };
  opts.init_script = page_init_script(media ? media->base_url() : std::string());
  opts.schemes.emplace_back("app", make_page_handler(
                                       [context](std::string_view path) {
                                         return to_scheme_response(config::serve_page(*context, path));
                                       },
                                       media ? media->origin() : std::string()));
  auto window_ref = std::make_shared<std::weak_ptr<host::WebKitWindow>>();
  PlatformContext pctx{app,
                       [window_ref] { return window_ref->lock(); },
                       [app, &restart] {
                         restart = true;
                         app.exit(0);
                       },
                       context->config.product_name.value_or("Zentrova"),
                       context->config.version.value_or(""),
                       context->config.identifier,
                       facilities,
                       {}};
  connect_facilities(pctx);
  // The page is sent the events it listens to; a reloaded page starts with no listeners and
  // none of the old page's fetches.
  connect_page_events(pctx, opts);
  connect_page_fetches(pctx, opts);
  opts.schemes.emplace_back("ipc", make_ipc_handler(app, [pctx](host::InvokeRequest& r) {
                              return handle_platform_command(pctx, r);
                            }));
  opts.schemes.emplace_back("asset", make_asset_handler(app));
  opts.cors_schemes = {"ipc", "asset"};
  opts.on_close_requested = [app] { return on_close_requested(app); };
  opts.on_destroyed = [app] { app.exit(0); };
  // With "--minimized" the window never shows (the setup routine would hide it only later).
  opts.visible = !started_minimized(args);
  // The setup routine runs once the page has loaded, or after kSetupFallback when it does not:
  // the tray and the subsystems' start-up work (session recovery, game watchers, the recording at
  // launch with its encoder probe, the old-version clean-up) stay off the page's way.
  auto setup_done = std::make_shared<bool>(false);
  std::function<void()> run_setup = [app, &args, setup_done] {
    if (std::exchange(*setup_done, true)) return;
    const auto began = std::chrono::steady_clock::now();
    if (auto st = setup_app(app, args); !st) fatal("Failed to setup app: " + st.error());
    StartupTrace::report("setup", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began));
  };
  opts.on_page_loaded = [&trace, run_setup, first = true](const std::string&) mutable {
    if (!std::exchange(first, false)) return;
    trace.since_start("page ready");
    run_setup();
  };

  auto window = host::WebKitWindow::create(loop, std::move(opts));
  if (!window) fatal("error while running the application: " + window.error());
  trace.step("window");
  *window_ref = *window;
  app.add_window(*window);

  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kSetupFallback,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(run_setup), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (std::getenv("ZENTROVA_SELF_TEST")) start_self_test(app, *window);

  const int code = loop->run();
  app.run_exit_handlers(code);
  shut_down(app, *loop, media, code);
  if (restart) {
    // Release the guard first, so the new process becomes the running instance.
    guard->release();
    std::vector<char*> cargs;
    std::vector<std::string> copy = args;
    for (auto& a : copy) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // The program's path as it was at start: after an update it holds the new version, while
    // /proc/self/exe still names the old one.
    ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), cargs.data());
    fatal(std::string("restart failed: ") + std::strerror(errno));
  }
  guard->release();
  std::_Exit(code);
}

}  // namespace zentrova::shell
