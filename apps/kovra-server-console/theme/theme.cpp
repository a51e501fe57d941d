// The theme "kovra-mavi": its palette, gradients and shadow stacks, the palette list, the embedded
// Inter and DejaVu faces, its installation into the GUI layer, and the easing curve and transforms
// of the entrance motions.
#include "theme/theme.h"

#include "gui/app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace kovra::console_fonts {
// Builds the one set of colours, gradients and shadows the console draws with, and hands it to the
// GUI layer together with the embedded fonts. active_theme keeps a single shared copy of what
// mavi_theme fills in; palette_entries flattens such a record into named colours, and
// install_theme copies it into the widget slots after registering the faces found through
// font_file. The motion half keeps no state: CubicBezier::ease turns linear progress into eased
// progress, and motion_transform turns both into a scale and a rotation.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();
}

namespace kovra::theme {

using platform::gui::hex;
using platform::gui::hsl_deg;

namespace {

constexpr std::uint32_t BLACK = 0x000000, WHITE = 0xFFFFFF;

// Takes the angle first although the struct holds the stops first, so the calls below read as
// angle, then colours.
ThemeGradient gradient(float angle, std::vector<GradientStop> stops) { return ThemeGradient{std::move(stops), angle}; }

// The horizontal offset is fixed at 0, so a shadow made here falls straight down or spreads
// evenly.
ShadowLayer layer(float y, float blur, float spread, Hsla color, bool inset = false) {
  return ShadowLayer{0, y, blur, spread, color, inset};
}

}  // namespace

AppTheme mavi_theme() {
  AppTheme t;
  t.name = "kovra-mavi";
  t.card_gradient = gradient(135, {{hex(0x0E1626, 0.96f), 0}, {hex(0x080C16, 0.94f), 1}});
  t.page_gradient = gradient(160, {{hex(0x131D31), 0}, {hex(0x0E1626), 0.48f}, {hex(0x0A1020), 1}});
  t.primary_gradient = gradient(135, {{hex(0x4F9DFF), 0}, {hex(0x2C7BFF), 1}});
  t.progress_gradient = gradient(90, {{hex(0x4F9DFF), 0}, {hex(0x8FD0FF), 1}});
  t.shadow_sm = {layer(4, 12, 0, hex(BLACK, 0.35f))};
  // The second layer has no offset or blur and a spread of 1, which makes it a thin dark outline
  // around the box.
  t.shadow_md = {layer(12, 30, 0, hex(BLACK, 0.45f)), layer(0, 0, 1, hex(BLACK, 0.30f))};
  // After the drop shadow and the outline come a blue glow and an inset white line at the top
  // edge. These two repeat the values of t.glow and t.inner_highlight below, so a change to one
  // place has to be made in the other as well.
  t.shadow_lg = {layer(18, 44, 0, hex(BLACK, 0.55f)), layer(0, 0, 1, hex(BLACK, 0.35f)),
                 layer(0, 34, 0, hex(0x2878FF, 0.18f)), layer(1, 0, 0, hex(WHITE, 0.08f), true)};

  t.navy_950 = hex(0x070B14);
  t.navy_900 = hex(0x0A1020);
  t.navy_850 = hex(0x0E1626);
  t.navy_800 = hex(0x121C30);
  t.navy_700 = hex(0x182440);
  t.navy_600 = hex(0x1F2F52);
  t.navy_500 = hex(0x2B3E66);
  t.slate_500 = hex(0x4D6690);
  t.slate_400 = hex(0x7D93B8);
  t.slate_300 = hex(0xA9BCDC);
  t.slate_200 = hex(0xD6E4FF);
  t.slate_100 = hex(0xEEF5FF);
  t.blue_950 = hex(0x0F1F44);
  t.blue_900 = hex(0x173064);
  t.blue_700 = hex(0x1F4AA8);
  t.blue_500 = hex(0x2C7BFF);
  t.blue_400 = hex(0x4F9DFF);
  t.sky_400 = hex(0x7CC4FF);
  t.sky_300 = hex(0x8FD0FF);
  t.blue_200 = hex(0xB9DCFF);
  t.blue_100 = hex(0xDCEDFF);

  // The role colours are written out rather than taken from the scales above: bg has the value of
  // navy_950 and surface that of navy_850, but editing a scale entry does not move the role that
  // matches it.
  t.bg = hex(0x070B14);
  t.bg_deep = hex(0x0A1020);
  t.surface = hex(0x0E1626);
  t.surface_raised = hex(0x121C30);
  t.surface_hover = hex(0x182440);
  t.tint_faint = hex(0x78AAFF, 0.07f);
  t.tint_deep = hex(0x173064);
  t.overlay = hex(0x040812, 0.62f);
  t.tint_soft = hex(0x78AAFF, 0.10f);
  t.border = hex(0x78AAFF, 0.18f);
  t.border_strong = hex(0x60AAFF, 0.38f);
  t.focus = hex(0x4F9DFF);
  t.surface_active = hex(0x1F2F52);
  t.text = hex(0xD6E4FF);
  t.text_strong = hex(0xEEF5FF);
  t.text_soft = hex(0xD6E4FF, 0.78f);
  t.text_muted = hex(0x7D93B8);
  t.text_faint = hex(0x4D6690);
  t.link = hex(0x7FB6FF);
  t.on_primary = hex(0xFFFFFF);
  t.neutral = hex(0x79818C);
  t.accent = hex(0x7CC4FF);
  t.primary = hex(0x2C7BFF);
  t.primary_hover = hex(0x4F9DFF);
  t.primary_active = hex(0x1F4AA8);
  t.primary_soft = hex(0x2C7BFF, 0.16f);
  t.primary_border = hex(0x2C7BFF, 0.28f);
  t.success = hex(0x3DDC84);
  t.success_soft = hex(0x3DDC84, 0.16f);
  t.success_border = hex(0x3DDC84, 0.40f);
  t.success_text = hex(0x8FE8B4);
  t.success_bg = hex(0x122A1D);
  t.success_600 = hex(0x179C58);
  t.success_500 = hex(0x1FB86A);
  t.success_300 = hex(0x5EEAA0);
  t.success_950 = hex(0x06281A);
  t.danger = hex(0xFF5C6C);
  t.danger_dim = hex(0x8F2F38);
  t.danger_soft = hex(0xFF5C6C, 0.16f);
  t.danger_border = hex(0xFF5C6C, 0.42f);
  t.danger_text = hex(0xFF9AA4);
  t.danger_bg = hex(0x2A1420);
  t.danger_600 = hex(0xD9404F);
  t.danger_400 = hex(0xFF7A87);
  t.warning = hex(0xFFB545);
  t.warning_soft = hex(0xFFB545, 0.16f);
  t.warning_text = hex(0xFFD08A);
  t.warning_bg = hex(0x2A2210);
  t.warning_600 = hex(0xB8842E);

  // Tones: (hue, saturation of bg and border, lightness of bg, of border, fg saturation, fg lightness).
  struct ToneDef {
    // Hue is in degrees, the other values are percentages.
    float hue, sat, bg_l, border_l, fg_sat, fg_l;
  };
  // The position in this table is the tone's identity: palette_entries names the tones by the same
  // index, so 223 is "blue" and 354 is "red". Reordering one list without the other would mislabel
  // the colours.
  const ToneDef tones[10] = {{223, 45, 24, 32, 70, 90}, {252, 45, 24, 32, 70, 90}, {168, 45, 22, 30, 70, 88},
                             {328, 42, 26, 34, 70, 90}, {41, 45, 24, 32, 75, 88},  {203, 48, 24, 32, 70, 90},
                             {22, 45, 24, 32, 70, 90},  {135, 38, 22, 30, 65, 88}, {270, 42, 26, 34, 70, 90},
                             {354, 42, 26, 34, 70, 90}};
  for (std::size_t i = 0; i < 10; ++i) {
    const ToneDef& d = tones[i];
    // One hue serves all three colours. The first tone gets a background of 223/45/24, a border of
    // 223/45/32 and a foreground of 223/70/90.
    t.tones[i] =
        ToneSwatch{hsl_deg(d.hue, d.sat, d.bg_l), hsl_deg(d.hue, d.sat, d.border_l), hsl_deg(d.hue, d.fg_sat, d.fg_l)};
  }
  // An 8-bit alpha of 56 written as a fraction, about 0.22.
  t.selection = hex(0x2C7BFF, 56.0f / 255.0f);
  t.bg_alt = hex(0x0A1020);

  t.glow = layer(0, 34, 0, hex(0x2878FF, 0.18f));
  t.primary_shadow = layer(6, 18, 0, hex(0x145ADC, 0.45f));
  t.focus_ring = layer(0, 0, 3, hex(0x4F9DFF, 0.35f));
  t.inner_highlight = layer(1, 0, 0, hex(WHITE, 0.08f), true);
  t.dark = true;
  return t;
}

const AppTheme& active_theme() {
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  // Initialisation of a function-local static is thread-safe in C++.
  static const AppTheme theme = mavi_theme();
  return theme;
}

std::vector<PaletteEntry> palette_entries(const AppTheme& t) {
  std::vector<PaletteEntry> out;
// The macro turns the field name into the entry's name, so renaming a field in AppTheme also
// renames the published entry, and a new field appears only once it is listed here.
#define KOVRA_ENTRY(f) out.push_back(PaletteEntry{#f, t.f})
  KOVRA_ENTRY(navy_950);
  KOVRA_ENTRY(navy_900);
  KOVRA_ENTRY(navy_850);
  KOVRA_ENTRY(navy_800);
  KOVRA_ENTRY(navy_700);
  KOVRA_ENTRY(navy_600);
  KOVRA_ENTRY(navy_500);
  KOVRA_ENTRY(slate_500);
  KOVRA_ENTRY(slate_400);
  KOVRA_ENTRY(slate_300);
  KOVRA_ENTRY(slate_200);
  KOVRA_ENTRY(slate_100);
  KOVRA_ENTRY(blue_950);
  KOVRA_ENTRY(blue_900);
  KOVRA_ENTRY(blue_700);
  KOVRA_ENTRY(blue_500);
  KOVRA_ENTRY(blue_400);
  KOVRA_ENTRY(sky_400);
  KOVRA_ENTRY(sky_300);
  KOVRA_ENTRY(blue_200);
  KOVRA_ENTRY(blue_100);
  KOVRA_ENTRY(bg);
  KOVRA_ENTRY(bg_deep);
  KOVRA_ENTRY(surface);
  KOVRA_ENTRY(surface_raised);
  KOVRA_ENTRY(surface_hover);
  KOVRA_ENTRY(tint_faint);
  KOVRA_ENTRY(tint_deep);
  KOVRA_ENTRY(overlay);
  KOVRA_ENTRY(tint_soft);
  KOVRA_ENTRY(border);
  KOVRA_ENTRY(border_strong);
  KOVRA_ENTRY(focus);
  KOVRA_ENTRY(surface_active);
  KOVRA_ENTRY(text);
  KOVRA_ENTRY(text_strong);
  KOVRA_ENTRY(text_soft);
  KOVRA_ENTRY(text_muted);
  KOVRA_ENTRY(text_faint);
  KOVRA_ENTRY(link);
  KOVRA_ENTRY(on_primary);
  KOVRA_ENTRY(neutral);
  KOVRA_ENTRY(accent);
  KOVRA_ENTRY(primary);
  KOVRA_ENTRY(primary_hover);
  KOVRA_ENTRY(primary_active);
  KOVRA_ENTRY(primary_soft);
  KOVRA_ENTRY(primary_border);
  KOVRA_ENTRY(success);
  KOVRA_ENTRY(success_soft);
  KOVRA_ENTRY(success_border);
  KOVRA_ENTRY(success_text);
  KOVRA_ENTRY(success_bg);
  KOVRA_ENTRY(success_600);
  KOVRA_ENTRY(success_500);
  KOVRA_ENTRY(success_300);
  KOVRA_ENTRY(success_950);
  KOVRA_ENTRY(danger);
  KOVRA_ENTRY(danger_dim);
  KOVRA_ENTRY(danger_soft);
  KOVRA_ENTRY(danger_border);
  KOVRA_ENTRY(danger_text);
  KOVRA_ENTRY(danger_bg);
  KOVRA_ENTRY(danger_600);
  KOVRA_ENTRY(danger_400);
  KOVRA_ENTRY(warning);
  KOVRA_ENTRY(warning_soft);
  KOVRA_ENTRY(warning_text);
  KOVRA_ENTRY(warning_bg);
  KOVRA_ENTRY(warning_600);
#undef KOVRA_ENTRY
  // Must keep the order of the tone table in mavi_theme and the length of AppTheme::tones. The ten
  // tones give 30 entries, which with the 70 above and the two below make 102.
  static const char* const names[10] = {"blue", "violet", "teal",  "pink",   "amber",
                                        "sky",  "orange", "green", "purple", "red"};
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string base = std::string("tones.") + names[i];
    out.push_back(PaletteEntry{base + ".bg", t.tones[i].bg});
    out.push_back(PaletteEntry{base + ".border", t.tones[i].border});
    out.push_back(PaletteEntry{base + ".fg", t.tones[i].fg});
  }
  out.push_back(PaletteEntry{"selection", t.selection});
  out.push_back(PaletteEntry{"bg_alt", t.bg_alt});
  return out;
}

