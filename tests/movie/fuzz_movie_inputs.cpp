// Fuzz target: the movie maker's readers of outside input. The first byte picks the reader:
// the settings backup (read, written and read again), a cs2_video.txt raise,
// the HLAE pin (version and URL rules), and the settings file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "movie/hlae_pin.h"
#include "movie/host_settings.h"
#include "movie/video_raise.h"
#include "movie/video_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace zentrova::movie;
  switch (data[0] % 5) {
    case 0:
      if (auto saved = read_saved(text)) {
        // What was read is written back the same way.
        if (auto again = serialize_saved(*saved)) {
          auto reread = read_saved(*again);
          if (!reread || reread->files != saved->files || reread->dir != saved->dir) std::abort();
        }
      }
      break;
    case 1:
      (void)raise_video_text(text);
      break;
    case 2:
      (void)hlae_version_parts(text);
      break;
    case 3:
      if (check_hlae_url(text) && text.find("..") != std::string_view::npos) std::abort();
      break;
    case 4:
      (void)parse_host_settings(text);
      break;
  }
  return 0;
}
