// Which files the studio may name, and its own media folder.
//
// The access guard `checked_studio_path` accepts a path from the page only when it names an
// existing file in the clips root, in the studio media folder ("studio-media" in the
// application's roaming data folder, created when missing) or in the media list
// ("studio-media.json" beside that folder; read only, an unreadable list is an empty one).
// Callers work on the canonical path it answers, never on the text they were given.
//
// Threads: no state, no locks; any thread (every call touches the file system).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/app.h"

namespace zentrova::studio {

namespace fs = std::filesystem;

inline constexpr const char* kMediaNotFound = "mediaNotFound";

// The media folder (created with its parents), or the error of the folder lookup or creation.
Result<fs::path> studio_media_dir();
// The media list file's path (not created).
Result<fs::path> studio_media_list_file();
// The paths of the media list, in file order; empty for every failure.
std::vector<fs::path> studio_media_list();
// The list's strict reading on its own: a JSON array of strings with nothing but white space
// around it; anything else is no list.
std::optional<std::vector<fs::path>> parse_media_list(std::string_view text);

// Whether an already canonical path lies in the looked-up folder, compared component by
// component (the folder itself counts). A failed lookup or a folder that cannot be made
// canonical answers false.
bool path_under(const fs::path& candidate, const Result<fs::path>& folder);

// The canonical path of an existing file in the three places, or "mediaNotFound".
Result<fs::path> checked_studio_path(const std::string& path);

// Start-up: opens the media folder (with everything below it) and every listed file that
// exists to the asset scope, which the loopback media server shares. Reports nothing.
void allow_studio_media(const host::App& app);

// Whether the extension after the last dot of the last component (a leading dot starts
// none), with its ASCII letters lower-cased, is one of `extensions`.
bool has_media_extension(const fs::path& path, const std::vector<std::string>& extensions);

}  // namespace zentrova::studio