std::string_view font_file(std::string_view name) {
  for (const auto& [n, bytes] : console_fonts::embedded_files()) {
    if (n == name) return bytes;
  }
  // An unknown name gives an empty view, which looks_like_font rejects by its length, so callers
  // handle a missing file and a damaged one the same way.
  return {};
}

namespace {

bool looks_like_font(std::string_view bytes) {
  // The header at the start of an OpenType or TrueType file takes 12 bytes; anything shorter
  // cannot be a font.
  if (bytes.size() < 12) return false;
  const std::string_view tag = bytes.substr(0, 4);
  // The length 4 is given explicitly because the tag starts with a zero byte and would otherwise
  // end there as a C string. Only the tag is checked, not the tables behind it.
  return tag == "OTTO" || tag == std::string_view("\0\1\0\0", 4) || tag == "true";
}

// The Inter faces for the families the page names; DejaVu Sans fills in what Inter lacks.
void load_inter_font(platform::gui::App& app) {
  struct Face {
    const char* file;
    int weight;
  };
  const Face inter[] = {{"Inter-Regular.otf", 400},
                        {"Inter-SemiBold.otf", 600},
                        {"Inter-Bold.otf", 700},
                        {"Inter-Black.otf", 900}};
  for (const Face& f : inter) {
    const std::string_view bytes = font_file(f.file);
    if (!looks_like_font(bytes)) {
      std::fprintf(stderr, "yazı tipi yüklenemedi (Inter): %s: geçersiz yazı tipi verisi\n", f.file);
      // A bad face costs only its own weight; the remaining ones are still registered.
      continue;
    }
    app.add_font_face("Inter", f.weight, bytes);
  }
  // Unlike the Inter faces, this one and the fallback below are left out without a message when
  // the data is not a font.
  if (const auto mono = font_file("JetBrainsMono-Regular.ttf"); looks_like_font(mono)) {
    app.add_font_face("JetBrains Mono", 400, mono);
  }
  if (const auto fallback = font_file("DejaVuSans.ttf"); looks_like_font(fallback)) app.add_fallback_face(fallback);
  // The aliases let the family names used elsewhere resolve to the embedded faces: install_theme
  // asks for "Inter Variable Text", and open_console_window then switches to "Segoe UI".
  app.alias_font("Inter Variable Text", "Inter");
  app.alias_font("Segoe UI", "Inter");
  app.alias_font("Cascadia Mono", "JetBrains Mono");
}

platform::gui::Color c(const Hsla& h) { return platform::gui::to_rgba(h); }

}  // namespace

