// Registers the shared state objects, each in its empty form, in start-up order.
#pragma once

#include "host/app.h"

namespace zentrova::shell {

void register_states(const host::App& app);

}  // namespace zentrova::shell
