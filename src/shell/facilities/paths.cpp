/*
 * Implements the page's text-only path functions, the lookup of named folders, and the path_cmd
 * handlers that read a PlatformCall's arguments and answer with the result. path_join and
 * path_resolve each build one string and pass it to path_normalize, which folds "." and ".."
 * parts. path_basename, path_dirname and path_extname share the trailing-slash trimming.
 * base_directory maps a folder name to an XDG or environment location and fails when that location
 * is unknown; resolve_directory joins an optional path onto it. Only resolve reads the process's
 * working folder.
 */
#include "shell/facilities/paths.h"

#include <unistd.h>

#include <cstdlib>

#include "core/folders.h"
#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"

namespace zentrova::shell {

namespace fs = std::filesystem;

// Splits on '/', drops empty and "." parts and folds each ".." against the last kept name, then
// restores the leading slash and any trailing slash. Example: "/a//b/./c/.." keeps a, b, c, pops c
// and gives "/a/b"; "../x/.." keeps "..", pushes x, pops it and gives "..".
std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // In an absolute path a ".." at the root is dropped, so "/../a" becomes "/a".
    if (part == "..") {
      // A ".." cancels only a real name, never an earlier "..", so "../.." stays "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Everything folded away: "a/.." gives "." and "/.." gives "/".
  if (out.empty()) return absolute ? "/" : ".";
  // "a/b/" keeps its slash; the root gets no second one.
  if (trailing && out != "/") out += '/';
  return out;
}

// Empty parts are skipped. A later absolute part does not restart the path; it is only appended,
// so ["a", "/b"] gives "a//b" and then "a/b".
std::string path_join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return path_normalize(joined);
}

