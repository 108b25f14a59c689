// Path helpers for the page, on text (POSIX rules, like a page's own path library): nothing here
// touches the file system except `resolve`'s use of the working folder and `base_directory`.
//
//   join(["a", "b/../c"]) = "a/c"   normalize("/a//b/./c/..") = "/a/b"   normalize("") = "."
//   resolve(["a", "/b", "c"]) = "/b/c" (relative results are made absolute with the working folder)
//   basename("/a/b.txt") = "b.txt", with ext ".txt": "b"   dirname("/a/b") = "/a"
//   extname("a/b.tar.gz") = ".gz", extname(".profile") = ""
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zentrova::shell {

std::string path_normalize(std::string_view path);
std::string path_join(const std::vector<std::string>& parts);
std::string path_resolve(const std::vector<std::string>& parts, const std::string& working_folder);
std::string path_basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

// A folder by name: "home", "audio", "cache", "config", "data", "localData", "desktop",
// "document", "download", "executable", "font", "picture", "public", "runtime", "temp",
// "template", "video", "resource" (the program's own folder), "appConfig", "appData",
// "appLocalData", "appCache", "appLog". Not created. `resource_dir` is the program's folder.
Result<std::filesystem::path> base_directory(std::string_view name, const std::string& identifier,
                                             const std::filesystem::path& resource_dir);

}  // namespace zentrova::shell
