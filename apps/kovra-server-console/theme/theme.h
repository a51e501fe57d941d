// The console's look and motion, theme "kovra-mavi": the palette with its gradients and shadow
// stacks, the embedded fonts, the installation into the GUI layer, the easing curve and the
// scale and rotation of the entrance motions.
#pragma once

#include "gui/color.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gui {
class App;
}

namespace kovra::theme {

using platform::gui::Hsla;

struct GradientStop {
  Hsla color;
  float position = 0;
};

struct ThemeGradient {
  std::vector<GradientStop> stops;
  float angle = 0;  // degrees
};

struct ShadowLayer {
  float offset_x = 0, offset_y = 0, blur = 0, spread = 0;
  Hsla color;
  bool inset = false;
};

struct ToneSwatch {
  Hsla bg, border, fg;
};

struct AppTheme {
  std::string name;
  ThemeGradient card_gradient, page_gradient, primary_gradient, progress_gradient;
  std::vector<ShadowLayer> shadow_sm, shadow_md, shadow_lg;
  // The palette, in its fixed order.
  Hsla navy_950, navy_900, navy_850, navy_800, navy_700, navy_600, navy_500, slate_500, slate_400, slate_300, slate_200,
      slate_100, blue_950, blue_900, blue_700, blue_500, blue_400, sky_400, sky_300, blue_200, blue_100;
  Hsla bg, bg_deep, surface, surface_raised, surface_hover, tint_faint, tint_deep, overlay, tint_soft, border,
      border_strong, focus, surface_active, text, text_strong, text_soft, text_muted, text_faint, link, on_primary,
      neutral, accent, primary, primary_hover, primary_active, primary_soft, primary_border, success, success_soft,
      success_border, success_text, success_bg, success_600, success_500, success_300, success_950, danger, danger_dim,
      danger_soft, danger_border, danger_text, danger_bg, danger_600, danger_400, warning, warning_soft, warning_text,
      warning_bg, warning_600;
  std::array<ToneSwatch, 10> tones;
  Hsla selection, bg_alt;
  ShadowLayer glow, primary_shadow, focus_ring, inner_highlight;
  bool dark = true;
};

// The theme "kovra-mavi" with its fixed values.
AppTheme mavi_theme();
// One shared copy for the page.
const AppTheme& active_theme();

struct PaletteEntry {
  std::string name;
  Hsla value;
};
// The 102 colours in record order, the tones as "tones.<name>.bg" and so on.
std::vector<PaletteEntry> palette_entries(const AppTheme& theme);

// Installs the theme into the GUI layer: fonts once per application, the widgets' dark mode,
// font "Inter Variable Text" at 13.6 px, radii 8 and 14, and the palette's colour slots.
void install_theme(const AppTheme& theme, platform::gui::App& app);

// A cubic Bézier easing curve from (0, 0) to (1, 1) through (x1, y1) and (x2, y2).
struct CubicBezier {
  float x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  float ease(float x) const;
};
inline constexpr CubicBezier overshoot_curve{0.2f, 1.4f, 0.4f, 1.0f};
inline constexpr CubicBezier settle_curve{0.2f, 0.8f, 0.2f, 1.0f};

// An entrance motion: its kind (0 to 12) with the kind's data (the distance of kinds 6 and 7, the
// origin of kind 10), the fraction of the run that passes before it moves, and its curve.
struct Motion {
  std::uint32_t kind = 0;
  float distance = 0;
  float origin_x = 0.5f, origin_y = 0.5f;
  float delay = 0;
  CubicBezier curve = settle_curve;
};

struct MotionTransform {
  float scale = 1, rotation = 0, origin_x = 0.5f, origin_y = 0.5f;
};

// The scale and rotation of a motion at linear progress `linear` (after the delay) and the eased
// value `eased` of the same progress.
MotionTransform motion_transform(const Motion& motion, float linear, float eased);

// The embedded font files.
std::string_view font_file(std::string_view name);

}  // namespace kovra::theme
