// The movie maker's outside programs at the application's exit: every game group still running
// is killed.
//
// Threads: the main thread, at start-up.
#pragma once

#include "host/app.h"

namespace zentrova::movie {

void register_movie_host(const host::App& app);

}  // namespace zentrova::movie
