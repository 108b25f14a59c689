// The application's one entry point.
#pragma once

namespace zentrova::shell {

// Starts the application; returns only when the process ends.
int run(int argc, char** argv);

}  // namespace zentrova::shell
