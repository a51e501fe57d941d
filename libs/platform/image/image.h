// Raster images: format detection by content, decoding of PNG, JPEG and WebP into 8-bit RGBA,
// Lanczos-3 resampling and PNG encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::image {

// Formats told apart by their first bytes; SVG by its root element.
enum class Format { unknown, png, jpeg, gif, webp, bmp, ico, svg };

Format detect_format(std::string_view bytes);
// Formats that decode() can read.
bool decodable(Format format);

// 8-bit RGBA, rows top to bottom, colour not premultiplied by alpha.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

enum class DecodeStatus {
  ok,
  unsupported,  // not a PNG, JPEG or WebP (or an animated WebP)
  too_large,    // the header declares more pixels than allowed; nothing was allocated for them
  corrupt,      // the data does not decode
};

struct Decoded {
  DecodeStatus status = DecodeStatus::unsupported;
  Image image;  // set when status is ok
};

// Decodes by content. An image whose header declares more than `max_pixels` pixels is refused
// before its pixel buffer is allocated.
Decoded decode(std::string_view bytes, std::uint64_t max_pixels);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size that fits inside box_width x box_height keeping the aspect ratio: both sides scaled by
// the smaller of the two ratios, each rounded to nearest (halves away from zero) and at least 1.
// An image that already fits keeps its size (it is never enlarged).
Size fit_inside(Size size, std::uint32_t box_width, std::uint32_t box_height);

// Resamples to width x height with the Lanczos filter of radius 3 (separable; when shrinking the
// filter is widened by the scale factor). Colour is weighted by alpha so that transparent pixels
// do not bleed into their neighbours. Width and height must be at least 1.
Image resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height);

// PNG with libpng's default compression; RGB when every pixel is opaque, else RGBA. None when the
// image is empty or the encoder fails.
std::optional<std::string> encode_png(const Image& image);

}  // namespace platform::image
