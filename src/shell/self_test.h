// The start-up self-test (ZENTROVA_SELF_TEST=1): once the page has loaded, the page calls a
// command and a refused platform command through its own bridge, receives an event whose
// payload is built to break out of a script if it were pasted into one, and the outcome is
// written as one line "zentrova: self-test {json}" on standard error. With the value
// "restart" the page then asks for a restart (once). Each "deep-link://new-url" event is written
// as "self-test: deep link [...]" (the links as the page receives them).
//
// Threads: main thread.
#pragma once

#include <memory>

#include "host/app.h"
#include "host/webkit_window.h"

namespace zentrova::shell {

// The payload the self-test sends; the page must receive it unchanged.
Json self_test_payload();

void start_self_test(const host::App& app, std::shared_ptr<host::WebKitWindow> window);

}  // namespace zentrova::shell
