// Fuzz target: the KeyValues reader (Steam's files) and the events sidecar reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gsi/events_file.h"
#include "gsi/steam.h"
#include "gsi/vdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zentrova::gsi::parse_vdf(text);
  (void)zentrova::gsi::steam_library_paths(text);
  (void)zentrova::gsi::read_events_file(text);
  return 0;
}
