/*
 * Builds small pictures in memory, encodes them with libjpeg, libwebp, libpng or the code under
 * test, and checks what detection, decoding, fitting, resizing and PNG encoding make of them.
 * Pictures are tightly packed RGBA rows with four bytes per pixel, so pixel i starts at byte i *
 * 4, and the helpers and checks here count on that layout. The lossless formats are compared byte
 * for byte, while JPEG and the resampled ramp get a small tolerance. Broken input is made by
 * cutting encoded data short or by writing a bare PNG header by hand.
 */
#include "image/image.h"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <webp/encode.h>

namespace img = platform::image;
using namespace std::string_literals;

namespace {

img::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a = 255) {
  img::Image out{w, h, {}};
  // The width is widened to size_t first, so the pixel count is not computed in 32 bits, where a
  // large product would wrap.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out.rgba.insert(out.rgba.end(), {r, g, b, a});
  return out;
}

// Feeds the RGBA rows straight to libjpeg through its JCS_EXT_RGBA extension; the alpha byte is
// skipped, as JPEG has no place for it.
std::string jpeg_of(const img::Image& image, int quality = 95) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  // A null buffer with size 0 makes jpeg_mem_dest allocate the memory itself and replace it as the
  // output grows. The caller owns the final buffer, hence the free below.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  // The defaults are derived from the input colour space, so that has to be set before this call,
  // and the quality after it, or the defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the row: row 2
  // of a 16 pixel wide image starts at byte 2 * 16 * 4 = 128.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.rgba.data()) + std::size_t{info.next_scanline} * image.width * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress has flushed the output, and the
  // bytes must be copied before the buffer is freed.
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string webp_of(const img::Image& image) {
  std::uint8_t* out = nullptr;
  // The fourth argument is the stride in bytes, not pixels, so it is width * 4.
  std::size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4), &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string png_of(const img::Image& image) { return img::encode_png(image).value(); }

// A grey 8-bit PNG written by libpng itself.
std::string grey_png(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = w;
  png.height = h;
  png.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(std::size_t{w} * h, level);
  // This is an upper bound for the encoded size. The write call replaces it with the real length,
  // and the string is then cut to that.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Appends the value with its highest byte first, as PNG stores numbers: 20000 is 0x4e20 and
// becomes 00 00 4e 20.
void put_be32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The signature and an IHDR chunk only: a header that declares the size and nothing more.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // The chunk is gathered from its type onward because the PNG checksum covers type and data but
  // not the length field in front.
  std::string chunk = "IHDR";
  put_be32(chunk, w);
  put_be32(chunk, h);
  // The explicit length keeps the zero bytes; without it the string would end after the second
  // byte.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no filter, no interlace
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length counts the data alone: 4 bytes of width, 4 of height and the 5 above make 13.
  put_be32(out, 13);
  out += chunk;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  return out;
}

}  // namespace

TEST(ImageDetect, SignaturesAndSvgRoot) {
  struct Case {
    std::string bytes;
    img::Format format;
  };
  // Puts 40 in little-endian at offset 2 + 12 = 14, where a BMP file holds the size of its info
  // header. The text that merely begins with BM has letters there and must not pass.
  const std::string bmp = std::string("BM") + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
  // A 6 byte icon header (reserved 0, type 1, one image) followed by one 16 byte directory entry.
  // The two rejected variants further down change the count or the type.
  const std::string ico = std::string("\0\0\1\0\1\0", 6) + std::string(16, '\0');
  // Rows with zero bytes inside use the s suffix or an explicit length, since a plain literal
  // would be cut at the first zero.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n\x1a\n rest", img::Format::png},
      {"\xFF\xD8\xFF\xE0", img::Format::jpeg},
      {"GIF89a....", img::Format::gif},
      {"GIF87a....", img::Format::gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, img::Format::webp},
      {"RIFF\x10\0\0\0WAVEfmt "s, img::Format::unknown},
      {bmp, img::Format::bmp},
      {"BM is not a bitmap header here", img::Format::unknown},
      {ico, img::Format::ico},
      {std::string("\0\0\1\0\0\0", 6) + std::string(16, '\0'), img::Format::unknown},  // no images
      {std::string("\0\0\2\0\1\0", 6) + std::string(16, '\0'), img::Format::unknown},  // cursor
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", img::Format::svg},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n"
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" [ <!ENTITY a \"b\"> ]>\n<svg>",
       img::Format::svg},
      {"<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\">", img::Format::svg},
      {"<svgx>", img::Format::unknown},
      {"<html><svg></svg></html>", img::Format::unknown},
      {"<!-- <svg> in a comment that never ends", img::Format::unknown},
      {"\x1f\x8b\x08\x00 gzip, as in svgz", img::Format::unknown},
      {"[server]\nname = x\n", img::Format::unknown},
      {"", img::Format::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(img::detect_format(c.bytes), c.format) << c.bytes;
}

