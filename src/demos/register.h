// The demo library's state object, registered with the others at start-up.
//
// Threads: the main thread, before the window opens.
#pragma once

#include "host/app.h"

namespace zentrova::demos {

// Manages a new DemoMovie and raises its closing flag when the application exits.
void register_demo_states(const host::App& app);

}  // namespace zentrova::demos