void install_theme(const AppTheme& t, platform::gui::App& app) {
  // The flag lives as long as the process, so a repeated call refreshes only colours and sizes and
  // does not register the faces again. It has no lock, so calls must not overlap.
  static bool fonts_loaded = false;
  if (!fonts_loaded) {
    load_inter_font(app);
    fonts_loaded = true;
  }
  using S = platform::gui::ThemeSlot;
  auto& th = app.theme();
  th.set_mode(t.dark);
  // Defaults only: open_console_window sets another family and a size of 14 right after this
  // function returns.
  th.font_family = "Inter Variable Text";
  th.font_size = 13.6f;
  th.radius = 8;
  th.radius_lg = 14;
  th[S::WindowBg] = c(t.bg);
  th[S::ChildBg] = c(t.bg);
  th[S::PopupBg] = c(t.surface);
  th[S::FrameBg] = c(t.surface_raised);
  th[S::FrameBgHovered] = c(t.surface_hover);
  th[S::FrameBgActive] = c(t.tint_soft);
  th[S::ModalWindowDimBg] = c(t.overlay);
  th[S::Border] = c(t.border);
  th[S::Separator] = c(t.border);
  th[S::Text] = c(t.text);
  th[S::PlotLines] = c(t.text);
  th[S::PlotLinesHovered] = c(t.text_strong);
  th[S::TextDisabled] = c(t.text_faint);
  th[S::CheckMark] = c(t.on_primary);
  th[S::Button] = c(t.primary);
  th[S::ButtonHovered] = c(t.primary_hover);
  th[S::SliderGrab] = c(t.primary_hover);
  th[S::HeaderHovered] = c(t.primary_hover);
  th[S::NavHighlight] = c(t.primary_hover);
  th[S::ButtonActive] = c(t.primary_active);
  // The translucent primary (alpha 0.28) fills headers, while hovering switches to the
  // opaque-looking primary_hover above.
  th[S::Header] = c(t.primary_border);
  th[S::SliderGrabActive] = c(t.accent);
  th[S::PlotHistogram] = c(t.success);
  th[S::DragDropTarget] = c(t.danger);
  th[S::PlotHistogramHovered] = c(t.warning);
  // Alpha 0 turns the border's shadow off.
  th[S::BorderShadow] = platform::gui::Color{0, 0, 0, 0};
  // Here the hue is a fraction of a full turn, not degrees: 0.6049 is about 217.8 degrees, which
  // makes this the 0x78AAFF of t.border. Hovering raises only the alpha, from 0.18 to 0.32.
  th[S::ScrollbarGrab] = c(Hsla{0.6049f, 1.0f, 0.7353f, 0.18f});
  th[S::ScrollbarGrabHovered] = c(Hsla{0.6049f, 1.0f, 0.7353f, 0.32f});
  // Comes after the last slot is written; code that changes the theme later, as
  // open_console_window does, calls it again.
  app.apply_theme();
}

