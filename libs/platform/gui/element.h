// The element tree that a view builds anew for every frame: boxes with flex layout, text runs,
// images and text inputs, with their paint style, click handlers and keyed one-shot animations.
// Layout (layout.h) is a pure function over this tree; the window paints it (app.h).
#pragma once

#include "gui/color.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::gui {

class Image;
class TextInput;
class ScrollHandle;

struct GradientStop {
  Color color;
  float position = 0;
};

// A linear gradient; the angle in degrees as CSS takes it (0 points up, 90 to the right).
struct Gradient {
  std::vector<GradientStop> stops;
  float angle = 180;
};

struct Shadow {
  float x = 0, y = 0, blur = 0, spread = 0;
  Color color;
  bool inset = false;
};

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(float v) { return {v, v, v, v}; }
  static Edges xy(float x, float y) { return {y, x, y, x}; }
};

struct Length {
  enum class Kind : std::uint8_t { Auto, Px, Percent };
  Kind kind = Kind::Auto;
  float value = 0;
  static Length px(float v) { return {Kind::Px, v}; }
  static Length pct(float v) { return {Kind::Percent, v}; }
  bool is_auto() const { return kind == Kind::Auto; }
};

enum class Direction : std::uint8_t { Column, Row };
enum class Align : std::uint8_t { Stretch, Start, Center, End };
enum class Justify : std::uint8_t { Start, Center, End, SpaceBetween };
enum class Position : std::uint8_t { Static, Relative, Absolute };
enum class Cursor : std::uint8_t { Inherit, Arrow, Hand, NotAllowed };

// Text properties; unset ones are inherited from the parent.
struct TextStyle {
  std::optional<float> size;
  std::optional<float> line_height;
  std::optional<int> weight;
  std::optional<Color> color;
  std::optional<std::string_view> family;  // a name the application registered (static text)
};

// Scale and rotation about an origin (fractions of the box), then a translation in pixels.
struct Transform {
  float scale = 1, rotation = 0;  // rotation in degrees
  float origin_x = 0.5f, origin_y = 0.5f;
  float tx = 0, ty = 0;
};

struct Style {
  // layout
  Direction direction = Direction::Column;
  bool wrap = false;
  Align align_items = Align::Stretch;
  Justify justify = Justify::Start;
  float gap = 0;
  float grow = 0, shrink = 1;
  std::optional<Length> basis;
  Length width, height, min_width, max_width, min_height, max_height;
  Edges padding, margin;
  bool margin_x_auto = false;  // centred across a column
  Position position = Position::Static;
  std::optional<float> top, left, right, bottom;  // insets
  bool clip = false;
  bool scroll_y = false;
  // paint
  std::optional<Color> background;
  std::optional<Gradient> gradient;
  float border_width = 0;
  Color border_color;
  float radius = 0;
  std::vector<Shadow> shadows;
  float opacity = 1;
  std::optional<Transform> transform;
  Cursor cursor = Cursor::Inherit;
  // text
  TextStyle text;
  bool nowrap = false;
  bool ellipsis = false;  // with nowrap: cut with "…" when the line does not fit
};

// One run of a text element: its own family, colour and background where set.
struct TextRun {
  std::string text;
  std::optional<std::string_view> family;
  std::optional<Color> color;
  std::optional<Color> background;
};

// Text as laid out: lines of pieces, each piece a part of one run.
struct TextPiece {
  std::size_t run = 0;
  std::string text;
  float x = 0, width = 0;
};
struct TextLine {
  std::vector<TextPiece> pieces;
  float width = 0;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// A one-shot animation that starts when its key is first drawn and plays once; `frame` changes
// the element's style for linear progress t from 0 to 1. A key that is not drawn in a frame is
// forgotten, so drawing it again replays the animation.
struct Animation {
  std::string key;
  std::int64_t duration_ns = 0;
  std::function<void(Style&, float)> frame;
};

struct ResolvedText {
  float size = 14, line_height = 20;
  int weight = 400;
  Color color{1, 1, 1, 1};
  std::string_view family;
};

#define PLATFORM_GUI_SETTER(name, params, body) \
  Element& name params& {                       \
    body;                                       \
    return *this;                               \
  }                                             \
  Element&& name params&& {                     \
    body;                                       \
    return std::move(*this);                    \
  }

struct Element {
  enum class Kind : std::uint8_t { Box, Text, Image, Input };
  Kind kind = Kind::Box;
  std::string id;
  Style style;
  std::vector<Element> children;
  std::vector<TextRun> runs;
  std::shared_ptr<const Image> image;
  std::shared_ptr<TextInput> input;
  std::shared_ptr<ScrollHandle> scroll;
  std::function<void()> on_click;
  std::function<void(Style&)> hover;           // applied while the pointer is over it
  std::function<void(const Rect&)> on_layout;  // told its laid-out box before painting
  std::shared_ptr<const Animation> animation;
  bool deferred = false;  // painted after and above the whole tree

