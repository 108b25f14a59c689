// The live scope of the asset protocol: which files on disk the page may load. It starts from
// the configured patterns and grows at run time (the studio's folders and imported files).
// Every path is made canonical before it is checked.
//
// Threads: any.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace zentrova::host {

class AssetScope {
 public:
  // A glob pattern over canonical paths: "*" matches within one path component, "**" across
  // components ("/home/u/Videos/Zentrova/**").
  void allow_pattern(const std::string& pattern);
  // A folder, with everything below it when recursive, else only its direct files.
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  void allow_file(const std::filesystem::path& file);

  // True when the path, made canonical (it must exist), lies in the scope.
  bool is_allowed(const std::filesystem::path& path) const;

  static bool glob_match(std::string_view pattern, std::string_view text);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> patterns_;
};

}  // namespace zentrova::host
