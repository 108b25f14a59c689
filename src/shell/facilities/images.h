// Images for the page's menus and tray icons: RGBA pixels held as a resource, made from raw
// pixels, from encoded bytes (PNG, JPEG, ICO, ... through GdkPixbuf) or from a file.
//
// Threads: any.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "shell/facilities/resources.h"
#include "shell/tray.h"

namespace zentrova::shell {

class ImageResource : public Resource {
 public:
  explicit ImageResource(Picture picture) : picture(std::move(picture)) {}
  const char* kind() const override { return "image"; }
  const Picture picture;
};

// Decodes an encoded picture into RGBA (straight alpha).
Result<Picture> decode_image(std::string_view bytes);
Result<Picture> load_image(const std::filesystem::path& path);

}  // namespace zentrova::shell