  // Filled by layout.
  Rect box;
  float content_height = 0;  // scroll containers: the height of what they hold
  ResolvedText resolved;
  std::vector<TextLine> lines;

  PLATFORM_GUI_SETTER(with_id, (std::string v), id = std::move(v))
  PLATFORM_GUI_SETTER(row, (), style.direction = Direction::Row)
  PLATFORM_GUI_SETTER(column, (), style.direction = Direction::Column)
  PLATFORM_GUI_SETTER(flex_wrap, (), style.wrap = true)
  PLATFORM_GUI_SETTER(items, (Align a), style.align_items = a)
  PLATFORM_GUI_SETTER(justify, (Justify j), style.justify = j)
  PLATFORM_GUI_SETTER(gap, (float v), style.gap = v)
  PLATFORM_GUI_SETTER(flex, (float grow, float shrink, std::optional<float> basis_px),
                      (style.grow = grow, style.shrink = shrink,
                       style.basis = basis_px ? std::optional<Length>(Length::px(*basis_px)) : std::nullopt))
  PLATFORM_GUI_SETTER(no_flex, (), (style.grow = 0, style.shrink = 0))
  PLATFORM_GUI_SETTER(w, (Length v), style.width = v)
  PLATFORM_GUI_SETTER(h, (Length v), style.height = v)
  PLATFORM_GUI_SETTER(size_px, (float w_, float h_), (style.width = Length::px(w_), style.height = Length::px(h_)))
  PLATFORM_GUI_SETTER(full, (), (style.width = Length::pct(100), style.height = Length::pct(100)))
  PLATFORM_GUI_SETTER(min_w, (float v), style.min_width = Length::px(v))
  PLATFORM_GUI_SETTER(max_w, (float v), style.max_width = Length::px(v))
  PLATFORM_GUI_SETTER(pad, (Edges e), style.padding = e)
  PLATFORM_GUI_SETTER(mar, (Edges e), style.margin = e)
  PLATFORM_GUI_SETTER(mt, (float v), style.margin.top = v)
  PLATFORM_GUI_SETTER(mb, (float v), style.margin.bottom = v)
  PLATFORM_GUI_SETTER(mx_auto, (), style.margin_x_auto = true)
  PLATFORM_GUI_SETTER(absolute, (float top_, float left_),
                      (style.position = Position::Absolute, style.top = top_, style.left = left_))
  PLATFORM_GUI_SETTER(relative, (), style.position = Position::Relative)
  PLATFORM_GUI_SETTER(clip, (), style.clip = true)
  PLATFORM_GUI_SETTER(scroll_y, (std::shared_ptr<ScrollHandle> handle),
                      (style.scroll_y = true, style.clip = true, scroll = std::move(handle)))
  PLATFORM_GUI_SETTER(bg, (Color c), style.background = c)
  PLATFORM_GUI_SETTER(bg_gradient, (Gradient g), style.gradient = std::move(g))
  PLATFORM_GUI_SETTER(border, (float width, Color c), (style.border_width = width, style.border_color = c))
  PLATFORM_GUI_SETTER(rounded, (float r), style.radius = r)
  PLATFORM_GUI_SETTER(shadow, (std::vector<Shadow> s), style.shadows = std::move(s))
  PLATFORM_GUI_SETTER(opacity, (float v), style.opacity = v)
  PLATFORM_GUI_SETTER(cursor, (Cursor c), style.cursor = c)
  PLATFORM_GUI_SETTER(text_size, (float v), style.text.size = v)
  PLATFORM_GUI_SETTER(line_height, (float v), style.text.line_height = v)
  PLATFORM_GUI_SETTER(weight, (int v), style.text.weight = v)
  PLATFORM_GUI_SETTER(text_color, (Color c), style.text.color = c)
  PLATFORM_GUI_SETTER(font, (std::string_view f), style.text.family = f)
  PLATFORM_GUI_SETTER(single_line, (), (style.nowrap = true, style.ellipsis = true))
  PLATFORM_GUI_SETTER(child, (Element e), children.push_back(std::move(e)))
  PLATFORM_GUI_SETTER(child_if, (bool cond, Element e), (cond ? children.push_back(std::move(e)) : void()))
  PLATFORM_GUI_SETTER(on_click_do, (std::function<void()> f), on_click = std::move(f))
  PLATFORM_GUI_SETTER(on_hover_style, (std::function<void(Style&)> f), hover = std::move(f))
  PLATFORM_GUI_SETTER(measured, (std::function<void(const Rect&)> f), on_layout = std::move(f))
  PLATFORM_GUI_SETTER(animated, (std::shared_ptr<const Animation> a), animation = std::move(a))
  PLATFORM_GUI_SETTER(paint_deferred, (), deferred = true)
};

#undef PLATFORM_GUI_SETTER

inline Element div() { return Element{}; }

inline Element text(std::string s) {
  Element e;
  e.kind = Element::Kind::Text;
  e.runs.push_back(TextRun{std::move(s), std::nullopt, std::nullopt, std::nullopt});
  return e;
}

inline Element rich_text(std::vector<TextRun> runs) {
  Element e;
  e.kind = Element::Kind::Text;
  e.runs = std::move(runs);
  return e;
}

inline Element image(std::shared_ptr<const Image> img) {
  Element e;
  e.kind = Element::Kind::Image;
  e.image = std::move(img);
  return e;
}

inline Element text_input(std::shared_ptr<TextInput> input) {
  Element e;
  e.kind = Element::Kind::Input;
  e.input = std::move(input);
  return e;
}

// Pixels for an image element: 8 bits per channel, rows top to bottom.
class Image {
 public:
  enum class Format : std::uint8_t { Rgba, Bgra };
  Image(std::uint32_t width, std::uint32_t height, Format format, std::vector<std::uint8_t> pixels);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  Format format() const { return format_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

  // The window's texture for it, made on first use on the GUI thread.
  mutable std::uint32_t texture = 0;

 private:
  std::uint32_t width_, height_;
  Format format_;
  std::vector<std::uint8_t> pixels_;
};

// Keeps a scroll position across frames and takes requests to show the end.
class ScrollHandle {
 public:
  void scroll_to_end() { to_end_ = true; }
  float offset = 0;
  bool take_end_request() { return std::exchange(to_end_, false); }

