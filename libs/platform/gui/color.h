// Colours of the GUI layer: straight-alpha sRGB floats, made from HSLA or from 8-bit RGB.
#pragma once

#include <cstdint>

namespace platform::gui {

struct Color {
  float r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

// Hue as a fraction of a turn; saturation, lightness and alpha from 0 to 1.
struct Hsla {
  float h = 0, s = 0, l = 0, a = 1;
  bool operator==(const Hsla&) const = default;
};

Color to_rgba(const Hsla& c);

// The HSLA that stands exactly for an 8-bit RGB value (each component a quotient of small whole
// numbers, rounded once to float).
Hsla hsla_from_rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b, float alpha = 1.0f);

// 0xRRGGBB with an alpha.
inline Hsla hex(std::uint32_t rgb, float alpha = 1.0f) {
  return hsla_from_rgb8(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                        static_cast<std::uint8_t>(rgb), alpha);
}

// Hue in degrees, saturation and lightness in per cent.
inline Hsla hsl_deg(float hue, float saturation, float lightness, float alpha = 1.0f) {
  return Hsla{hue / 360.0f, saturation / 100.0f, lightness / 100.0f, alpha};
}

inline Color rgba(const Hsla& c) { return to_rgba(c); }

// The 8-bit components of a colour, rounded half away from zero.
struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};
Rgba8 to_rgba8(const Color& c);

// The colour with its alpha multiplied by `factor`.
inline Color faded(Color c, float factor) {
  c.a *= factor;
  return c;
}

}  // namespace platform::gui
