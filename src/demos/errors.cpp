/*
 * Maps each DemoError to the camelCase code string the front end receives; there is one case per
 * enumerator, and each returns a string literal, so the returned views never dangle.
 */
#include "demos/errors.h"

namespace zentrova::demos {

std::string_view error_code(DemoError error) {
  switch (error) {
    case DemoError::demo_not_found: return "demoNotFound";
    case DemoError::dropped_not_found: return "droppedNotFound";
    case DemoError::demo_unreadable: return "demoUnreadable";
    case DemoError::cancelled: return "cancelled";
    case DemoError::nothing_to_film: return "nothingToFilm";
    case DemoError::steam_missing: return "steamMissing";
    case DemoError::cs2_missing: return "cs2Missing";
    case DemoError::disk_full: return "diskFull";
    case DemoError::steam_library_missing: return "steamLibraryMissing";
    case DemoError::steam_not_running: return "steamNotRunning";
    case DemoError::steam_signed_out: return "steamSignedOut";
    case DemoError::gc_busy: return "gcBusy";
    case DemoError::gc_timeout: return "gcTimeout";
    case DemoError::unsupported: return "unsupported";
    case DemoError::demo_expired: return "demoExpired";
    case DemoError::demo_download_failed: return "demoDownloadFailed";
    case DemoError::player_not_in_demo: return "playerNotInDemo";
  }
  // Reached only by a value outside the enumerators, such as an integer cast to DemoError; it is
  // reported as an unreadable demo.
  return "demoUnreadable";
}

}  // namespace zentrova::demos
