/*
 * Gives tests a throwaway home. TempHome makes a unique folder and creates home, config, data and
 * cache folders inside it. It points HOME and the three XDG variables at them through set_env,
 * which records each variable's prior value so the destructor can restore or unset it before
 * deleting the tree. TempDir is the same without the environment, and the directory helpers read
 * ctest's variables with compiled-in fallbacks.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zentrova::testing {

namespace {

fs::path make_temp(const char* prefix) {
  // mkdtemp replaces the six trailing X characters in place with a unique suffix and creates the
  // folder, so tmpl then holds the real path.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

fs::path env_path(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is unset and one that is set but empty both fall back.
  return v && *v ? fs::path(v) : fs::path(fallback);
}

}  // namespace

TempHome::TempHome() : root_(make_temp("zentrova-home-")) {
  fs::create_directories(home());
  fs::create_directories(config());
  fs::create_directories(data());
  fs::create_directories(home() / ".cache");
  set_env("HOME", home().string());
  set_env("XDG_CONFIG_HOME", config().string());
  set_env("XDG_DATA_HOME", data().string());
  set_env("XDG_CACHE_HOME", (home() / ".cache").string());
}

TempHome::~TempHome() {
  // saved_ holds only the value from before the first set_env of each name, so several changes to
  // one variable still end at its original state.
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first call per name records the old value; a later call would otherwise save this
  // object's own value and leave it behind.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

TempDir::TempDir() : path_(make_temp("zentrova-tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path source_dir() { return env_path("ZENTROVA_SOURCE_DIR", ZENTROVA_DEFAULT_SOURCE_DIR); }
// String-literal concatenation appends /../shared to the compiled-in source path.
fs::path shared_dir() { return env_path("ZENTROVA_SHARED_DIR", ZENTROVA_DEFAULT_SOURCE_DIR "/../shared"); }
fs::path build_dir() { return env_path("ZENTROVA_BUILD_DIR", ZENTROVA_DEFAULT_BUILD_DIR); }

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zentrova::testing