// Solves bx(t) = x for the curve parameter t and returns by(t). Newton's method is tried first and
// bisection takes over when it does not converge. The result may leave 0 to 1 when a control point
// does: overshoot_curve reaches about 1.05 at t = 0.6.
float CubicBezier::ease(float x) const {
  x = std::clamp(x, 0.0f, 1.0f);
  // The ends are returned exactly, so a finished motion lands on its final value without rounding
  // error.
  if (x == 0.0f || x == 1.0f) return x;
  // The end points (0, 0) and (1, 1) are built in: the first term drops out and the last is plain
  // t cubed.
  auto bx = [this](float t) {
    const float u = 1 - t;
    return 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t;
  };
  auto by = [this](float t) {
    const float u = 1 - t;
    return 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t;
  };
  float t = x;
  bool newton_ok = true;
  for (int i = 0; i < 8; ++i) {
    const float err = bx(t) - x;
    if (std::abs(err) < 0.00001f) return by(t);
    // The eighth pass only tests the result of the seventh step; a further step would go
    // unchecked.
    if (i == 7) break;
    const float u = 1 - t;
    // The derivative of bx at t.
    const float slope = 3 * u * u * x1 + 6 * u * t * (x2 - x1) + 3 * t * t * (1 - x2);
    // A nearly flat curve would make the division below throw t far away.
    if (std::abs(slope) < 0.000001f) {
      newton_ok = false;
      break;
    }
    t -= err / slope;
  }
  (void)newton_ok;
  // Bisection starts afresh from x, since Newton may have left t outside 0 to 1. It relies on bx
  // rising with t, which holds while x1 and x2 lie within 0 to 1.
  float lo = 0, hi = 1;
  t = x;
  for (int i = 0; i < 30; ++i) {
    const float v = bx(t);
    if (std::abs(v - x) < 0.00001f) return by(t);
    if (v < x) {
      lo = t;
    } else {
      hi = t;
    }
    t = (lo + hi) / 2;
  }
  return by(t);
}

