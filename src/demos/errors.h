// The demo library's error codes. Functions of this folder answer a typed `DemoError`; the
// command layer turns it into the front end's camelCase code with `error_code`.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/coded_result.h"

namespace zentrova::demos {

enum class DemoError : std::uint8_t {
  demo_not_found,     // "demoNotFound"
  dropped_not_found,  // "droppedNotFound"
  demo_unreadable,    // "demoUnreadable"
  cancelled,          // "cancelled"
  nothing_to_film,    // "nothingToFilm"
  steam_missing,      // "steamMissing"
  cs2_missing,        // "cs2Missing"
  disk_full,          // "diskFull"
  steam_library_missing,  // "steamLibraryMissing"
  steam_not_running,      // "steamNotRunning"
  steam_signed_out,       // "steamSignedOut"
  gc_busy,                // "gcBusy"
  gc_timeout,             // "gcTimeout"
  unsupported,            // "unsupported"
  demo_expired,           // "demoExpired"
  demo_download_failed,   // "demoDownloadFailed"
  player_not_in_demo, // "playerNotInDemo": a player text that is no decimal Steam ID
};

std::string_view error_code(DemoError error);

// A value or a DemoError.
template <class T>
using DemoResult = CodedResult<T, DemoError>;

using DemoStatus = DemoResult<void>;

}  // namespace zentrova::demos
