// Decoding PNG (libpng), JPEG (libjpeg, CMYK included) and WebP (libwebp) into RGBA, refusing a
// header that declares too many pixels before anything is allocated.
#include "image/image.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include <webp/decode.h>

namespace platform::image {

namespace {

// Turns encoded bytes into RGBA pixels: decode() picks a codec from the detected format, and each
// codec reads the declared size, passes it through too_many and only then sizes the pixel buffer
// and decodes into it. Failures come back as a status with an empty image. libjpeg reports its
// errors by a long jump, so the buffers of that path belong to decode(), outside the frame the
// jump returns to. Callers pass 32-bit sides, whose product cannot overflow 64 bits; a zero side
// counts as too large.
bool too_many(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width == 0 || height == 0 || width * height > max_pixels;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  // Going through unsigned char stops sign extension: a byte 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the higher bytes.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

Decoded decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  Decoded out;
  // The size stands in the first chunk, IHDR; libpng would read on to the first data chunk first.
  if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR" && too_many(be32(bytes, 16), be32(bytes, 20), max_pixels)) {
    // The 24 bytes are the signature (8), chunk length (4), chunk type (4), width at 16 and height
    // at 20. Data that does not match goes on to libpng, which judges it.
    out.status = DecodeStatus::too_large;
    return out;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    out.status = DecodeStatus::corrupt;
    return out;
  }
  if (too_many(png.width, png.height, max_pixels)) {
    // A successful begin leaves libpng state allocated until finish_read, so leaving early has to
    // free it.
    png_image_free(&png);
    out.status = DecodeStatus::too_large;
    return out;
  }
  // Must precede PNG_IMAGE_SIZE, which derives the bytes per pixel from it: 10 x 5 pixels in RGBA
  // take 200 bytes.
  png.format = PNG_FORMAT_RGBA;
  out.image.width = png.width;
  out.image.height = png.height;
  out.image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return Decoded{DecodeStatus::corrupt, {}};
  }
  out.status = DecodeStatus::ok;
  return out;
}

struct JpegError {
  // Must stay the first member: jpeg_fail casts the manager's address back to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump runs no destructors, so the frames it
// leaves must own no C++ objects.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

// Adobe CMYK and YCCK files store inverted ink values; others store them plain.
void cmyk_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
    const unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? in[c] : 255u - in[c];
      // Adding 127 rounds to nearest: ink 200 with k 128 gives (25600 + 127) / 255 = 100, and 255
      // with 255 stays 255.
      out[c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
    }
    out[3] = 255;
  }
}

// Fills `image` and returns the status. The libjpeg state lives only in this frame, which the
// error handler jumps back to; the image is the caller's.
DecodeStatus decode_jpeg_into(std::string_view bytes, std::uint64_t max_pixels, Image* image,
                              std::vector<std::uint8_t>* row) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  error.mgr.emit_message = jpeg_quiet;
  // Yields 0 when set up and 1 when jpeg_fail jumps back, so it has to come before the libjpeg
  // calls that can fail.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return DecodeStatus::corrupt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return DecodeStatus::corrupt;
  }
  if (too_many(info.image_width, info.image_height, max_pixels)) {
    jpeg_destroy_decompress(&info);
    return DecodeStatus::too_large;
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but neither into RGB, so cmyk_to_rgba does that last step.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  image->width = info.output_width;
  image->height = info.output_height;
  // Widening to size_t first keeps the product out of 32-bit arithmetic.
  image->rgba.resize(std::size_t{image->width} * image->height * 4);
  row->resize(std::size_t{image->width} * 4);
  while (info.output_scanline < info.output_height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline, which also ends
    // the loop.
    std::uint8_t* dest = image->rgba.data() + std::size_t{info.output_scanline} * image->width * 4;
    JSAMPROW target = cmyk ? row->data() : dest;
    jpeg_read_scanlines(&info, &target, 1);
    if (cmyk) cmyk_to_rgba(row->data(), dest, image->width, info.saw_Adobe_marker);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return DecodeStatus::ok;
}

Decoded decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return {DecodeStatus::corrupt, {}};
  if (features.has_animation) return {DecodeStatus::unsupported, {}};
  if (too_many(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), max_pixels)) {
    return {DecodeStatus::too_large, {}};
  }
  Decoded out;
  out.image.width = static_cast<std::uint32_t>(features.width);
  out.image.height = static_cast<std::uint32_t>(features.height);
  out.image.rgba.resize(std::size_t{out.image.width} * out.image.height * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), out.image.rgba.data(), out.image.rgba.size(),
                          static_cast<int>(out.image.width * 4))) {
    return {DecodeStatus::corrupt, {}};
  }
  out.status = DecodeStatus::ok;
  return out;
}

}  // namespace

Decoded decode(std::string_view bytes, std::uint64_t max_pixels) {
  switch (detect_format(bytes)) {
    case Format::png: return decode_png(bytes, max_pixels);
    case Format::jpeg: {
      Decoded out;
      std::vector<std::uint8_t> row;
      out.status = decode_jpeg_into(bytes, max_pixels, &out.image, &row);
      // An error midway leaves the size and some rows filled in; this drops them.
      if (out.status != DecodeStatus::ok) out.image = Image{};
      return out;
    }
    case Format::webp: return decode_webp(bytes, max_pixels);
    default: return {DecodeStatus::unsupported, {}};
  }
}

}  // namespace platform::image
