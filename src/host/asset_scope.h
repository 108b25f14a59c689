// The live scope of the asset protocol: which files on disk the page may load. It starts from
// the configured patterns and grows at run time (the studio's folders and imported files).
// Every path is made canonical before it is checked, so ".." and symbolic links cannot lead a
// request out of the scope.
//
// Threads: any.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::host {

class AssetScope {
 public:
  // A glob pattern over absolute paths:
  //   "*"   any run of characters within one path component (no "/"),
  //   "?"   one character other than "/",
  //   "**"  any run of characters across components; "/**/" also matches a single "/", and a
  //         trailing "/**" also matches the folder itself,
  //   "\c"  the character c literally.
  // The literal folder part in front of the first wildcard is made canonical when it is
  // absolute, so a pattern under a symbolically linked folder matches the canonical paths.
  void allow_pattern(const std::string& pattern);
  // A folder, with everything below it when recursive, else only its direct files.
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  void allow_file(const std::filesystem::path& file);

  // True when the path, made canonical (it must exist), lies in the scope.
  bool is_allowed(const std::filesystem::path& path) const;

  // The patterns in the order they were added (after canonicalisation).
  std::vector<std::string> patterns() const;

  static bool glob_match(std::string_view pattern, std::string_view text);
  // A literal path as a pattern that matches exactly that text.
  static std::string escape_literal(std::string_view text);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> patterns_;
};

}  // namespace zentrova::host
