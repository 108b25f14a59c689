/*
 * Finds what the old version left: program and data folders under the local data folder, an
 * uninstaller inside that program folder, a Run value and config files in the supplied folders.
 * All discovery finishes before anything changes. When nothing is found, the function returns
 * without logging or killing. Otherwise the old processes are killed first. Then either the
 * uninstaller runs or the program folder is deleted, followed by the Run value, the data folder
 * and the config files.
 */
#include "shell/legacy_cleanup.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"
#include "platform/processes.h"

extern char** environ;

namespace zentrova::shell {

namespace fs = std::filesystem;

namespace {

std::string_view trim_value(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// True only when file lies strictly below folder once both are resolved. Each of folder's
// components must match file's leading ones, and file needs at least one more. With folder /a/b,
// /a/b/c is inside, but /a/bc and /a/b itself are not. If either path fails to resolve, the answer
// is false.
bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path f = fs::canonical(file, ec);
  if (ec) return false;
  fs::path d = fs::canonical(folder, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (fi == f.end() || *fi != *di) return false;
  }
  return fi != f.end();
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string uninstaller_path(std::string_view text) {
  std::string_view s = trim_value(text);
  if (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
    s = s.substr(0, s.find('"'));
  } else {
    s = s.substr(0, s.find(" /"));
  }
  return std::string(trim_value(s));
}

LegacyEnv default_legacy_env() {
  LegacyEnv env;
  // Uses the first non-empty of LOCALAPPDATA, XDG_DATA_HOME and HOME/.local/share. If none is set,
  // local_app_data stays empty and no folders are looked up.
  if (const char* l = std::getenv("LOCALAPPDATA"); l && *l) {
    env.local_app_data = fs::path(l);
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    env.local_app_data = fs::path(x);
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    env.local_app_data = fs::path(h) / ".local" / "share";
  }
  env.kill = [](const std::string& image) {
    for (const auto& p : platform::list_processes()) {
      // Matches the process name exactly. Pids 0 and 1 are never signalled.
      if (p.name == image && p.pid > 1) ::kill(p.pid, SIGKILL);
    }
  };
  env.run = [](const fs::path& program, const std::vector<std::string>& args) -> Status {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error code rather than setting errno, hence errno_text(rc).
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, cargs.data(), environ);
    if (rc != 0) return error(errno_text(rc));
    int status = 0;
    // Waits for the program and retries when a signal interrupts the wait. Success means the
    // program was started and waited for; its exit status is not part of the result.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  };
  env.log = [](const std::string& line) { log_line("legacy_v1", line); };
  return env;
}

void remove_legacy_v1(const LegacyEnv& env) {
  auto log = [&](const std::string& line) {
    if (env.log) env.log(line);
  };
  // A data folder that is not absolute would point into the working folder: never used.
  std::optional<fs::path> local;
  if (env.local_app_data && env.local_app_data->is_absolute()) local = env.local_app_data;

  std::optional<fs::path> program_dir;
  std::optional<fs::path> data_dir;
  if (local) {
    // An uninstaller can be accepted only when this program folder exists, because the containment
    // check below needs the folder.
    if (path_exists(*local / "Programs" / kLegacyName)) program_dir = *local / "Programs" / kLegacyName;
    if (path_exists(*local / kLegacyName)) data_dir = *local / kLegacyName;
  }

  std::optional<fs::path> uninstaller;
  if (auto s = env.registry.read_string(kLegacyUninstallKey, "UninstallString")) {
    std::string path = uninstaller_path(*s);
    if (!path.empty() && path_exists(path)) {
      // Only a program inside the old version's own folder is run.
      if (program_dir && inside(path, *program_dir)) {
        uninstaller = fs::path(path);
      } else {
        log("uninstaller outside the program folder, not run: " + path);
      }
    }
  }
  // Only whether the Run value exists matters; its text is not used.
  const bool autostart = env.registry.read_string(kLegacyRunKey, kLegacyName).has_value();

  std::vector<fs::path> configs;
  if (env.config_folders) {
    for (const auto& folder : env.config_folders()) {
      fs::path f = folder / kLegacyConfigFile;
      if (path_exists(f)) configs.push_back(f);
    }
  }

  // When nothing was found, there is no kill and no log line.
  if (!uninstaller && !autostart && !program_dir && !data_dir && configs.empty()) return;
  log("removing zentro.va v1");
  // Processes are ended before the uninstaller or any removal step runs.
  if (env.kill) env.kill(kLegacyExe);

  if (uninstaller) {
    // Passes the silent, no-message and no-restart switches. Without a runner, the step fails and
    // is logged.
    Status st = env.run ? env.run(*uninstaller, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"})
                        : Status(error("no runner"));
    if (!st) log("uninstaller failed: " + st.error());
  } else if (program_dir) {
    std::error_code ec;
    fs::remove_all(*program_dir, ec);
    if (ec) log("could not remove " + path_text(*program_dir) + ": " + ec.message());
  }
  if (autostart && !env.registry.delete_value(kLegacyRunKey, kLegacyName)) {
    log("could not remove the autostart entry");
  }
  if (data_dir) {
    std::error_code ec;
    fs::remove_all(*data_dir, ec);
    if (ec) log("could not remove " + path_text(*data_dir) + ": " + ec.message());
  }
  // Each config file is removed on its own, so one failure does not stop the rest.
  for (const auto& f : configs) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) log("could not remove " + path_text(f) + ": " + ec.message());
  }
}

}  // namespace zentrova::shell
