// Prints the theme's palette (HSLA) and samples of its easing curves as JSON, for the reference
// check against the npm packages.
#include "theme/theme.h"

#include <cstdio>

int main() {
  using namespace kovra::theme;
  std::printf("{\"palette\":[");
  const auto entries = palette_entries(mavi_theme());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::printf("%s{\"name\":\"%s\",\"h\":%.9g,\"s\":%.9g,\"l\":%.9g,\"a\":%.9g}", i ? "," : "", e.name.c_str(),
                e.value.h, e.value.s, e.value.l, e.value.a);
  }
  std::printf("],\"ease\":[");
  const CubicBezier curves[] = {
      settle_curve, overshoot_curve, {0.2f, 1.5f, 0.35f, 1.0f}, {0.3f, 0.3f, 0.7f, 0.7f}, {0.42f, 0.0f, 1.0f, 1.0f}};
  bool first = true;
  for (const auto& c : curves) {
    for (int i = -2; i <= 102; ++i) {
      const float x = static_cast<float>(i) / 100.0f;
      std::printf("%s{\"curve\":[%.9g,%.9g,%.9g,%.9g],\"x\":%.9g,\"y\":%.9g}", first ? "" : ",", c.x1, c.y1, c.x2, c.y2,
                  x, c.ease(x));
      first = false;
    }
  }
  std::printf("]}\n");
  return 0;
}
