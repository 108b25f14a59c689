// The application's identity for the page.
#include <system_error>

#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "update/bundle.h"

namespace zentrova::shell::app_cmd {

host::Answer name(PlatformCall& call) { return host::Answer::ok(call.ctx().name); }
host::Answer version(PlatformCall& call) { return host::Answer::ok(call.ctx().version); }
host::Answer identifier(PlatformCall& call) { return host::Answer::ok(call.ctx().identifier); }

// The shell is part of the program and carries its version.
host::Answer shell_version(PlatformCall& call) { return host::Answer::ok(call.ctx().version); }

// The shell shows the one window "main"; the page cannot make others.
host::Answer supports_multiple_windows(PlatformCall&) { return host::Answer::ok(false); }

// "tar.gz" when the program runs from an install folder unpacked from an update bundle (the
// updater can replace it), null otherwise (a build tree, a system package).
host::Answer bundle_type(PlatformCall& call) {
  std::error_code ec;
  const auto& dir = call.facilities().install_dir;
  if (!dir.empty() && std::filesystem::is_regular_file(dir / update::kInstallMarker, ec)) {
    return host::Answer::ok("tar.gz");
  }
  return host::Answer::ok(nullptr);
}

}  // namespace zentrova::shell::app_cmd
