// Makes gzip-compressed tar archives for tests of the updater's bundles (libarchive).
#pragma once

#include <string>
#include <vector>

namespace zentrova::testing {

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::file;
  int mode = 0644;
};

// The archive's bytes.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace zentrova::testing