 private:
  bool to_end_ = false;
};

enum class InputEventKind : std::uint8_t { Change, Enter, Focus, Blur };
struct InputEvent {
  InputEventKind kind = InputEventKind::Change;
  bool secondary = false;  // Enter with the secondary modifier (Ctrl)
};

// A single-line text input's state, kept across frames by whoever holds it.
class TextInput {
 public:
  using Listener = std::function<void(const InputEvent&)>;
  using Subscription = std::shared_ptr<Listener>;

  TextInput(std::string text, bool numeric, bool masked) : text_(std::move(text)), numeric_(numeric), masked_(masked) {}

  const std::string& text() const { return text_; }
  // Replaces the text; an edit in progress is dropped.
  void set_text(std::string text);
  bool numeric() const { return numeric_; }
  bool masked() const { return masked_; }
  // Whether the input held the keyboard focus in the last frame.
  bool focused() const { return focused_; }
  // Gives the input the keyboard focus in the next frame.
  void request_focus() { focus_requested_ = true; }

  // The listener is called as long as the returned subscription is kept.
  Subscription subscribe(Listener listener);
  void emit(const InputEvent& event);

  // Used by the window while it draws the input.
  std::string& buffer() { return text_; }
  bool take_focus_request() { return std::exchange(focus_requested_, false); }
  bool take_reset_request() { return std::exchange(reset_requested_, false); }
  void set_focused(bool f) { focused_ = f; }

 private:
  std::string text_;
  bool numeric_, masked_;
  bool focused_ = false;
  bool focus_requested_ = false;
  bool reset_requested_ = false;
  std::vector<std::weak_ptr<Listener>> listeners_;
};

}  // namespace platform::gui
