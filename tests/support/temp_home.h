// Test isolation: each test gets its own HOME and XDG folders under a temporary directory, so
// nothing touches the real user's files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zentrova::testing {

namespace fs = std::filesystem;

// Sets HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME (and removes XDG_VIDEOS_DIR
// overrides) to fresh folders for its lifetime; restores the environment afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path config() const { return home() / ".config"; }
  fs::path data() const { return home() / ".local/share"; }

  // Sets (or, with nullopt, unsets) a variable until this object ends.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary folder, removed with its contents at the end of its lifetime.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The read-only shared data folder (real demos and captured game data), the source tree and
// the build tree, from the environment ctest gives every test.
fs::path shared_dir();
fs::path source_dir();
fs::path build_dir();

// Writes a fixture file as the bytes given, creating its folders first.
void put_file(const fs::path& path, std::string_view bytes);

}  // namespace zentrova::testing