TEST(ImageDecode, EachFormatDecodesToRgba) {
  // Six different pixels with alpha from 0 to 255 reveal swapped channels, swapped rows or colours
  // altered by alpha.
  img::Image pattern{3, 2, {}};
  const std::uint8_t px[6][4] = {{255, 0, 0, 255},  {0, 255, 0, 128},    {0, 0, 255, 0},
                                 {10, 20, 30, 255}, {200, 100, 50, 255}, {1, 2, 3, 4}};
  for (auto& p : px) pattern.rgba.insert(pattern.rgba.end(), p, p + 4);

  for (const std::string& bytes : {png_of(pattern), webp_of(pattern)}) {
    auto d = img::decode(bytes, 1 << 20);
    ASSERT_EQ(d.status, img::DecodeStatus::ok);
    EXPECT_EQ(d.image.width, 3u);
    EXPECT_EQ(d.image.height, 2u);
    // Lossless formats keep colour under transparent pixels too, except where alpha is 0.
    for (std::size_t i = 0; i < 6; ++i) {
      // An encoder may drop the colour of a fully transparent pixel, so nothing is expected of it.
      if (px[i][3] == 0) continue;
      for (int c = 0; c < 4; ++c) EXPECT_EQ(d.image.rgba[i * 4 + c], px[i][c]) << i << ":" << c;
    }
  }

  auto jpeg = img::decode(jpeg_of(solid(16, 8, 200, 40, 90)), 1 << 20);
  ASSERT_EQ(jpeg.status, img::DecodeStatus::ok);
  EXPECT_EQ(jpeg.image.width, 16u);
  EXPECT_EQ(jpeg.image.height, 8u);
  // Colour conversion and quantisation shift JPEG values slightly, hence the tolerance of 3. Alpha
  // is exact because the decoder has to supply it.
  EXPECT_NEAR(jpeg.image.rgba[0], 200, 3);
  EXPECT_NEAR(jpeg.image.rgba[1], 40, 3);
  EXPECT_NEAR(jpeg.image.rgba[2], 90, 3);
  EXPECT_EQ(jpeg.image.rgba[3], 255);

  auto grey = img::decode(grey_png(4, 4, 77), 1 << 20);
  ASSERT_EQ(grey.status, img::DecodeStatus::ok);
  EXPECT_EQ(std::vector<std::uint8_t>(grey.image.rgba.begin(), grey.image.rgba.begin() + 4),
            (std::vector<std::uint8_t>{77, 77, 77, 255}));
}

TEST(ImageDecode, PixelLimitHoldsForEveryFormatBeforeDecoding) {
  const img::Image square = solid(64, 64, 1, 2, 3);
  for (const std::string& bytes : {png_of(square), jpeg_of(square), webp_of(square)}) {
    // The limit counts pixels and is inclusive: 64 * 64 = 4096 passes at 4096 and fails at 4095.
    EXPECT_EQ(img::decode(bytes, 64 * 64).status, img::DecodeStatus::ok);
    EXPECT_EQ(img::decode(bytes, 64 * 64 - 1).status, img::DecodeStatus::too_large);
  }
  // Only a header: refused for its declared size, not for the missing data behind it.
  const std::string huge = png_header_only(20000, 20000);
  // 20000 * 20000 is 400 million pixels, over the 64 million allowed. The 100 x 100 header stays
  // below the limit, so there the missing data decides.
  EXPECT_EQ(img::decode(huge, 64'000'000).status, img::DecodeStatus::too_large);
  EXPECT_EQ(img::decode(png_header_only(100, 100), 64'000'000).status, img::DecodeStatus::corrupt);
}

TEST(ImageDecode, BrokenAndForeignDataIsRefused) {
  const img::Image square = solid(32, 32, 9, 9, 9);
  for (std::string bytes : {png_of(square), jpeg_of(square), webp_of(square)}) {
    // Half the bytes still carry the signature, so the format is recognised and the answer has to
    // be corrupt, not unsupported.
    bytes.resize(bytes.size() / 2);
    EXPECT_EQ(img::decode(bytes, 1 << 20).status, img::DecodeStatus::corrupt);
  }
  // GIF is known to detect_format, yet decode answers for it as for plain text. Three bytes of
  // JPEG signature are enough to count as a broken JPEG.
  EXPECT_EQ(img::decode("GIF89a\x01\x00\x01\x00", 1 << 20).status, img::DecodeStatus::unsupported);
  EXPECT_EQ(img::decode("plain text", 1 << 20).status, img::DecodeStatus::unsupported);
  EXPECT_EQ(img::decode("\xFF\xD8\xFF", 1 << 20).status, img::DecodeStatus::corrupt);
}

