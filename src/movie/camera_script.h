// The camera script: the program that HLAE's script engine runs in the game to place the view
// while a shot is filmed (its source is camera.js beside this file). The filming loads it with
// "mirv_script_load" and switches its mode with "mirv_script_exec zvaCam(...)".
//
// Threads: any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "movie/film_errors.h"

namespace zentrova::movie {

// The script's text, as the application carries it.
std::string_view camera_script();

// Writes the script to `path` ("camera.js" in the job's work folder): through a ".part" file
// and a rename. recordFailed when it cannot be written.
FilmStatus write_camera_script(const std::filesystem::path& path);

}  // namespace zentrova::movie
