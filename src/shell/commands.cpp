// The application's command table: every command the page can invoke, with how it runs and
// where its body lives. A command joins this table when its body is built.
#include <array>

#include "gsi/setup.h"
#include "shell/dispatcher.h"

namespace zentrova::shell {

namespace {

// ---- application shell --------------------------------------------------------------------

host::Answer open_screen_settings(CommandCall&) { return host::Answer::fail_text("unsupported"); }

// ---- game state integration ---------------------------------------------------------------

host::Answer cs2_status(CommandCall& c) { return host::Answer::ok(Json(gsi::cs2_status(c.app()))); }
host::Answer dota2_status(CommandCall& c) { return host::Answer::ok(Json(gsi::dota2_status(c.app()))); }

// ---- recorder -----------------------------------------------------------------------------

// ---- clip library -------------------------------------------------------------------------

constexpr Command kCommands[] = {
    // application shell
    {"recorder_open_screen_settings", Runs::sync, open_screen_settings},
    // game state integration
    {"recorder_cs2_status", Runs::sync, cs2_status},
    {"recorder_dota2_status", Runs::sync, dota2_status},
    // recorder
    // clip library
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace zentrova::shell
