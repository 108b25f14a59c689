#include "media/ffmpeg_input.h"

namespace zentrova::media {

std::vector<std::string> file_input(std::string_view path, std::string_view demuxers) {
  // "file:" keeps a path that begins like a protocol name ("concat:...") a path.
  return {"-protocol_whitelist", "file", "-format_whitelist", std::string(demuxers), "-i", "file:" + std::string(path)};
}

}  // namespace zentrova::media
