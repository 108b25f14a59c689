// Test archives for HLAE's install: zip files made with libarchive's writer, holding the
// stand-in launcher as "HLAE.exe" or entries made to escape the unpack folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::testing {

struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink };
  Kind kind = Kind::file;
  std::string name;
  std::string data;        // a file's bytes
  unsigned perm = 0644;
  std::string link;        // a link's target
};

// A zip archive of the entries, in order.
std::string make_zip(const std::vector<ArchiveEntry>& entries);

// The stand-in program's bytes (tests/movie/hlae_stand_in.cpp).
std::string stand_in_program();
std::filesystem::path stand_in_program_path();

// A release as HLAE's archive holds it: "HLAE.exe" (the stand-in, executable), "x64/" with
// "AfxHookSource2.dll", and a file beside them.
std::vector<ArchiveEntry> stand_in_release();

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Every path under a folder (files, folders, links), relative to it.
std::set<std::string> tree_listing(const std::filesystem::path& root);

}  // namespace zentrova::testing