// Walks the parts from last to first, putting each in front, and stops after one that starts with
// '/', so earlier parts are ignored. ["a", "/b", "c"] builds "c", then "/b/c". Without an absolute
// part the working folder goes in front, and a trailing slash kept by normalize is cut, except on
// "/".
std::string path_resolve(const std::vector<std::string>& parts, const std::string& working_folder) {
  std::string out;
  bool absolute = false;
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    out = out.empty() ? *it : *it + "/" + out;
    absolute = it->front() == '/';
  }
  if (!absolute) out = out.empty() ? working_folder : working_folder + "/" + out;
  std::string n = path_normalize(out);
  if (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

namespace {

// A lone "/" is kept so the root stays the root.
std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// Example: "/a/b.txt/" trims to "/a/b.txt" and gives "b.txt", or "b" with ext ".txt". The suffix
// is removed only when the base is longer than it, so ".txt" with ext ".txt" stays ".txt".
std::string path_basename(std::string_view path, std::optional<std::string_view> ext) {
  path = without_trailing_slashes(path);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (ext && !ext->empty() && base.size() > ext->size() && base.substr(base.size() - ext->size()) == *ext) {
    base.remove_suffix(ext->size());
  }
  return std::string(base);
}

std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = without_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a//b" the last slash leaves "/a/", trimmed to "/a"; for "/a" nothing is left, which
  // gives "/".
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string path_extname(std::string_view path) {
  std::string base = path_basename(path);
  // The last dot counts. ".." is excluded by name because its last dot is at index 1 and would
  // otherwise give ".".
  auto dot = base.rfind('.');
  // A leading dot names the file; it starts no extension.
  if (dot == std::string::npos || dot == 0 || base == "..") return "";
  return base.substr(dot);
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// need turns a missing or empty path into an error that names the folder. env accepts a variable
// only when it holds an absolute path, so a relative or empty value counts as unset.
Result<fs::path> base_directory(std::string_view name, const std::string& identifier, const fs::path& resource_dir) {
  auto need = [&](std::optional<fs::path> p) -> Result<fs::path> {
    if (!p || p->empty()) return error("the folder " + std::string(name) + " is not known");
    return *p;
  };
  auto env = [](const char* var) -> std::optional<fs::path> {
    const char* v = std::getenv(var);
    if (v && *v == '/') return fs::path(v);
    return std::nullopt;
  };
  struct UserFolder {
    std::string_view name, key, fallback;
  };
  // Each user folder is looked up by its key, with the fallback name handed to user_folder.
  static constexpr UserFolder user_folders[] = {
      {"audio", "MUSIC", "Music"},        {"desktop", "DESKTOP", "Desktop"},   {"document", "DOCUMENTS", "Documents"},
      {"download", "DOWNLOAD", "Downloads"}, {"picture", "PICTURES", "Pictures"}, {"public", "PUBLICSHARE", "Public"},
      {"template", "TEMPLATES", "Templates"}, {"video", "VIDEOS", "Videos"},
  };
  for (const auto& u : user_folders) {
    if (name == u.name) return need(user_folder(u.key, u.fallback));
  }
  if (name == "home") return need(xdg_home());
  if (name == "cache") return need(xdg_cache_home());
  if (name == "config") return need(xdg_config_home());
  if (name == "data" || name == "localData") return need(xdg_data_home());
  if (name == "font") {
    auto d = xdg_data_home();
    return need(d ? std::optional<fs::path>(*d / "fonts") : std::nullopt);
  }
  if (name == "executable") {
    // An absolute XDG_BIN_HOME wins; otherwise the folder is the home folder plus ".local/bin".
    if (auto bin = env("XDG_BIN_HOME")) return *bin;
    auto h = xdg_home();
    return need(h ? std::optional<fs::path>(*h / ".local/bin") : std::nullopt);
  }
  if (name == "runtime") return need(env("XDG_RUNTIME_DIR"));
  // TMPDIR falls back to "/tmp" when it is unset or relative, so temp does not fail.
  if (name == "temp") return need(env("TMPDIR").value_or(fs::path("/tmp")));
  if (name == "resource") return need(resource_dir);
  if (name == "appConfig") {
    auto d = xdg_config_home();
    return need(d ? std::optional<fs::path>(*d / identifier) : std::nullopt);
  }
  // appData and appLocalData give the same folder, the data home plus the identifier; appLog also
  // sits under the data home.
  if (name == "appData" || name == "appLocalData") {
    auto d = xdg_data_home();
    return need(d ? std::optional<fs::path>(*d / identifier) : std::nullopt);
  }
  if (name == "appCache") {
    auto d = xdg_cache_home();
    return need(d ? std::optional<fs::path>(*d / identifier) : std::nullopt);
  }
  if (name == "appLog") {
    auto d = xdg_data_home();
    return need(d ? std::optional<fs::path>(*d / identifier / "logs") : std::nullopt);
  }
  return error("unknown folder: " + std::string(name));
}

namespace path_cmd {

namespace {

// When the current folder cannot be read, "/" is used rather than an error.
std::string working_folder() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string("/") : p.string();
}

}  // namespace

host::Answer join(PlatformCall& call) {
  return host::Answer::ok(path_join(call.arg<std::vector<std::string>>("paths")));
}
host::Answer normalize(PlatformCall& call) { return host::Answer::ok(path_normalize(call.arg<std::string>("path"))); }
host::Answer resolve(PlatformCall& call) {
  return host::Answer::ok(path_resolve(call.arg<std::vector<std::string>>("paths"), working_folder()));
}
host::Answer basename(PlatformCall& call) {
  const auto path = call.arg<std::string>("path");
  const auto ext = call.opt<std::string>("ext");
  return host::Answer::ok(path_basename(path, ext ? std::optional<std::string_view>(*ext) : std::nullopt));
}
host::Answer dirname(PlatformCall& call) { return host::Answer::ok(path_dirname(call.arg<std::string>("path"))); }
host::Answer extname(PlatformCall& call) { return host::Answer::ok(path_extname(call.arg<std::string>("path"))); }
host::Answer is_absolute(PlatformCall& call) {
  return host::Answer::ok(path_is_absolute(call.arg<std::string>("path")));
}

// With no path, or an empty one, the base folder itself is the answer. Otherwise the two are
// joined and normalized, so "../x" climbs from the base folder, and an absolute path such as "/x"
// is appended rather than used alone.
host::Answer resolve_directory(PlatformCall& call) {
  const auto directory = call.arg<std::string>("directory");
  const auto path = call.opt<std::string>("path");
  // The facilities' install_dir serves as the "resource" folder.
  auto base = base_directory(directory, call.ctx().identifier, call.facilities().install_dir);
  if (!base) return host::Answer::fail_text(base.error());
  if (!path || path->empty()) return host::Answer::ok(base->string());
  return host::Answer::ok(path_join({base->string(), *path}));
}

}  // namespace path_cmd

}  // namespace zentrova::shell
