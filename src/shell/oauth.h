// The sign-in redirect listener: "oauth_listen" opens a listener on a free loopback port; its
// thread waits for the browser's GET of "/callback?...", answers with a small result page,
// emits "oauth://redirect" {port, query} and brings the main window forward. Built on the
// loopback kit's poll loop: every connection is served at once under its own read time-out
// and deadline, so a slow client cannot hold back the browser's callback, and the overall
// deadline ends the wait even while clients keep sending.
//
// Threads: the command runs on the main thread; each listener runs on the task runtime's
// blocking pool and ends at its callback, its deadline or the runtime's shutdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace zentrova::shell {

// The texts of the result page; accepted as an object or as an array of three strings.
struct Page {
  std::string title;
  std::string success;
  std::string failure;
  static Result<Page> from_json(const Json& j);
};

// The fixed timings; tests shorten them.
struct OAuthTimings {
  int deadline_ms = 600'000;             // the listener gives up after this long without a callback
  int connection_deadline_ms = 10'000;   // one client's whole request head must come within this
  int read_timeout_ms = 5'000;           // and it never waits longer than this for its next bytes
};

std::string html_escape(std::string_view text);

// The answer page for a callback.
std::string oauth_page_html(const Page& page, bool failed);

// Does the (undecoded) query carry an error ("error=" at the start of one "&" part)?
bool query_has_error(std::string_view query);

// The answer to one request (whatever of its head arrived): 404 for anything but a GET of
// "/callback?...", the result page otherwise; with the query of a callback.
struct OAuthAnswer {
  std::string reply;
  std::optional<std::string> query;
};
OAuthAnswer answer_oauth_request(std::string_view received, const Page& page);

// Opens a listener on 127.0.0.1 with a free port and starts its thread; answers the port.
Result<std::uint16_t> oauth_listen(const host::App& app, Page page, OAuthTimings timings = {});

}  // namespace zentrova::shell