// Kinds 3, 8, 9 and 10 follow `eased`; kinds 11 and 12 have two phases and ease each one
// themselves from `linear`. Delay, distance and the motion's own curve are not read here.
MotionTransform motion_transform(const Motion& m, float linear, float eased) {
  MotionTransform out;
  switch (m.kind) {
    case 3: out.scale = 1 - 0.003f * (1 - eased); break;
    case 8: out.scale = 1 - 0.14f * (1 - eased); break;
    case 9:
      // Grows from 92 % with the top left corner held in place; kind 10 does the same around the
      // motion's own origin.
      out.scale = 1 - 0.08f * (1 - eased);
      out.origin_x = 0;
      out.origin_y = 0;
      break;
    case 10:
      out.scale = 1 - 0.08f * (1 - eased);
      out.origin_x = m.origin_x;
      out.origin_y = m.origin_y;
      break;
    case 11:
      // The first 55 % of the run goes from scale 0.4 and -14 degrees to 1.14 and 3 degrees; the
      // rest settles to 1 and 0. Both phases meet at the same values, so changing one end requires
      // changing the other or the motion jumps.
      if (linear < 0.55f) {
        const float e = overshoot_curve.ease(linear / 0.55f);
        out.scale = 0.4f + 0.74f * e;
        out.rotation = -14 + 17 * e;
      } else {
        const float e = overshoot_curve.ease((linear - 0.55f) / 0.45f);
        out.scale = 1.14f - 0.14f * e;
        out.rotation = 3 - 3 * e;
      }
      break;
    case 12:
      // Rises from 0.72 to 1.08 in the first 65 % of the run, then falls back to 1; 1.08 is the
      // shared joint of the two phases.
      if (linear < 0.65f) {
        out.scale = 0.72f + 0.36f * settle_curve.ease(linear / 0.65f);
      } else {
        out.scale = 1.08f - 0.08f * settle_curve.ease((linear - 0.65f) / 0.35f);
      }
      break;
    // Other kinds keep the default transform: full size, no rotation, centred origin.
    default: break;
  }
  return out;
}

}  // namespace kovra::theme
