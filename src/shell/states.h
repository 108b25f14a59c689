// Registers the shared state objects, each in its empty form, in start-up order.
#pragma once

#include "host/app.h"

namespace zentrova::shell {

void register_states(const host::App& app);

// The tray's save and stop items to the recorder (both run on the blocking pool: a stop waits
// for a start under way), and the recorder's state to the tray's icon. On the main thread,
// before the start-up threads run.
void link_tray_and_recorder(const host::App& app);

}  // namespace zentrova::shell
