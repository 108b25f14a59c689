// Registration of the studio's state objects (`StudioExports`, `Proxies`, `StudioMedia`) and
// of what the studio does when the application exits: the proxy worker and the start-up sweep
// are stopped and joined (a running transcode is killed and its part file removed), and the
// exports still open are aborted.
#pragma once

#include "host/app.h"

namespace zentrova::studio {

void register_studio_states(const host::App& app);

}  // namespace zentrova::studio
