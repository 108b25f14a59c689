/*
 * Turns pixels into image resources: encoded bytes go through a GdkPixbuf loader and files through
 * GdkPixbuf's file reader, and both end in `from_pixbuf`, which copies them into packed RGBA. Raw
 * RGBA from the page is only checked for size and length. Each `image_cmd` command that makes a
 * picture hands it to `add_image`, which registers it with the facilities' resources and answers
 * its rid. The reading commands look the image up again by that rid through `image_of`.
 */
#include "shell/facilities/images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"

namespace zentrova::shell {

namespace {

// Bounds both sides of every picture made here, decoded or raw. At the limit a full picture is
// 16384 * 16384 * 4 bytes, or 1 GiB of RGBA.
constexpr std::uint32_t kMaxSide = 16384;

// Copies row by row because a pixbuf row may be padded (its rowstride can exceed w * channels),
// while `Picture::rgba` rows are packed at w * 4 bytes. For example, with w = 2, 3 channels and
// stride 8, row 1 starts at byte 8, and its pixel 1 is read from bytes 11..13 and written to
// out[4..7] with alpha 255.
Result<Picture> from_pixbuf(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb);
  const int h = gdk_pixbuf_get_height(pb);
  if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) > kMaxSide || static_cast<std::uint32_t>(h) > kMaxSide) {
    return error("the image is too large");
  }
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  // The copy loop reads `channels` bytes per pixel and takes the first three as RGB, so only 8-bit
  // samples with 3 or 4 channels can be read; other layouts are refused before it runs.
  if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || (channels != 3 && channels != 4)) return error("unsupported image");
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* pixels = gdk_pixbuf_read_pixels(pb);
  Picture p;
  p.width = static_cast<std::uint32_t>(w);
  p.height = static_cast<std::uint32_t>(h);
  // The size is computed in size_t because w * h * 4 overflows int for large pictures (16384 *
  // 16384 * 4 already does).
  p.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* out = p.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    for (int x = 0; x < w; ++x) {
      out[x * 4] = row[x * channels];
      out[x * 4 + 1] = row[x * channels + 1];
      out[x * 4 + 2] = row[x * channels + 2];
      out[x * 4 + 3] = alpha ? row[x * channels + 3] : 255;
    }
  }
  return p;
}

std::vector<std::uint8_t> bytes_arg(PlatformCall& call, const char* key) {
  // A raw body is the bytes themselves; otherwise a JSON array of byte values.
  if (const auto* raw = std::get_if<host::Bytes>(&call.request().body)) return *raw;
  return call.arg<std::vector<std::uint8_t>>(key);
}

// A failed picture becomes a text failure, and nothing is registered for it.
host::Answer add_image(PlatformCall& call, Result<Picture> picture) {
  if (!picture) return host::Answer::fail_text(picture.error());
  auto rid = call.facilities().resources.add(std::make_shared<ImageResource>(std::move(picture).value()));
  return host::Answer::ok(rid);
}

Result<std::shared_ptr<ImageResource>> image_of(PlatformCall& call) {
  return call.facilities().resources.get<ImageResource>(call.arg<ResourceId>("rid"), "image");
}

}  // namespace

// Writes the whole buffer in one call; the loader must then be closed before its pixbuf is final.
// On failure the loader is closed again with errors ignored, then released. The pixbuf from
// `gdk_pixbuf_loader_get_pixbuf` belongs to the loader, so it is converted before the loader's
// unref and is not unreffed itself.
Result<Picture> decode_image(std::string_view bytes) {
  if (bytes.empty()) return error("no image bytes");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string text = err ? err->message : "not an image";
    g_clear_error(&err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return error("cannot decode the image: " + text);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  auto out = pb ? from_pixbuf(pb) : Result<Picture>(error("cannot decode the image: not an image"));
  g_object_unref(loader);
  return out;
}

Result<Picture> load_image(const std::filesystem::path& path) {
  GError* err = nullptr;
  // Returns a new reference, which is released once `from_pixbuf` has copied the pixels.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (!pb) {
    std::string text = err ? err->message : "not an image";
    g_clear_error(&err);
    return error("cannot read the image " + path.string() + ": " + text);
  }
  auto out = from_pixbuf(pb);
  g_object_unref(pb);
  return out;
}

namespace image_cmd {

host::Answer new_image(PlatformCall& call) {
  auto rgba = bytes_arg(call, "rgba");
  const auto width = call.arg<std::uint32_t>("width");
  const auto height = call.arg<std::uint32_t>("height");
  // Same side limits as a decoded picture, and zero is refused on either side.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return host::Answer::fail_text("invalid image size " + std::to_string(width) + "x" + std::to_string(height));
  }
  // The bytes must match exactly: 2x3 needs 24 bytes, and 23 or 25 are both refused. The product
  // is taken in size_t through the cast.
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return host::Answer::fail_text("the pixels do not fill " + std::to_string(width) + "x" + std::to_string(height) +
                                   " RGBA: " + std::to_string(rgba.size()) + " bytes");
  }
  return add_image(call, Picture{width, height, std::move(rgba)});
}

host::Answer from_bytes(PlatformCall& call) {
  auto bytes = bytes_arg(call, "bytes");
  return add_image(call, decode_image(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

host::Answer from_path(PlatformCall& call) { return add_image(call, load_image(call.arg<std::string>("path"))); }

// Answers the packed RGBA as raw bytes, not as JSON.
host::Answer rgba(PlatformCall& call) {
  auto image = image_of(call);
  if (!image) return host::Answer::fail_text(image.error());
  return host::Answer::bytes((*image)->picture.rgba);
}

host::Answer size(PlatformCall& call) {
  auto image = image_of(call);
  if (!image) return host::Answer::fail_text(image.error());
  return host::Answer::ok(Json{{"width", (*image)->picture.width}, {"height", (*image)->picture.height}});
}

}  // namespace image_cmd

}  // namespace zentrova::shell
