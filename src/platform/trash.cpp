/*
 * Trashes each path through GIO's g_file_trash in order, stopping at the first failure and
 * returning its GIO code and message, or -1 and a fixed text when GIO supplied no error object.
 */
#include "platform/trash.h"

#include <gio/gio.h>

namespace zentrova::platform {

std::optional<TrashError> move_to_trash(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    GFile* file = g_file_new_for_path(p.c_str());
    GError* err = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &err);
    g_object_unref(file);
    if (!ok) {
      TrashError e{err ? err->code : -1, err ? err->message : "unknown error"};
      g_clear_error(&err);
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace zentrova::platform
