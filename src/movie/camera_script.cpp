/*
 * Carries the camera script's text and writes it to disk through a temporary file, so a reader of
 * the final path never sees a partial script.
 */
#include "movie/camera_script.h"

#include <cstddef>
#include <fstream>

#include "core/log.h"

extern const unsigned char zentrova_camera_js[];
extern const std::size_t zentrova_camera_js_size;

namespace zentrova::movie {

std::string_view camera_script() {
  return std::string_view(reinterpret_cast<const char*>(zentrova_camera_js), zentrova_camera_js_size);
}

FilmStatus write_camera_script(const std::filesystem::path& path) {
  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    const std::string_view text = camera_script();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checked after close, so an error while flushing the last bytes is caught too.
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
      log_line("demo movie", "could not write the camera script " + path.string());
      return FilmError::record_failed;
    }
  }
  std::error_code ec;
  // The rename replaces any existing file at path in a single step.
  std::filesystem::rename(part, path, ec);
  if (ec) {
    // Removes the leftover ".part" file on failure; the result of this removal is ignored.
    std::filesystem::remove(part, ec);
    log_line("demo movie", "could not write the camera script " + path.string());
    return FilmError::record_failed;
  }
  return {};
}

}  // namespace zentrova::movie
