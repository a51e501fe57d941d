// The console page: frame, header, cards, overlay and their building blocks.
#include "console.h"
#include "theme/theme.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kovra::console {

namespace {

using gui::Align;
using gui::Color;
using gui::Edges;
using gui::Element;
using gui::Justify;
using gui::Length;
using theme::Hsla;

// Builds the whole console page as a tree of gui elements from the console's current fields.
// Console::render makes the five cards, arranges them by window width and lays the update overlay
// on top when one is due. The cards draw what they find, and their handlers change a field or call
// a Console method; a change shows once a redraw builds a new tree. Small builders for buttons,
// checkboxes, inputs and captions give the cards a common look, and entrance animations are
// attached as per-frame style changes. Layout choice and overlay content are separate functions
// that need no window.
constexpr std::string_view UI_FONT = "Segoe UI";
constexpr std::string_view MONO_FONT = "Cascadia Mono";

// Looked up at each call, so hover handlers that run later use the theme active at that moment.
const theme::AppTheme& T() { return theme::active_theme(); }
Color c(const Hsla& h) { return gui::to_rgba(h); }
Color hex(std::uint32_t rgb, float a = 1) { return c(gui::hex(rgb, a)); }
const Color WHITE{1, 1, 1, 1};
const Color BLACK{0, 0, 0, 1};

gui::Gradient gradient(const theme::ThemeGradient& g) {
  gui::Gradient out;
  out.angle = g.angle;
  for (const auto& s : g.stops) out.stops.push_back(gui::GradientStop{c(s.color), s.position});
  return out;
}

gui::Shadow shadow(const theme::ShadowLayer& l) {
  return gui::Shadow{l.offset_x, l.offset_y, l.blur, l.spread, c(l.color), l.inset};
}

std::vector<gui::Shadow> shadows(std::initializer_list<theme::ShadowLayer> layers) {
  std::vector<gui::Shadow> out;
  for (const auto& l : layers) out.push_back(shadow(l));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Animations

struct Entrance {
  // Picks the duration, curve and starting offset in kind_info, and is also passed to
  // theme::motion_transform for scale and rotation.
  std::uint32_t kind = 0;
  // param is the travel distance for kinds 6 and 7, and both values are passed on as the origin of
  // the transform.
  float param = 0, param2 = 0;
  // Share of the whole run spent waiting, from 0 to 1.
  float delay_fraction = 0;
  theme::CubicBezier curve;
};

// Timing and starting offset of one kind of entrance; dx and dy shrink to zero as the element
// arrives.
struct KindInfo {
  std::int64_t duration_ms;
  theme::CubicBezier curve;
  float dx, dy;  // starting offset
};

// Unknown kinds fall back to the same values as kind 0: one millisecond and no offset. Kinds 6 and
// 7 mirror each other and depend on param: with param 100 the element starts 148 pixels to the
// right or to the left of its place.
KindInfo kind_info(std::uint32_t kind, float param) {
  const theme::CubicBezier settle = theme::settle_curve;
  const theme::CubicBezier bounce{0.2f, 1.5f, 0.35f, 1.0f};
  const theme::CubicBezier over = theme::overshoot_curve;
  switch (kind) {
    case 0: return {1, settle, 0, 0};
    case 1: return {220, settle, 0, 0};
    case 2: return {220, settle, 0, 8};
    case 3: return {220, settle, 0, 7};
    case 4: return {220, settle, -10, 0};
    case 5: return {220, settle, 10, 0};
    case 6: return {620, bounce, param + 48, 0};
    case 7: return {620, bounce, -(param + 48), 0};
    case 8: return {620, bounce, 0, 14};
    case 9: return {220, over, 0, 0};
    case 10: return {220, over, 0, 0};
    case 11: return {550, over, 0, 0};
    case 12: return {260, settle, 0, 0};
    default: return {1, settle, 0, 0};
  }
}

// Applies one moment of an entrance to a style. t runs from 0 to 1 over wait and movement
// together, p is the progress of the movement alone, and e is p after the curve. Opacity follows
// p, while the offset follows e.
void entrance_frame(gui::Style& style, const Entrance& entrance, float t) {
  float p = 1;
  // With a delay fraction of 0.5, t = 0.75 gives p = 0.5, and p stays 0 until the wait is over. A
  // fraction of 1 would divide by zero, so it skips the formula and shows the finished state.
  if (entrance.delay_fraction < 1)
    p = std::clamp((t - entrance.delay_fraction) / (1 - entrance.delay_fraction), 0.0f, 1.0f);
  const float e = entrance.curve.ease(p);
  float opacity = 1;
  if (entrance.kind == 11) {
    // Kind 11 is fully opaque at p = 0.55; the other moving kinds reach it at p = 0.625, because
    // 1.6 * 0.625 = 1. The fade therefore ends before the movement does.
    opacity = std::min(p / 0.55f, 1.0f);
  } else if (entrance.kind != 0) {
    opacity = std::min(1.6f * p, 1.0f);
  }
  const KindInfo info = kind_info(entrance.kind, entrance.param);
  // Full offset at e = 0 and none at e = 1. Where a curve gives e above 1, the sign flips and the
  // element swings past its place before it settles.
  const float ox = entrance.kind == 0 ? 0 : info.dx * (1 - e);
  const float oy = entrance.kind == 0 ? 0 : info.dy * (1 - e);
  // param fills both the distance and the horizontal origin, so one value serves kinds that slide
  // and kinds that grow from a point.
  theme::Motion motion;
  motion.kind = entrance.kind;
  motion.distance = entrance.param;
  motion.origin_x = entrance.param;
  motion.origin_y = entrance.param2;
  motion.curve = entrance.curve;
  const theme::MotionTransform mt = theme::motion_transform(motion, p, e);
  // Multiplied and not assigned, so an element that is already translucent, such as a disabled
  // button at 0.38, keeps its own level.
  style.opacity *= opacity;
  if (ox != 0 || oy != 0) {
    // An absolute element already uses left and top for its place, so its offset goes into the
    // transform. Other elements are made relative, where left and top shift them without moving
    // their neighbours.
    if (style.position == gui::Position::Absolute) {
      if (!style.transform) style.transform = gui::Transform{};
      style.transform->tx = ox;
      style.transform->ty = oy;
    } else {
      style.position = gui::Position::Relative;
      style.left = ox;
      style.top = oy;
    }
  }
  // Skipped when scale and rotation change nothing, so plain slides do not get a transform here.
  if (mt.scale != 1 || mt.rotation != 0) {
    if (!style.transform) style.transform = gui::Transform{};
    style.transform->scale = mt.scale;
    style.transform->rotation = mt.rotation;
    style.transform->origin_x = mt.origin_x;
    style.transform->origin_y = mt.origin_y;
  }
}

// Attaches an entrance to an element and returns it. The delay is part of the animation's own
// duration, so one clock drives both the wait and the movement.
Element animate_entrance(Element e, std::string id, std::uint32_t kind, float param, float param2,
                         std::int64_t delay_ns) {
  const KindInfo info = kind_info(kind, param);
  const std::int64_t total = delay_ns + info.duration_ms * 1000000;
  Entrance entrance;
  entrance.kind = kind;
  entrance.param = param;
  entrance.param2 = param2;
  entrance.curve = info.curve;
  // The third card waits 120 ms and then moves for 220 ms, so the total is 340 ms and the fraction
  // is about 0.35. No delay gives exactly 0.
  entrance.delay_fraction = delay_ns == 0 ? 0.0f
                                          : static_cast<float>(static_cast<double>(delay_ns) / 1e9) /
                                                static_cast<float>(static_cast<double>(total) / 1e9);
  auto a = std::make_shared<gui::Animation>();
  a->key = std::move(id);
  a->duration_ns = total;
  // The settings are captured by value, because this function has returned by the time the frames
  // are drawn.
  a->frame = [entrance](gui::Style& s, float t) { entrance_frame(s, entrance, t); };
  e.animated(std::move(a));
  return e;
}

// Each card starts 60 ms after the one with the next lower number and rises 8 pixels. The number
// is the card's index in render, not its place on the page, so card 4 starts after card 3 although
// it stands above it.
Element animate_card(Element card, int n) {
  return animate_entrance(std::move(card), "card/" + std::to_string(n), 2, 0, 0,
                          static_cast<std::int64_t>(n) * 60 * 1000000);
}

// ---------------------------------------------------------------------------------------------
// Building blocks

Element card_panel() {
  return gui::div()
      .relative()
      .clip()
      .pad(Edges::all(18))
      .rounded(14)
      .border(1, c(T().border))
      .bg_gradient(gradient(T().card_gradient))
      .shadow(shadows({T().shadow_md[0], T().shadow_md[1], T().inner_highlight}));
}

// Makes letter spacing by putting each character in a box of its own with a right margin. A
// negative spacing pulls the letters together, as in the page title. Text styles are set on the
// returned row by the caller.
Element spaced_text(std::string_view text, float spacing) {
  Element row = gui::div().row().no_flex();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes the UTF-8 character has, so "ç" stays whole as two bytes.
    // A character made of several code points would be split. substr stops at the end of the text,
    // so a cut-off last character does not read past it.
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    std::string ch(text.substr(i, len));
    // The space stands alone in its box, where ordinary blank text could be trimmed away; a
    // no-break space keeps the gap between words.
    if (ch == " ") ch = "\u00A0";
    Element box = gui::div().child(gui::text(std::move(ch)));
    // The last character gets the margin too, so the row is one spacing wider than the visible
    // text.
    box.style.margin.right = spacing;
    row.child(std::move(box));
    i += len;
  }
  return row;
}

Element section_caption(std::string_view title) {
  // Upper-cased before it is split, because spaced_text cuts the text into single characters and
  // case rules need the whole.
  return spaced_text(turkish_upper(title), 1.8f).text_size(10).line_height(14.5f).weight(900).text_color(c(T().link));
}

// One stretch of a help text; code marks names of files and settings, which are drawn in the
// fixed-width font on a raised background.
struct TextPiece {
  std::string text;
  bool code = false;
};

// Joins the pieces as runs of one rich text, so the sentence wraps as a whole instead of breaking
// into separate blocks at each code name.
Element help_text(const std::vector<TextPiece>& pieces) {
  std::vector<gui::TextRun> runs;
  for (const auto& p : pieces) {
    gui::TextRun r;
    // The narrow no-break spaces belong to the run, so the background extends a little past the
    // name on both sides, and a line cannot break between the name and its padding.
    r.text = p.code ? "\u202F" + p.text + "\u202F" : p.text;
    r.family = p.code ? MONO_FONT : UI_FONT;
    r.color = c(T().text_muted);
    if (p.code) r.background = c(T().surface_raised);
    runs.push_back(std::move(r));
  }
  return gui::div()
      .text_size(12)
      .line_height(18)
      .weight(400)
      .text_color(c(T().text_muted))
      .child(gui::rich_text(std::move(runs)));
}

enum class ButtonKind { Neutral = 0, Primary = 1, Danger = 2 };

// Builds the look of a button; the caller adds the click handler. The disabled flag changes only
// opacity, cursor and hover style, so a caller that wants a dead button must leave the handler
// out, as backup_card does while busy.
Element action_button(std::string id, std::string label, ButtonKind kind, bool disabled) {
  Element b = gui::div()
                  .with_id(std::move(id))
                  .relative()
                  .row()
                  .items(Align::Center)
                  .no_flex()
                  .pad(Edges::xy(13, 9))
                  .rounded(8)
                  .text_size(14)
                  .line_height(20.3f)
                  .weight(700)
                  .child(gui::text(std::move(label)));
  switch (kind) {
    case ButtonKind::Neutral: b.border(1, c(T().border)).bg(c(T().surface_raised)).text_color(c(T().text)); break;
    case ButtonKind::Primary:
      // The transparent border keeps a primary button as large as the other kinds, whose border is
      // visible.
      b.border(1, Color{0, 0, 0, 0})
          .bg_gradient(gradient(T().primary_gradient))
          .text_color(WHITE)
          .shadow({gui::Shadow{0, 6, 18, 0, hex(0x145ADC, 0.35f), false}, shadow(T().inner_highlight)});
      break;
    case ButtonKind::Danger:
      b.border(1, c(T().danger_border)).bg(c(T().danger_soft)).text_color(c(T().danger_text));
      break;
  }
  // Returning here leaves out the hover style, so a disabled button does not light up under the
  // pointer.
  if (disabled) {
    b.opacity(0.38f).cursor(gui::Cursor::NotAllowed);
    return b;
  }
  b.cursor(gui::Cursor::Hand);
  // Runs after this function has returned, so it captures the kind by value and reads the theme
  // again.
  b.on_hover_style([kind](gui::Style& s) {
    switch (kind) {
      case ButtonKind::Neutral:
        s.background = c(T().surface_hover);
        s.border_color = c(T().border_strong);
        s.text.color = c(T().text_strong);
        break;
      case ButtonKind::Primary:
        s.gradient = gui::Gradient{{{hex(0x55AAFF), 0}, {hex(0x3085FF), 1}}, 135};
        // Lifts the button by one pixel; a relative offset does this without moving the rest of
        // the row.
        s.position = gui::Position::Relative;
        s.top = -1;
        break;
      case ButtonKind::Danger:
        s.background = c(T().danger);
        s.border_color = c(T().danger);
        s.text.color = WHITE;
        break;
    }
  });
  return b;
}

// Draws the box only and has no handler. The rows around it take the click, so the label is as
// good a target as the box.
Element check_box(std::string id, bool checked, Color accent) {
  Element box = gui::div()
                    .with_id(std::move(id))
                    .size_px(13, 13)
                    .no_flex()
                    .rounded(2)
                    .items(Align::Center)
                    .justify(Justify::Center)
                    .cursor(gui::Cursor::Arrow);
  if (checked) {
    box.border(1, accent).bg(accent).child(
        gui::div().text_size(10).line_height(10).weight(700).text_color(WHITE).child(gui::text("\u2713")));
    box.style.align_items = Align::Center;
  } else {
    box.border(1, hex(0x767676)).bg(WHITE);
  }
  return box;
}

// The row and the box get separate ids. The caller puts the toggle on the returned row, and the
// checked state is whatever the console's field holds at this render.
Element checkbox_row(std::string row_id, std::string box_id, bool checked, std::string label) {
  return gui::div()
      .with_id(std::move(row_id))
      .row()
      .items(Align::Center)
      .gap(8)
      .text_size(12)
      .line_height(17.4f)
      .weight(600)
      .text_color(c(T().text_soft))
      .cursor(gui::Cursor::Hand)
      .child(check_box(std::move(box_id), checked, c(T().primary)))
      .child(gui::text(std::move(label)));
}

// The text column may shrink below the width of its content because of min_w(0). Without it, a
// long address on its single line could push the trailing button out of the row.
Element copy_row(std::string_view caption, std::string value, Element trailing) {
  return gui::div()
      .row()
      .items(Align::Center)
      .gap(12)
      .pad(Edges::all(14))
      .rounded(11)
      .border(1, c(T().border))
      .bg(c(T().surface_raised))
      .child(
          gui::div()
              .flex(1, 1, 0.0f)
              .min_w(0)
              .child(spaced_text(caption, 1.33f).text_size(9.5f).line_height(13.8f).weight(900).text_color(c(T().link)))
              .child(gui::text(std::move(value)).mt(3).font(MONO_FONT).text_color(c(T().text_strong)).single_line()))
      .child(std::move(trailing));
}

Element copy_button(std::string id, std::string copied, gui::Window& window) {
  Element b = gui::div()
                  .with_id(std::move(id))
                  .no_flex()
                  .pad(Edges::xy(11, 7))
                  .rounded(8)
                  .border(1, c(T().border))
                  .bg(c(T().surface_hover))
                  .text_size(12)
                  .line_height(17.4f)
                  .weight(700)
                  .text_color(c(T().text))
                  .cursor(gui::Cursor::Hand)
                  .child(gui::text("Kopyala"));
  // The text is fixed when the button is built, so a click copies the value drawn beside it in the
  // same render. The application is held by reference and must outlive the button.
  b.on_click_do([&app = window.app(), copied = std::move(copied)] { app.set_clipboard(copied); });
  return b;
}

// A basis of 0 with equal growth splits the row evenly whatever the two sides contain, and
// min_w(0) keeps a long content from claiming more than its half.
Element two_column_row(Element a, Element b) {
  return gui::div()
      .row()
      .gap(11)
      .child(std::move(a).flex(1, 1, 0.0f).min_w(0))
      .child(std::move(b).flex(1, 1, 0.0f).min_w(0));
}

Element labelled_input(const Console& console, std::string label, FormField field) {
  std::shared_ptr<gui::TextInput> input;
  for (const auto& [f, in] : console.inputs) {
    if (f == field) input = in;
  }
  // Read while rendering, so the focus colour and ring appear with the next redraw after the focus
  // moves.
  const bool focused = input && input->focused();
  Element box = gui::div()
                    .w(Length::pct(100))
                    .mt(5)
                    .pad(Edges{10, 11, 10, 11})
                    .rounded(8)
                    .border(1, focused ? c(T().focus) : c(T().border))
                    .bg(c(T().surface_raised))
                    .text_color(c(T().text))
                    .child(gui::text_input(input).h(Length::px(17.4f)).text_size(12).weight(600));
  if (focused) box.shadow({shadow(T().focus_ring)});
  Element col = gui::div()
                    .relative()
                    .text_size(12)
                    .line_height(17.4f)
                    .weight(600)
                    .text_color(c(T().text_soft))
                    .child(gui::text(std::move(label)))
                    .child(std::move(box));
  // Only the refused field gets the balloon. It is placed absolutely inside this relative column,
  // so it takes no room in the form, and its painting is deferred so that fields drawn later do
  // not cover it.
  if (console.validation && console.validation->field == field) {
    Element bubble = gui::div()
                         .absolute(64, 8)
                         .row()
                         .items(Align::Center)
                         .gap(8)
                         .pad(Edges::xy(10, 7))
                         .bg(WHITE)
                         .border(1, hex(0xA0A0A0))
                         .rounded(3)
                         .shadow({gui::Shadow{0, 2, 6, 0, Color{0, 0, 0, 0.30f}, false}})
                         .text_size(13)
                         .line_height(18)
                         .weight(400)
                         .text_color(hex(0x202020))
                         .child(gui::div()
                                    .size_px(18, 18)
                                    .no_flex()
                                    .rounded(2)
                                    .bg(hex(0xF2A000))
                                    .items(Align::Center)
                                    .justify(Justify::Center)
                                    .text_color(WHITE)
                                    .weight(700)
                                    .child(gui::text("!")))
                         .child(gui::text(console.validation->message).single_line())
                         .paint_deferred();
    col.child(std::move(bubble));
  }
  return col;
}

// ---------------------------------------------------------------------------------------------
// Status card

Element info_tile(std::string caption, std::string value) {
  // These colours are fixed values and not theme entries, so a change of theme leaves the tiles as
  // they are.
  return gui::div()
      .pad(Edges::all(11))
      .rounded(11)
      .border(1, c(Hsla{0.6049f, 1.0f, 0.7353f, 0.10f}))
      .bg(c(Hsla{0.6111f, 0.4615f, 0.1020f, 1.0f}))
      .child(gui::text(std::move(caption))
                 .text_size(12)
                 .line_height(17.4f)
                 .text_color(c(Hsla{0.6045f, 0.2935f, 0.6059f, 1.0f})))
      .child(gui::text(std::move(value))
                 .mt(2)
                 .text_size(14)
                 .weight(700)
                 .line_height(20.3f)
                 .text_color(c(Hsla{0.5980f, 1.0f, 0.9667f, 1.0f})));
}

// Wraps a method for use as a click handler. It holds console and window weakly: handlers sit in
// elements belonging to the window, and strong references could form a cycle that keeps both
// alive. Once either is gone, a click does nothing.
template <class Method>
std::function<void()> on(Console& console, gui::Window& window, Method method) {
  std::weak_ptr<Console> weak = console.shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  return [weak, win, method] {
    auto cc = weak.lock();
    auto ww = win.lock();
    if (cc && ww) method(*cc, *ww);
  };
}

// A failed service install or removal, with its reason, until "Tamam" dismisses it.
Element service_failure_notice(Console& console, gui::Window& window) {
  // An empty element lets status_card add the notice without a test of its own.
  if (!console.service_failure) return gui::div();
  Element ok = action_button("serviceFailureOk", "Tamam", ButtonKind::Neutral, false);
  // The reason lives in the console and not in the notice, so it survives redraws until this click
  // resets it.
  ok.on_click_do(on(console, window, [](Console& cc, gui::Window& w) {
    cc.service_failure.reset();
    w.notify();
  }));
  return gui::div()
      .with_id("serviceFailure")
      .row()
      .items(Align::Center)
      .justify(Justify::SpaceBetween)
      .gap(10)
      .mt(10)
      .pad(Edges{9, 11, 9, 13})
      .rounded(10)
      .border(1, c(T().danger_border))
      .bg(c(T().danger_soft))
      .text_size(12)
      .line_height(17.4f)
      .weight(600)
      .text_color(c(T().danger_text))
      .child(gui::div().flex(1, 1, 0.0f).min_w(0).child(gui::text(*console.service_failure)))
      .child(std::move(ok));
}

// Shows address, controls and facts of the server. Until a first status arrives, the card uses
// placeholder texts and leaves its buttons enabled, since nothing is known that would rule one
// out.
Element status_card(Console& console, gui::Window& window) {
  const std::optional<ServerStatus>& st = console.status;
  const std::string address = st ? st->public_url : "Public IP alınıyor…";
  Element header = gui::div()
                       .row()
                       .items(Align::Center)
                       .justify(Justify::SpaceBetween)
                       .gap(10)
                       .mb(14)
                       .child(section_caption("Sunucu durumu"));
  Element service = gui::div().row().gap(8);
  // Without a status, both service buttons appear. Once it is known whether the service is
  // installed, exactly one of them remains: install if it is missing, remove if it is there.
  if (!st || !st->service_installed) {
    Element b = action_button("serviceInstall", "Windows servisi olarak kaydet", ButtonKind::Primary, false);
    b.on_click_do(on(console, window, [](Console& cc, gui::Window& w) { cc.on_install_service_clicked(w); }));
    service.child(std::move(b));
  }
  if (!st || st->service_installed) {
    Element b = action_button("serviceRemove", "Servisi kaldır", ButtonKind::Neutral, false);
    b.on_click_do(on(console, window, [](Console& cc, gui::Window& w) { cc.on_remove_service_clicked(w); }));
    service.child(std::move(b));
  }
  header.child(std::move(service));

  // Start is greyed out when the server already runs or has no configuration yet. Restart and stop
  // share the opposite test, as both need a running server.
  const bool start_disabled = st && (st->api_healthy || !st->configured);
  const bool stop_disabled = st && !st->api_healthy;
  Element actions = gui::div().row().flex_wrap().gap(8).mt(14);
  // The method parameter is generic because each lambda passed in has its own type; on() then
  // turns it into a common handler.
  auto add_button = [&](const char* id, const char* label, ButtonKind kind, bool disabled, auto method) {
    Element b = action_button(id, label, kind, disabled);
    b.on_click_do(on(console, window, method));
    actions.child(std::move(b));
  };
  add_button("start", "Başlat", ButtonKind::Primary, start_disabled,
             [](Console& cc, gui::Window& w) { cc.on_start_clicked(w); });
  add_button("restart", "Yeniden başlat", ButtonKind::Neutral, stop_disabled,
             [](Console& cc, gui::Window& w) { cc.on_restart_clicked(w); });
  add_button("stop", "Durdur", ButtonKind::Danger, stop_disabled,
             [](Console& cc, gui::Window& w) { cc.on_stop_clicked(w); });
  add_button("folder", "Veri klasörü", ButtonKind::Neutral, false,
             [](Console& cc, gui::Window&) { cc.on_data_folder_clicked(); });
  add_button("updateCheck", "Güncelleme denetle", ButtonKind::Neutral, false, [](Console& cc, gui::Window&) {
    // The source is fetched on the calling thread, and the new thread then holds its own
    // reference, so replacing the update source meanwhile does not pull it away. The check runs
    // there to keep the page responsive.
    auto source = ops::current_update_source(*cc.ops);
    try {
      std::thread([source]() mutable {
        source->check();
        source.reset();
      }).detach();
    } catch (const std::system_error&) {
    }
  });

  // Stands in for each value that is not known before the first status.
  const std::string dash = "\u2014";
  Element tiles = gui::div().gap(9).mt(14);
  tiles.child(gui::div()
                  .row()
                  .gap(9)
                  .child(info_tile("Kovra Server sürümü", st ? st->version : dash).flex(1, 1, 0.0f).min_w(0))
                  .child(info_tile("API portu", st ? std::to_string(st->port) : dash).flex(1, 1, 0.0f).min_w(0)));
  tiles.child(
      gui::div()
          .row()
          .gap(9)
          .child(
              info_tile("Yapılandırma", st ? (st->configured ? "Hazır" : "Bekliyor") : dash).flex(1, 1, 0.0f).min_w(0))
          .child(info_tile("Windows servisi", st ? (st->service_installed ? "Kayıtlı" : "Kayıtlı değil") : dash)
                     .flex(1, 1, 0.0f)
                     .min_w(0)));

  // The line for error_text also carries progress, such as the text submit_configure_form sets
  // while the server is being configured, so it is not limited to errors.
  return card_panel()
      .child(std::move(header))
      .child(copy_row("PUBLIC İSTEMCİ BAĞLANTI ADRESİ", address, copy_button("copy", address, window)))
      .child(std::move(actions))
      .child(std::move(tiles))
      .child(
          help_text({{"Konsolu kapatmak sunucuyu durdurmaz; sunucu arka planda çalışmaya devam eder, durdurmak için "
                      "\"Durdur\". Servis kaydı yönetici izni ister. Kaydedildiğinde Kovra Server, kullanıcı oturumu "
                      "açılmadan bilgisayar açılışında başlar ve konsol kapalıyken çalışır."}})
              .mt(12))
      .child(gui::div()
                 .mt(8)
                 .line_height(20.3f)
                 .text_color(c(Hsla{0.9835f, 1.0f, 0.802f, 1.0f}))
                 .child(gui::text(console.error_text)))
      .child(service_failure_notice(console, window));
}

// ---------------------------------------------------------------------------------------------
// Cards

Element postgres_card(Console& console, gui::Window& window) {
  Element ssl = checkbox_row("ssl", "sslBox", console.use_ssl, "SSL kullan");
  // Flips only the flag. submit_configure_form reads it when the form is sent, so a change has no
  // effect on a running server by itself.
  ssl.on_click_do(on(console, window, [](Console& cc, gui::Window& w) {
    cc.use_ssl = !cc.use_ssl;
    w.notify();
  }));
  Element save = action_button("configure", "Kaydet, tabloları hazırla ve başlat", ButtonKind::Primary, false);
  save.on_click_do(on(console, window, [](Console& cc, gui::Window& w) { cc.submit_configure_form(w); }));
  Element grid =
      gui::div()
          .gap(11)
          .child(two_column_row(labelled_input(console, "PostgreSQL adresi", FormField::Host),
                                labelled_input(console, "PostgreSQL portu", FormField::Port)))
          .child(two_column_row(labelled_input(console, "Kullanıcı", FormField::User),
                                labelled_input(console, "Veritabanı", FormField::Database)))
          .child(labelled_input(console, "PostgreSQL parolası", FormField::Password))
          .child(gui::div()
                     .row()
                     .gap(11)
                     .child(labelled_input(console, "API portu", FormField::ApiPort).flex(1, 1, 0.0f).min_w(0))
                     .child(gui::div().flex(1, 1, 0.0f).min_w(0).justify(Justify::Center).child(std::move(ssl))))
          .child(gui::div().row().child(std::move(save)));
  return card_panel()
      .child(section_caption("PostgreSQL yapılandırması").mb(14))
      .child(std::move(grid))
      .child(help_text({{"Parola yalnız bu makinedeki sunucu yapılandırmasında saklanır. İlk yönetici hesabı, Kovra "
                         "Client bu sunucuya ilk bağlandığında oluşturulur."}})
                 .mt(12));
}

Element backup_card(Console& console, gui::Window& window) {
  Element row = gui::div()
                    .with_id("backupReleasesRow")
                    .row()
                    .items(Align::Center)
                    .gap(7)
                    .mt(10)
                    .text_size(12)
                    .line_height(18)
                    .text_color(c(T().text_muted))
                    .cursor(gui::Cursor::Hand)
                    .child(check_box("backupReleases", console.include_releases, hex(0x0075FF)).mar(Edges{3, 3, 3, 4}))
                    .child(gui::div()
                               .flex(1, 1, 0.0f)
                               .min_w(0)
                               .child(gui::text("Yedeğe kütüphane sürüm dosyalarını da ekle (çok büyük olabilir)")));
  // The handler sits on the whole row, so the label toggles the choice too. The flag is read when
  // a backup starts, not when it ends.
  row.on_click_do(on(console, window, [](Console& cc, gui::Window& w) {
    cc.include_releases = !cc.include_releases;
    w.notify();
  }));
  Element create = action_button("backupCreate", "Yedek al", ButtonKind::Primary, console.busy);
  Element restore = action_button("backupRestore", "Yedek yükle", ButtonKind::Neutral, console.busy);
  // While busy, the buttons get no handler at all. backup_or_restore tests busy as well, which
  // covers a second click that arrives before the page is redrawn.
  if (!console.busy) {
    create.on_click_do(on(console, window, [](Console& cc, gui::Window& w) { cc.backup_or_restore(true, w); }));
    restore.on_click_do(on(console, window, [](Console& cc, gui::Window& w) { cc.backup_or_restore(false, w); }));
  }
  return card_panel()
      .child(section_caption("Yedekleme ve taşıma"))
      .child(help_text(
                 {{"Veritabanını ve yüklenen dosyaları tek bir "},
                  {".kovrabackup", true},
                  {" dosyasına al. Yeni sunucuda önce PostgreSQL bağlantısını yapılandır, ardından bu yedeği yükle."}})
                 .mt(14))
      .child(std::move(row))
      .child(gui::div().row().flex_wrap().gap(8).mt(14).child(std::move(create)).child(std::move(restore)))
      .child(help_text({{console.backup_message}}).mt(12));
}

// Shows the address from which clients fetch updates and the latest log text. The address is
// derived from the public address, so it follows when a new status brings another one.
Element update_card(Console& console, gui::Window& window) {
  const auto& st = console.status;
  std::string address = "Public IP alınıyor…";
  if (st) {
    // Trailing slashes are removed first, so exactly one slash stands before "updates" however the
    // public address was written.
    address = st->public_url;
    while (!address.empty() && address.back() == '/') address.pop_back();
    address += "/updates/client/latest.yml";
  }
  // Fixed in height and scrolled inside. The scroll state belongs to the console, not to this
  // element, so it is not lost when a redraw builds a new box.
  Element log = gui::div()
                    .with_id("log")
                    .h(Length::px(250))
                    .scroll_y(console.log_scroll)
                    .pad(Edges::all(14))
                    .bg(c(T().bg))
                    .border(1, c(T().border))
                    .rounded(11)
                    .text_color(hex(0xB9D2FF))
                    .font(MONO_FONT)
                    .text_size(12)
                    .line_height(18.6f)
                    .mt(14);
  // Three cases: no text means that the log has not been read yet, an empty text means that it has
  // no entries, and anything else is shown line by line.
  if (!console.log_text) {
    log.child(gui::text("Günlük bekleniyor…"));
  } else if (console.log_text->empty()) {
    log.child(gui::text("Henüz günlük kaydı yok."));
  } else {
    const std::string& text = *console.log_text;
    std::size_t start = 0;
    // Each line becomes an element of its own. A final newline adds one empty line: "a\nb\n" gives
    // "a", "b" and "".
    for (;;) {
      const std::size_t nl = text.find('\n', start);
      log.child(gui::text(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)).single_line());
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return card_panel()
      .child(gui::div()
                 .row()
                 .items(Align::Center)
                 .justify(Justify::SpaceBetween)
                 .mb(10)
                 .child(section_caption("Güncelleme dağıtımı ve canlı günlük").mb(14))
                 .child(gui::text(st ? st->data_dir : "").text_size(11).text_color(c(T().text_faint))))
      .child(copy_row("CLIENT UPDATE URL", address, copy_button("copyUpdate", address, window)))
      .child(
          help_text({{"Kovra Client, bağlandığı API adresini otomatik güncelleme kaynağı olarak kullanır. Alan "
                      "adı/reverse proxy kullanıyorsan istemcilere IP yerine HTTPS alan adını ver. Yayın dosyaları "},
                     {st ? st->updates_dir : "updates", true},
                     {" klasöründedir."}})
              .mt(14))
      .child(std::move(log));
}

// The form for the server browser. Checkboxes and inputs change only the console's fields, and
// nothing is written until "Kaydet" is pressed, except that picking an icon saves the form at
// once.
Element directory_card(Console& console, gui::Window& window) {
  Element icon = action_button("srvIcon", "Simge seç…", ButtonKind::Neutral, false);
  icon.on_click_do(on(console, window, [](Console& cc, gui::Window& w) { cc.on_icon_pick_clicked(w); }));
  Element listed = checkbox_row("srvListed", "srvListedBox", console.listed, "Sunucu tarayıcısında listele");
  listed.on_click_do(on(console, window, [](Console& cc, gui::Window& w) {
    cc.listed = !cc.listed;
    w.notify();
  }));
  Element priv = checkbox_row("srvPrivate", "srvPrivateBox", console.private_server, "Özel sunucu (kodla katılım)");
  priv.on_click_do(on(console, window, [](Console& cc, gui::Window& w) {
    cc.private_server = !cc.private_server;
    w.notify();
  }));
  Element save = action_button("srvSave", "Kaydet", ButtonKind::Primary, false);
  save.on_click_do(on(console, window, [](Console& cc, gui::Window& w) { cc.save_directory_settings(w); }));

  Element fields = gui::div()
                       .gap(11)
                       .mt(14)
                       .child(two_column_row(labelled_input(console, "Sunucu adı", FormField::ServerName),
                                             labelled_input(console, "Genel adres (https://…)", FormField::PublicUrl)))
                       .child(labelled_input(console, "Açıklama", FormField::Description))
                       .child(gui::div()
                                  .row()
                                  .gap(11)
                                  .items(Align::End)
                                  .child(labelled_input(console, "Simge (veri klasörüne göre yol ya da https adresi)",
                                                        FormField::Icon)
                                             .flex(1, 1, 0.0f)
                                             .min_w(0))
                                  .child(std::move(icon)))
                       .child(gui::div().row().flex_wrap().gap(18).child(std::move(listed)).child(std::move(priv)));
  // Drawn only for a private server. The input exists either way, so a code typed earlier comes
  // back when the box is ticked again, and directory_settings_from_form still reads it while it is
  // hidden.
  if (console.private_server) fields.child(labelled_input(console, "Katılım kodu", FormField::AccessCode));

  Element card =
      card_panel()
          .child(section_caption("Sunucu tarayıcısı").mb(6))
          .child(help_text({{"Kovra kullanıcıları bu sunucuyu sunucu tarayıcısında görür. Açık sunucuya seçip "
                             "girilir; özel sunucu listede görünür ama katılım kodu ister. Ayarlar "},
                            {"kovra-server.ini", true},
                            {" dosyasına yazılır; sunucu kapalıyken o dosyadan da düzenlenebilir."}}))
          .child(std::move(fields))
          .child(section_caption("TURN — gelişmiş, isteğe bağlı").mt(8))
          .child(help_text({{"Çoğu kurulumda boş bırakın. Yalnız ayrıca bir TURN sunucusu (coturn) "
                             "çalıştırıyorsanız doldurun: iki kişi doğrudan bağlanamadığında ses onun "
                             "üzerinden aktarılır. coturn'deki "},
                            {"static-auth-secret", true},
                            {" ile aynı gizli anahtarı yazın."}}))
          .child(two_column_row(labelled_input(console, "TURN adresleri (virgülle)", FormField::TurnUrls),
                                labelled_input(console, "TURN gizli anahtarı", FormField::TurnSecret)))
          .child(gui::div().row().mt(11).child(std::move(save)));
  // Left out while empty, so the card has no blank gap before the first save or refusal.
  if (!console.directory_message.empty()) card.child(help_text({{console.directory_message}}).mt(12));
  return card;
}

Element status_pill(const Console& console) {
  // The danger colours are the default, shared by "Denetleniyor…" before the first status and by
  // "Durduruldu"; only a healthy API switches to the success colours.
  Color border = c(T().danger_border), bg = c(T().danger_soft), fg = c(T().danger_text);
  std::string label = "Denetleniyor…";
  if (console.status) {
    if (console.status->api_healthy) {
      label = "Çalışıyor";
      border = c(T().success_border);
      bg = c(T().success_soft);
      fg = c(T().success_text);
    } else {
      label = "Durduruldu";
    }
  }
  return gui::div()
      .no_flex()
      .pad(Edges::xy(13, 9))
      .rounded(999)
      .border(1, border)
      .bg(bg)
      .text_color(fg)
      .weight(700)
      .child(gui::text(label));
}

Element header(const Console& console) {
  Element logo = gui::div()
                     .size_px(48, 48)
                     .no_flex()
                     .rounded(12)
                     .clip()
                     .items(Align::Center)
                     .justify(Justify::Center)
                     .bg_gradient(gradient(T().primary_gradient))
                     .shadow({shadow(T().primary_shadow), gui::Shadow{0, 0, 0, 1, hex(0x78B4FF, 0.25f), false}})
                     .text_color(WHITE)
                     .weight(900)
                     .text_size(19);
  // An image is stretched to fill the square, while the fallback text is centred in it. The
  // alignment is set here because it overrides the one given above.
  if (console.logo) {
    logo.child(gui::image(console.logo).full().rounded(12));
    logo.style.align_items = Align::Stretch;
  } else {
    logo.child(gui::text("Kovra"));
    logo.style.align_items = Align::Center;
  }
  // Before the first status the version text is empty, so its row has no characters and only the
  // title shows.
  Element title = gui::div()
                      .row()
                      .items(Align::End)
                      .gap(5)
                      .child(spaced_text("Kovra Server Console", -0.42f)
                                 .text_size(21)
                                 .line_height(30.45f)
                                 .weight(700)
                                 .text_color(c(T().text_strong)))
                      .child(spaced_text(console.status ? "v" + console.status->version : "", 0.88f)
                                 .text_size(11)
                                 .weight(900)
                                 .text_color(c(T().link))
                                 .mb(6));
  // The logo has its own entrance inside the header's. It waits 100 ms of a 720 ms run and then
  // bounces up 14 pixels while the header around it rises.
  Element left =
      gui::div()
          .row()
          .items(Align::Center)
          .gap(14)
          .child(animate_entrance(std::move(logo), "logo", 8, 0, 0, 100 * 1000000))
          .child(
              gui::div()
                  .child(std::move(title))
                  .child(
                      gui::text("API, dosyalar ve güncelleme dağıtım sunucusu").mt(2).text_color(c(T().text_muted))));
  return animate_entrance(gui::div()
                              .row()
                              .items(Align::Center)
                              .justify(Justify::SpaceBetween)
                              .mb(20)
                              .child(std::move(left))
                              .child(status_pill(console)),
                          "top", 2, 0, 0, 0);
}

// Covers the page while an update is downloaded or installed. render adds it only when
// update_overlay says it is shown; this function does not test that itself.
Element overlay_layer(Console& console, gui::Window& window) {
  const UpdateOverlay o = update_overlay(console.update, console.window_width);
  Element retry_row = gui::div().row().justify(Justify::End).gap(8);
  // Offered only after a failed install. The source is looked up at the click, so the retry goes
  // to whichever one is registered then.
  if (o.retry) {
    Element b = action_button("installUpdate", "Yeniden dene", ButtonKind::Primary, false);
    b.on_click_do(
        on(console, window, [](Console& cc, gui::Window&) { ops::current_update_source(*cc.ops)->install(); }));
    retry_row.child(std::move(b));
  }
  Element panel = gui::div()
                      .w(Length::px(o.panel_width))
                      .pad(Edges::all(22))
                      .border(1, c(T().border_strong))
                      .rounded(18)
                      .bg_gradient(gui::Gradient{{{hex(0x131D31), 0}, {hex(0x0A1020), 1}}, 160})
                      .shadow(shadows({T().shadow_lg[0], T().shadow_lg[1], T().shadow_lg[2], T().shadow_lg[3]}))
                      .child(gui::text(o.title)
                                 .text_size(16.38f)
                                 .line_height(23.75f)
                                 .weight(700)
                                 .text_color(c(T().text_strong))
                                 .mb(14))
                      .child(gui::text(o.body).line_height(21).text_color(c(T().text_soft)))
                      .child(gui::div()
                                 .h(Length::px(7))
                                 .mar(Edges{14, 0, 14, 0})
                                 .rounded(99)
                                 .bg(c(T().surface_active))
                                 .clip()
                                 .row()
                                 .child(gui::div()
                                            .w(Length::pct(o.fill * 100))
                                            .h(Length::pct(100))
                                            .rounded(99)
                                            .bg_gradient(gradient(T().progress_gradient))))
                      .child(std::move(retry_row));
  // The panel's entrance replays whenever the state, version, percent or message changes.
  auto a = std::make_shared<gui::Animation>();
  a->key = o.key;
  // Built by hand and not by animate_entrance, because the key must follow the update. Duration
  // and curve repeat those of kind 8 in kind_info, so a change there has to be made here too.
  a->duration_ns = 620 * 1000000LL;
  Entrance entrance;
  entrance.kind = 8;
  entrance.curve = theme::CubicBezier{0.2f, 1.5f, 0.35f, 1.0f};
  a->frame = [entrance](gui::Style& s, float t) { entrance_frame(s, entrance, t); };
  panel.animated(std::move(a));
  return gui::div()
      .with_id("updateLayer")
      .absolute(0, 0)
      .full()
      .items(Align::Center)
      .justify(Justify::Center)
      .bg(c(T().overlay))
      .child(std::move(panel));
}

}  // namespace

// =============================================================================================
// Pure pieces

bool two_column_layout(float window_width) { return window_width > 850; }

// The numbers are indexes into the cards of render: 0 status, 1 PostgreSQL, 2 backup, 3 update, 4
// server browser. Each must appear exactly once, because render moves a card out when it places
// it: a repeated number would place an emptied card, and a left-out one would not be shown. A
// width of exactly 850 still gives one column.
std::vector<std::vector<int>> card_rows(float window_width) {
  if (two_column_layout(window_width)) return {{0, 1}, {2, 4}, {3}};
  return {{0}, {1}, {2}, {4}, {3}};
}

// Works out the overlay's text, bar and size from a status and a width alone. The fields are
// filled even when shown is false, so the caller has to look at shown first.
UpdateOverlay update_overlay(const UpdateStatus& u, float window_width) {
  UpdateOverlay o;
  // States are compared as text, so the spelling must match what the update source reports. An
  // unknown state is shown and gets the download text.
  o.shown = !(u.state == "idle" || u.state == "checking");
  o.title = "Kovra Server güncellemesi";
  if (!u.new_version.empty()) o.title += " \u00B7 v" + u.new_version;
  // Tested before the plain "ready" case, as both share the state. A message is what tells a
  // failed install from one about to begin.
  if (u.state == "ready" && !u.message.empty()) {
    o.body = "Kurulum başarısız: " + u.message + " \u00B7 5 dakika içinde yeniden denenecek.";
    o.retry = true;
  } else if (u.state == "ready") {
    o.body = "Güncelleme indirildi, kurulum başlıyor…";
  } else if (u.state == "installing") {
    o.body = "Sunucu durduruluyor ve güncelleme kuruluyor; Kovra Server kendiliğinden yeniden açılacak.";
  } else {
    o.body = "Güncelleme indiriliyor · %" + std::to_string(u.percent);
  }
  // The lower limit keeps a sliver of the bar visible at the start: 0 percent gives 0.04, 50 gives
  // 0.5, and anything over 100 gives 1.
  o.fill = static_cast<float>(std::clamp<std::uint32_t>(u.percent, 4, 100)) / 100.0f;
  o.key = u.state + u.new_version + std::to_string(u.percent) + u.message;
  // Leaves 40 pixels beside the panel in a narrow window: 400 gives 360, while 460 and wider give
  // 420.
  o.panel_width = std::min(window_width - 40, 420.0f);
  return o;
}

// =============================================================================================
// The page

gui::Element Console::render(gui::Window& window) {
  // Stored first, because the card layout and overlay_layer both read it during this render.
  window_width = window.content_width();
  std::vector<Element> cards(5);
  cards[0] = status_card(*this, window);
  cards[1] = postgres_card(*this, window);
  cards[2] = backup_card(*this, window);
  cards[3] = update_card(*this, window);
  cards[4] = directory_card(*this, window);
  // The index sets each card's delay and animation key. It stays the same when the layout changes
  // between one and two columns.
  for (int i = 0; i < 5; ++i)
    cards[static_cast<std::size_t>(i)] = animate_card(std::move(cards[static_cast<std::size_t>(i)]), i);

  Element layout = gui::div().gap(18);
  for (const auto& row : card_rows(window_width)) {
    if (row.size() == 1) {
      layout.child(std::move(cards[static_cast<std::size_t>(row[0])]));
      continue;
    }
    // Two columns; each card fills its column, so the two cards of a row are equally tall.
    auto column = [](Element card, float grow, float min_width) {
      // The inner flex lets the card fill its column, and the minimum width stops a column from
      // shrinking until its form becomes unusable.
      return gui::div().flex(grow, 1, 0.0f).min_w(min_width).child(std::move(card).flex(1, 1, 0.0f));
    };
    // Growth of 0.9 to 1.35 is a ratio of 2 to 3, so 1000 pixels left beside the gap become 400
    // and 600.
    layout.child(gui::div()
                     .row()
                     .gap(18)
                     .child(column(std::move(cards[static_cast<std::size_t>(row[0])]), 0.9f, 340))
                     .child(column(std::move(cards[static_cast<std::size_t>(row[1])]), 1.35f, 390)));
  }

  Element box = gui::div().relative().w(Length::pct(100)).pad(Edges{26, 36, 26, 26});
  // An empty layer as large as the box, there only to be measured. The size is known after layout,
  // so it reaches window_size later than this render. The pointer is captured by value and not
  // through the console.
  box.child(gui::div().absolute(0, 0).full().measured([cell = window_size](const gui::Rect& r) {
    *cell = {r.w - 10, r.h};
  }));
  // Added before the content, so the cards are drawn over it. Being absolute, it takes no room in
  // the layout.
  if (backdrop) {
    box.child(gui::image(backdrop).absolute(0, 0).size_px(backdrop_size.first, backdrop_size.second));
  }
  box.child(gui::div().w(Length::pct(100)).max_w(1120).mx_auto().child(header(*this)).child(std::move(layout)));

  // Font, size, line height and colour set here are the defaults for the page; elements below
  // override them where they differ.
  Element root = gui::div()
                     .full()
                     .bg(c(T().bg))
                     .font(UI_FONT)
                     .text_size(14)
                     .line_height(20.3f)
                     .text_color(c(T().text))
                     .child(gui::div().with_id("page").full().scroll_y(nullptr).child(std::move(box)));
  // Added last and outside the scrolling page, so it lies over everything and stays in place when
  // the page is scrolled.
  if (update_overlay(update, window_width).shown) root.child(overlay_layer(*this, window));
  return root;
}

}  // namespace kovra::console
