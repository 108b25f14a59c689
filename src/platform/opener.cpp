#include "platform/opener.h"

#include <gio/gio.h>

#include "core/fs.h"
#include "platform/glib_ptr.h"

namespace zentrova::platform {

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return error("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD the program starts from a short-lived intermediate
  // process that GLib reaps at once: the program is nobody's child here, and no thread waits.
  GError* raw_err = nullptr;
  const bool started =
      g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &raw_err);
  GErrorPtr err(raw_err);
  if (!started) return error(err ? err->message : "could not start " + argv.front());
  return {};
}

Status open_url(const std::string& url, const std::string& program) {
  if (url.empty()) return error("empty url");
  // A leading "-" would be read as an option by the opener.
  if (url.front() == '-') return error("url not allowed: " + url);
  return spawn_detached({program, url});
}

Status reveal_in_file_manager(const std::filesystem::path& file) {
  // Only a file path: the fallback below hands its folder to the opener, which would take any
  // other text (a URL, an option) for something else.
  if (!file.is_absolute()) return error("path is not absolute: " + file.string());
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus) {
    if (GCharPtr uri{g_filename_to_uri(file.c_str(), nullptr, nullptr)}) {
      const gchar* uris[] = {uri.get(), nullptr};
      GVariantPtr reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
      if (reply) return {};
    }
  }
  // No file manager on the bus: open the folder instead.
  return open_url(file.parent_path().string());
}

}  // namespace zentrova::platform
