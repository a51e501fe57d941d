// kovra-wincap PID FILE: writes a PNG picture of the window of process PID to FILE.
// Exit codes: 0 written, 2 usage, 3 no display or no such window, 4 capture failed, 5 write failed.
#include "wincap/x11_window.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Takes a picture of one window: main parses the arguments, lets find_window_by_pid choose the
// window, reads its pixels from the X server and repacks them as 8-bit RGB, which write_png
// stores. The display is closed before the file is written, since the picture is by then a plain
// buffer.
int shift_of(unsigned long mask) {
  int s = 0;
  // The test for zero ends the loop on an empty mask; 0xFF0000 gives 16.
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

bool write_png(const char* file, int width, int height, const std::vector<unsigned char>& rgb) {
  FILE* f = std::fopen(file, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, so this branch cleans up after failed
  // allocation and failed writing alike.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the buffered data, so a full disk may show up only here.
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "kullanım: kovra-wincap PID DOSYA\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long pid = std::strtoul(argv[1], &end, 10);
  // Refuses an empty argument, trailing characters and the PID 0.
  if (!end || *end || pid == 0) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  const ::Window w = kovra::x11::find_window_by_pid(d, pid);
  if (!w) {
    XCloseDisplay(d);
    return 3;
  }
  XWindowAttributes attr;
  if (!XGetWindowAttributes(d, w, &attr)) {
    XCloseDisplay(d);
    return 4;
  }
  XImage* img =
      XGetImage(d, w, 0, 0, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(d);
    return 4;
  }
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
  // The shifted mask is also the channel's highest value: a red mask of 0xF800 gives shift 11 and
  // maximum 31.
  const unsigned long rm = img->red_mask >> rs, gm = img->green_mask >> gs, bm = img->blue_mask >> bs;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(attr.width) * attr.height * 3);
  std::size_t i = 0;
  for (int y = 0; y < attr.height; ++y) {
    for (int x = 0; x < attr.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      // Scales to 0 to 255, so 16 of 31 becomes 131. The fallback divisor 1 keeps an empty mask
      // from dividing by zero.
      rgb[i++] = static_cast<unsigned char>(((p >> rs) & rm) * 255 / (rm ? rm : 1));
      rgb[i++] = static_cast<unsigned char>(((p >> gs) & gm) * 255 / (gm ? gm : 1));
      rgb[i++] = static_cast<unsigned char>(((p >> bs) & bm) * 255 / (bm ? bm : 1));
    }
  }
  XDestroyImage(img);
  XCloseDisplay(d);
  return write_png(argv[2], attr.width, attr.height, rgb) ? 0 : 5;
}
