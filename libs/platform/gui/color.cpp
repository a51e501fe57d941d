// Conversions between HSLA, straight-alpha RGBA floats and 8-bit RGB.
#include "gui/color.h"

#include <algorithm>
#include <cmath>

namespace platform::gui {

namespace {

float hue_to_channel(float p, float q, float t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0f / 6) return p + (q - p) * 6 * t;
  if (t < 0.5f) return q;
  if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
  return p;
}

}  // namespace

Color to_rgba(const Hsla& c) {
  const float h = c.h - std::floor(c.h);
  const float s = std::clamp(c.s, 0.0f, 1.0f);
  const float l = std::clamp(c.l, 0.0f, 1.0f);
  if (s == 0) return Color{l, l, l, c.a};
  const float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  const float p = 2 * l - q;
  return Color{hue_to_channel(p, q, h + 1.0f / 3), hue_to_channel(p, q, h), hue_to_channel(p, q, h - 1.0f / 3), c.a};
}

Hsla hsla_from_rgb8(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8, float alpha) {
  // Whole-number arithmetic on the 0..255 components keeps each quotient exact until the one
  // final division.
  const int r = r8, g = g8, b = b8;
  const int mx = std::max({r, g, b});
  const int mn = std::min({r, g, b});
  const int sum = mx + mn;  // lightness = sum / 510
  const int delta = mx - mn;
  Hsla out;
  out.a = alpha;
  out.l = static_cast<float>(static_cast<double>(sum) / 510.0);
  if (delta == 0) return out;
  const int denom = sum <= 255 ? sum : 510 - sum;  // saturation = delta / denom
  out.s = static_cast<float>(static_cast<double>(delta) / denom);
  // hue = (sector * delta + (x - y)) / (6 * delta), in turns
  long num = 0;
  if (mx == r) {
    num = static_cast<long>(g - b);
    if (num < 0) num += 6L * delta;
  } else if (mx == g) {
    num = static_cast<long>(b - r) + 2L * delta;
  } else {
    num = static_cast<long>(r - g) + 4L * delta;
  }
  out.h = static_cast<float>(static_cast<double>(num) / (6.0 * delta));
  return out;
}

Rgba8 to_rgba8(const Color& c) {
  auto q = [](float v) {
    const float x = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f);
    return static_cast<std::uint8_t>(x);
  };
  return Rgba8{q(c.r), q(c.g), q(c.b), q(c.a)};
}

}  // namespace platform::gui
