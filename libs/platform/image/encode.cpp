// PNG encoding of an RGBA image, without its alpha channel when every pixel is opaque.
#include "image/image.h"

#include <png.h>

namespace platform::image {

std::optional<std::string> encode_png(const Image& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (pixels == 0 || image.rgba.size() != pixels * 4) return std::nullopt;

  bool opaque = true;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) {
      opaque = false;
      break;
    }
  }
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* pixels_in = image.rgba.data();
  if (opaque) {
    rgb.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
      rgb[i * 3] = image.rgba[i * 4];
      rgb[i * 3 + 1] = image.rgba[i * 4 + 1];
      rgb[i * 3 + 2] = image.rgba[i * 4 + 2];
    }
    pixels_in = rgb.data();
  }

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  // Written once into a buffer of the largest size the encoder can produce for this image.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, pixels_in, 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace platform::image
