#include "platform/opener.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/fs.h"

extern char** environ;

namespace zentrova::platform {

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return error("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return error(errno_text(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      g_free(uri);
      if (reply) {
        g_variant_unref(reply);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  }
  g_clear_error(&err);
  // No file manager on the bus: open the folder instead.
  return open_url(file.parent_path().string());
}

}  // namespace zentrova::platform
