/*
 * Runs an end-to-end check of the page bridge and writes each result to the log. start_self_test
 * polls until the window has loaded a page. A first script then registers a ping listener and
 * invokes an application command, an unknown command and a platform command outside the table. The
 * application emits self_test_payload on the ping, and a second script reads back what the page
 * received, along with whether a marker from injected code was set. In "restart" mode the page is
 * then asked, once, to restart the process.
 */
#include "shell/self_test.h"

#include <glib.h>

#include <cstdlib>

#include "core/log.h"
#include "shell/startup.h"

namespace zentrova::shell {

Json self_test_payload() {
  // The text mixes quotes, a closing script tag and template characters; if any of it ran as code
  // in the page it would set window.__pwned, which the check script reports.
  return Json{{"text", "\"); window.__pwned = 1; (\"</script><script>window.__pwned=1</script>'`${1}`\\\xE2\x80\xA8"},
              {"n", 42},
              {"nested", Json::array({nullptr, true, "ü"})}};
}

namespace {

// args is the object passed to call_page_function. The listener's promise is stored on window
// before any invoke runs, so the ping emitted after this script returns is caught for the check
// script to await.
constexpr const char* kSetupScript = R"JS(
window.__zentrovaSelfTest = new Promise((resolve) => {
  window.__ZENTROVA__.listen('self-test://ping', (e) => resolve(e.payload));
});
const out = {};
out.answer = await window.__ZENTROVA__.invoke(args.command, {});
try { await window.__ZENTROVA__.invoke('no_such_command', {}); out.unknown = 'resolved'; }
catch (e) { out.unknown = e; }
try { await window.__ZENTROVA__.invoke('plugin:window|set_title', { title: 'x' }); out.refused = 'resolved'; }
catch (e) { out.refused = e; }
return out;
)JS";

constexpr const char* kCheckScript = R"JS(
const payload = await window.__zentrovaSelfTest;
return { payload, pwned: window.__pwned === 1 };
)JS";

constexpr const char* kRestartScript = R"JS(
window.__ZENTROVA__.invoke('plugin:process|restart', {});
return true;
)JS";

// dump with ensure_ascii set keeps the log line in ASCII, escaping characters such as "ü".
void report(const Json& j) { log_line("zentrova", "self-test " + j.dump(-1, ' ', true)); }

}  // namespace

void start_self_test(const host::App& app, std::shared_ptr<host::WebKitWindow> window) {
  // The deep links that reach the page, as the page receives them. Only here, in the self-test,
  // is a link's text written out.
  (void)app.events().listen(kDeepLinkEvent, [](const Json& payload) {
    log_line("self-test", "deep link " + payload.dump(-1, ' ', true));
  });
  // Wait for the first page load, then run the three steps.
  struct Poll {
    host::App app;
    std::shared_ptr<host::WebKitWindow> window;
  };
  // Polls every 50 ms on the main loop. Poll carries the app and window into the C callback, and
  // the destroy function deletes it once the source is removed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        // A zero count keeps the timer running; the first nonzero count runs the steps and removes
        // the source.
        if (p->window->pages_loaded() == 0) return G_SOURCE_CONTINUE;
        host::App app = p->app;
        auto window = p->window;
        window->call_page_function(kSetupScript, Json{{"command", "autostart_enabled"}},
                                   [app, window](Result<std::string> first) {
                                     // When the first script fails, only its error is logged and
                                     // no ping is sent.
                                     if (!first) {
                                       report(Json{{"error", first.error()}});
                                       return;
                                     }
                                     // Emitted only after the first script has returned, so the
                                     // page's listener is already registered.
                                     app.emit("self-test://ping", self_test_payload());
                                     window->call_page_function(
                                         kCheckScript, Json::object(), [app, window, first](Result<std::string> second) {
                                           // Parsed without exceptions: a malformed result yields
                                           // a discarded value rather than throwing inside the
                                           // callback.
                                           Json out = Json::parse(*first, nullptr, false);
                                           if (!second) {
                                             out["error"] = second.error();
                                           } else {
                                             Json s = Json::parse(*second, nullptr, false);
                                             out["payload"] = s.value("payload", Json());
                                             // A missing "pwned" field counts as true, so an
                                             // incomplete answer reads as a failure rather than a
                                             // pass.
                                             out["pwned"] = s.value("pwned", true);
                                             // Key order is not part of an object's value.
                                             out["payloadIntact"] = nlohmann::json::parse(out["payload"].dump()) ==
                                                                    nlohmann::json::parse(self_test_payload().dump());
                                           }
                                           report(out);
                                           const char* mode = std::getenv("ZENTROVA_SELF_TEST");
                                           // setenv changes this process's environment, which
                                           // execv hands on to the restarted process, so the
                                           // restarted run reports its results but does not
                                           // restart again.
                                           if (mode && std::string(mode) == "restart" &&
                                               !std::getenv("ZENTROVA_SELF_TEST_RESTARTED")) {
                                             setenv("ZENTROVA_SELF_TEST_RESTARTED", "1", 1);
                                             // No callback is passed: the page's answer to the
                                             // restart is not awaited.
                                             window->call_page_function(kRestartScript, Json::object(), nullptr);
                                           }
                                         });
                                   });
        return G_SOURCE_REMOVE;
      },
      new Poll{app, std::move(window)}, [](gpointer data) { delete static_cast<Poll*>(data); });
}

}  // namespace zentrova::shell