TEST(ImageFit, KeepsAspectRoundsAndNeverEnlarges) {
  struct Case {
    img::Size in, out;
  };
  // The tighter side sets the scale and the other is rounded: 257 x 256 gives 256 * 256 / 257 =
  // 255.004, so 255, and 300 x 1 gives 0.85, so 1. For 1024 x 2 the height is exactly 0.5 and must
  // become 1, not 0.
  const std::vector<Case> cases = {
      {{1024, 512}, {256, 128}}, {{300, 1}, {256, 1}},     {{1, 300}, {1, 256}},       {{100, 100}, {100, 100}},
      {{256, 256}, {256, 256}},  {{257, 256}, {256, 255}}, {{1000, 3}, {256, 1}},      {{1000, 1000}, {256, 256}},
      {{640, 250}, {256, 100}},  {{1024, 2}, {256, 1}},    {{2000, 1001}, {256, 128}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(img::fit_inside(c.in, 256, 256), c.out) << c.in.width << "x" << c.in.height;
  }
}

TEST(ImageResize, FlatColourStaysFlatAndSizesAreExact) {
  // Naming the type of the first row is enough for the bare lists after it. The rows shrink, keep
  // a height of 1, and enlarge, which the resizer does although fit_inside does not ask for it.
  for (auto [w, h, tw, th] :
       {std::array<std::uint32_t, 4>{1024, 512, 256, 128}, {300, 1, 256, 1}, {7, 5, 20, 13}, {1, 1, 3, 3}}) {
    auto out = img::resize_lanczos3(solid(w, h, 12, 200, 99), tw, th);
    ASSERT_EQ(out.width, tw);
    ASSERT_EQ(out.height, th);
    ASSERT_EQ(out.rgba.size(), std::size_t{tw} * th * 4);
    // A flat colour survives exactly only if the filter weights of each output pixel add up to
    // one, also at the borders where part of the filter falls outside.
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      ASSERT_EQ(out.rgba[i], 12);
      ASSERT_EQ(out.rgba[i + 1], 200);
      ASSERT_EQ(out.rgba[i + 2], 99);
      ASSERT_EQ(out.rgba[i + 3], 255);
    }
  }
}

TEST(ImageResize, ShrinkingAveragesAndTransparencyDoesNotBleed) {
  // A horizontal ramp: each output pixel is close to the source value at its centre.
  img::Image ramp{1024, 4, {}};
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 1024; ++x) {
      // Four columns share a value, so output pixel 100 covers source columns 400 to 403, which
      // hold 100.
      const auto v = static_cast<std::uint8_t>(x / 4);
      ramp.rgba.insert(ramp.rgba.end(), {v, v, v, 255});
    }
  }
  auto out = img::resize_lanczos3(ramp, 256, 1);
  // The outermost pixels are left out, as a three-lobe filter runs over the image edge there.
  for (std::uint32_t x = 4; x < 252; ++x) EXPECT_NEAR(out.rgba[x * 4], x, 1) << x;

  // Red on the left, fully transparent green on the right: no green reaches the visible pixels.
  img::Image half{64, 8, {}};
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      if (x < 32)
        half.rgba.insert(half.rgba.end(), {255, 0, 0, 255});
      else
        half.rgba.insert(half.rgba.end(), {0, 255, 0, 0});
    }
  }
  // The colour boundary at source column 32 falls at output column 8. Colours must be weighted by
  // alpha while filtering, or green would mix into the pixels around it.
  auto small = img::resize_lanczos3(half, 16, 2);
  for (std::uint32_t x = 0; x < 16; ++x) {
    const std::uint8_t* p = &small.rgba[x * 4];
    // With very little alpha the eight-bit colour means next to nothing, so such pixels are not
    // checked.
    if (p[3] > 8) {
      EXPECT_GE(p[0], 250) << x;
      EXPECT_LE(p[1], 2) << x;
    }
  }
  EXPECT_EQ(small.rgba[3], 255);
  EXPECT_EQ(small.rgba[15 * 4 + 3], 0);
}

TEST(ImageEncode, OpaqueAsRgbTranslucentAsRgbaAndBothRoundTrip) {
  // Byte 25 is the colour type of a PNG: 8 bytes of signature, 4 of length, 4 of type, 4 of width,
  // 4 of height and 1 of bit depth come before it. Type 2 is RGB and 6 is RGBA.
  auto colour_type = [](const std::string& png) { return static_cast<int>(static_cast<unsigned char>(png[25])); };
  img::Image opaque = solid(5, 3, 1, 2, 3);
  img::Image translucent = solid(5, 3, 1, 2, 3, 200);
  for (auto [image, type] : {std::pair{opaque, 2}, std::pair{translucent, 6}}) {
    auto png = img::encode_png(image);
    ASSERT_TRUE(png);
    EXPECT_EQ(img::detect_format(*png), img::Format::png);
    EXPECT_EQ(colour_type(*png), type);
    auto back = img::decode(*png, 1 << 20);
    ASSERT_EQ(back.status, img::DecodeStatus::ok);
    EXPECT_EQ(back.image.rgba, image.rgba);
  }
  EXPECT_FALSE(img::encode_png(img::Image{}));
  // A 2 x 2 image needs 16 bytes, so a buffer of 3 must be refused instead of being read past its
  // end.
  EXPECT_FALSE(img::encode_png(img::Image{2, 2, std::vector<std::uint8_t>(3)}));
}
