// Flex layout of an element tree: lengths resolved against their base and clamped, text styles
// inherited, text broken into lines at words, and boxes grown, shrunk and placed.
#include "gui/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

namespace platform::gui {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// An empty answer means the length sets nothing: auto, or a percentage with no known base. Callers
// then fall back to the content's size. With a base of 200, 50 percent gives 100.
std::optional<float> resolve(const Length& l, std::optional<float> base) {
  switch (l.kind) {
    case Length::Kind::Px: return l.value;
    case Length::Kind::Percent:
      if (base) return *base * l.value / 100.0f;
      return std::nullopt;
    case Length::Kind::Auto: return std::nullopt;
  }
  return std::nullopt;
}

// The minimum is applied after the maximum, so it wins when they conflict: 50 with a maximum of 40
// and a minimum of 60 gives 60. A bound that does not resolve is skipped, and the result is never
// negative.
float clamp_len(float v, const Length& mn, const Length& mx, std::optional<float> base) {
  if (auto m = resolve(mx, base)) v = std::min(v, *m);
  if (auto m = resolve(mn, base)) v = std::max(v, *m);
  return std::max(v, 0.0f);
}

ResolvedText inherit(const ResolvedText& parent, const TextStyle& t) {
  ResolvedText r = parent;
  if (t.size) r.size = *t.size;
  if (t.line_height) r.line_height = *t.line_height;
  if (t.weight) r.weight = *t.weight;
  if (t.color) r.color = *t.color;
  if (t.family) r.family = *t.family;
  return r;
}

// Padding and border on both sides, which a border-box size includes. Margins are left out: the
// parent's placing code adds them around the box.
float frame_x(const Style& s) { return s.padding.left + s.padding.right + 2 * s.border_width; }
float frame_y(const Style& s) { return s.padding.top + s.padding.bottom + 2 * s.border_width; }

bool in_flow(const Element& e) { return e.style.position != Position::Absolute; }

// place() is the recursive core: it fixes an element's height, then hands its children to
// place_row(), place_column() and place_absolute(), which call place() again for each child. Where
// a height is needed before a position is known, they go through measure(), which is a trial
// place() at the origin. The real place() must therefore come after measuring, because it
// overwrites the boxes the trial left in the tree.
class Layout {
 public:
  explicit Layout(const TextMeasure& m) : m_(m) {}

  // The element's width when nothing constrains it (its longest line, its widest content).
  float max_content_width(const Element& e, const ResolvedText& parent) {
    const ResolvedText rt = inherit(parent, e.style.text);
    // No base is passed, so a percentage width counts as unset here and the content decides. A
    // fixed width is already a border-box width, hence no frame is added to it.
    if (auto w = resolve(e.style.width, std::nullopt)) return clamp_len(*w, e.style.min_width, e.style.max_width, {});
    float inner = 0;
    switch (e.kind) {
      case Element::Kind::Text: {
        // With no wrapping and no limit, only line feeds in the text end a line, so this finds the
        // longest one.
        for (const auto& line : break_text(e.runs, rt, kInf, true, false, m_)) inner = std::max(inner, line.width);
        break;
      }
      case Element::Kind::Image:
      case Element::Kind::Input: inner = 0; break;
      case Element::Kind::Box: {
        const bool row = e.style.direction == Direction::Row;
        std::size_t n = 0;
        for (const auto& c : e.children) {
          if (!in_flow(c)) continue;
          const float cw = max_content_width(c, rt) + c.style.margin.left + c.style.margin.right;
          inner = row ? inner + cw : std::max(inner, cw);
          ++n;
        }
        // Gaps lie between in-flow children only: three children with a gap of 10 add 20.
        if (row && n > 1) inner += e.style.gap * static_cast<float>(n - 1);
        break;
      }
    }
    return clamp_len(inner + frame_x(e.style), e.style.min_width, e.style.max_width, {});
  }

  // Lays the element out at (x, y) with border-box width `w`; `h` when its height is fixed by
  // its parent. Returns the border-box height.
  // The height the element takes at width `w` (laid out at the origin on the way). The answer
  // for one width is kept, so measuring nested boxes does not repeat itself level after level.
  float measure(Element& e, const ResolvedText& parent, float w, std::optional<float> parent_h) {
    // The -1 marks an absent parent height. It cannot collide with a real one, since the heights
    // passed in are floored at 0.
    const auto key = std::make_tuple(static_cast<const Element*>(&e), w, parent_h.value_or(-1.0f));
    if (auto it = heights_.find(key); it != heights_.end()) return it->second;
    // The trial writes boxes and lines into the tree and calls `on_layout` with boxes relative to
    // the origin. A cached answer skips all that, so after measure() the tree may hold the result
    // for another width; only the returned height may be relied on.
    const float hh = place(e, parent, 0, 0, w, std::nullopt, parent_h);
    heights_[key] = hh;
    return hh;
  }

  float place(Element& e, const ResolvedText& parent, float x, float y, float w, std::optional<float> h,
              std::optional<float> parent_h) {
    e.resolved = inherit(parent, e.style.text);
    const Style& s = e.style;
    std::optional<float> height = h;
    if (!height) {
      if (auto fixed = resolve(s.height, parent_h)) height = fixed;
    }
    // Even a height imposed by the parent goes through the element's own limits, so the returned
    // height can differ from `h`.
    if (height) height = clamp_len(*height, s.min_height, s.max_height, parent_h);
    // The height is provisional while it depends on the content; it is set once the children have
    // been placed.
    e.box = Rect{x, y, w, height.value_or(0)};

    const float cx = x + s.padding.left + s.border_width;
    const float cy = y + s.padding.top + s.border_width;
    const float cw = std::max(0.0f, w - frame_x(s));
    std::optional<float> ch;
    // Children get a definite height only if this one is known and does not scroll. In a scroll
    // container `ch` stays empty, so a column neither grows nor shrinks its children to fit, and
    // the content can become taller than the box.
    if (height && !s.scroll_y) ch = std::max(0.0f, *height - frame_y(s));

    float content_h = 0;
    switch (e.kind) {
      case Element::Kind::Text: {
        e.lines = break_text(e.runs, e.resolved, cw, s.nowrap, s.ellipsis, m_);
        content_h = static_cast<float>(e.lines.size()) * e.resolved.line_height;
        break;
      }
      case Element::Kind::Image:
      case Element::Kind::Input: content_h = 0; break;
      case Element::Kind::Box:
        content_h = s.direction == Direction::Row ? place_row(e, cx, cy, cw, ch) : place_column(e, cx, cy, cw, ch);
        break;
    }
    // Kept without padding and border, and before any clamping, so it can exceed the inner height
    // of the box.
    e.content_height = content_h;
    if (!height) height = clamp_len(content_h + frame_y(s), s.min_height, s.max_height, parent_h);
    e.box.h = *height;
    // Absolute children are placed in the padding box.
    place_absolute(e, std::max(0.0f, w - 2 * s.border_width), std::max(0.0f, *height - 2 * s.border_width),
                   x + s.border_width, y + s.border_width);
    if (e.on_layout) e.on_layout(e.box);
    return *height;
  }

 private:
  // In a row `main` is the width and `cross` the height; in a column it is the other way round.
  // Both are border-box sizes without margins.
  struct Item {
    Element* e;
    float main = 0;
    float cross = 0;
  };

  // Works in passes: base widths, splitting into lines, then for each line growing or shrinking,
  // measuring heights and placing. Widths must be settled before heights, because text breaks
  // differently at another width. Returns the height of all lines with the gaps between them.
  float place_row(Element& e, float cx, float cy, float cw, std::optional<float> ch) {
    const Style& s = e.style;
    std::vector<Item> items;
    for (auto& c : e.children) {
      if (!in_flow(c)) continue;
      float basis;
      // The order of preference is basis, then width, then the content's natural width. A basis of
      // auto counts as 0 here and does not fall through to the width.
      if (c.style.basis) {
        basis = resolve(*c.style.basis, cw).value_or(0);
      } else if (auto wv = resolve(c.style.width, cw)) {
        basis = *wv;
      } else {
        basis = max_content_width(c, e.resolved);
      }
      basis = clamp_len(basis, c.style.min_width, c.style.max_width, cw);
      items.push_back(Item{&c, basis, 0});
    }
    // Lines: all in one unless wrapping.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    std::size_t start = 0;
    float used = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const float outer = items[i].main + items[i].e->style.margin.left + items[i].e->style.margin.right;
      const float add = (i == start ? 0 : s.gap) + outer;
      // The test `i > start` keeps at least one item on each line, even one wider than the row.
      // With a width of 100, a gap of 10 and three items of 40, the sums are 40, 90 and 140, so
      // the third item starts a second line.
      if (s.wrap && i > start && used + add > cw) {
        lines.emplace_back(start, i);
        start = i;
        used = outer;
      } else {
        used += add;
      }
    }
    if (start < items.size()) lines.emplace_back(start, items.size());

    float y = cy;
    float total = 0;
    for (std::size_t li = 0; li < lines.size(); ++li) {
      const auto [b, en] = lines[li];
      const std::size_t n = en - b;
      float sum = s.gap * static_cast<float>(n > 0 ? n - 1 : 0);
      float grow = 0, shrink_w = 0;
      for (std::size_t i = b; i < en; ++i) {
        const Style& cs = items[i].e->style;
        sum += items[i].main + cs.margin.left + cs.margin.right;
        grow += cs.grow;
        // Shrinking is weighted by size, so wide items give up more. If 30 is missing and items of
        // 100 and 50 both have a shrink of 1, the weights total 150 and the cuts are 20 and 10.
        shrink_w += cs.shrink * items[i].main;
      }
      float free = cw - sum;
      if (free > 0 && grow > 0) {
        for (std::size_t i = b; i < en; ++i) {
          const Style& cs = items[i].e->style;
          // Free space is shared in proportion to `grow`: 60 split between factors 1 and 2 gives
          // 20 and 40. Each result is then held to the item's own limits.
          items[i].main = clamp_len(items[i].main + free * cs.grow / grow, cs.min_width, cs.max_width, cw);
        }
        // The space counts as used up, so `justify` below shifts nothing.
        free = 0;
      } else if (free < 0 && shrink_w > 0) {
        for (std::size_t i = b; i < en; ++i) {
          const Style& cs = items[i].e->style;
          const float cut = -free * cs.shrink * items[i].main / shrink_w;
          items[i].main = clamp_len(items[i].main - cut, cs.min_width, cs.max_width, cw);
        }
        free = 0;
      }
      // Cross sizes: natural heights first, then stretched ones.
      float line_cross = 0;
      for (std::size_t i = b; i < en; ++i) {
        Element& c = *items[i].e;
        const float hh = measure(c, e.resolved, items[i].main, ch);
        items[i].cross = hh;
        line_cross = std::max(line_cross, hh + c.style.margin.top + c.style.margin.bottom);
      }
      // A single line in a row of known height takes that whole height, so stretching and
      // alignment work against the row and not just its tallest item. Wrapped lines keep their
      // natural heights.
      if (ch && lines.size() == 1) line_cross = std::max(line_cross, *ch);
      // Main-axis start and spacing.
      float x = cx;
      float between = s.gap;
      if (free > 0) {
        switch (s.justify) {
          case Justify::Center: x += free / 2; break;
          case Justify::End: x += free; break;
          case Justify::SpaceBetween:
            // Spreads the rest over the inner gaps: 30 left among three items widens each of the
            // two gaps by 15. A lone item stays at the start.
            if (n > 1) between += free / static_cast<float>(n - 1);
            break;
          case Justify::Start: break;
        }
      }
      for (std::size_t i = b; i < en; ++i) {
        Element& c = *items[i].e;
        const Style& cs = c.style;
        const float avail = line_cross - cs.margin.top - cs.margin.bottom;
        float cyy = y + cs.margin.top;
        const bool auto_h = cs.height.is_auto();
        // Only a child with an auto height is stretched, by receiving the line's height less its
        // margins as its fixed height. One with a height of its own is placed at the top of the
        // line.
        if (s.align_items == Align::Stretch && auto_h) {
          place(c, e.resolved, x + cs.margin.left, cyy, items[i].main, avail, ch);
        } else {
          if (s.align_items == Align::Center) cyy += (avail - items[i].cross) / 2;
          if (s.align_items == Align::End) cyy += avail - items[i].cross;
          place(c, e.resolved, x + cs.margin.left, cyy, items[i].main, std::nullopt, ch);
        }
        x += cs.margin.left + items[i].main + cs.margin.right + between;
      }
      // The gap follows every line but the last, so the returned total has no trailing gap.
      y += line_cross + (li + 1 < lines.size() ? s.gap : 0);
      total += line_cross + (li + 1 < lines.size() ? s.gap : 0);
    }
    return total;
  }

  // Widths are settled first, since a child's natural height depends on its width. Growing,
  // shrinking and `justify` act only when the column's own height is known.
  float place_column(Element& e, float cx, float cy, float cw, std::optional<float> ch) {
    const Style& s = e.style;
    std::vector<Item> items;
    for (auto& c : e.children) {
      if (!in_flow(c)) continue;
      const Style& cs = c.style;
      const float avail = std::max(0.0f, cw - cs.margin.left - cs.margin.right);
      float width;
      if (auto wv = resolve(cs.width, cw)) {
        width = *wv;
      } else if (s.align_items == Align::Stretch && !cs.margin_x_auto) {
        width = avail;
      } else {
        // Children that are not stretched, or that are centred by auto margins, take their natural
        // width, capped at the room available; a full-width child would leave nothing to align.
        width = std::min(max_content_width(c, e.resolved), avail);
      }
      width = clamp_len(width, cs.min_width, cs.max_width, cw);
      items.push_back(Item{&c, 0, width});
    }
    const std::size_t n = items.size();
    const float gaps = s.gap * static_cast<float>(n > 0 ? n - 1 : 0);
    // Main sizes.
    float sum = gaps;
    float grow = 0, shrink_w = 0;
    for (auto& it : items) {
      Element& c = *it.e;
      const Style& cs = c.style;
      std::optional<float> basis;
      // The basis matters only in a column of known height. Otherwise, or if it is auto, the
      // child's height is used, and failing that its measured height.
      if (ch && cs.basis) basis = resolve(*cs.basis, ch);
      if (!basis) basis = resolve(cs.height, ch);
      if (!basis) basis = measure(c, e.resolved, it.cross, ch);
      it.main = *basis;
      sum += it.main + cs.margin.top + cs.margin.bottom;
      grow += cs.grow;
      shrink_w += cs.shrink * it.main;
    }
    // Without a known height nothing is free or missing, so children keep their base heights and
    // `justify` has no effect.
    float free = ch ? *ch - sum : 0;
    if (ch) {
      if (free > 0 && grow > 0) {
        for (auto& it : items) it.main += free * it.e->style.grow / grow;
        free = 0;
      } else if (free < 0 && shrink_w > 0) {
        // Uses the same size weighting as in a row, with a floor of 0.
        for (auto& it : items) it.main = std::max(0.0f, it.main - (-free) * it.e->style.shrink * it.main / shrink_w);
        free = 0;
      }
    }
    float y = cy;
    float between = s.gap;
    if (free > 0) {
      if (s.justify == Justify::Center) y += free / 2;
      if (s.justify == Justify::End) y += free;
      if (s.justify == Justify::SpaceBetween && n > 1) between += free / static_cast<float>(n - 1);
    }
    for (auto& it : items) {
      Element& c = *it.e;
      const Style& cs = c.style;
      const float avail = std::max(0.0f, cw - cs.margin.left - cs.margin.right);
      float x = cx + cs.margin.left;
      // Auto margins take precedence over the column's alignment and centre the child in the full
      // inner width: 100 wide in 300 starts at 100.
      if (cs.margin_x_auto) {
        x = cx + (cw - it.cross) / 2;
      } else if (s.align_items == Align::Center) {
        x += (avail - it.cross) / 2;
      } else if (s.align_items == Align::End) {
        x += avail - it.cross;
      }
      y += cs.margin.top;
      place(c, e.resolved, x, y, it.cross, it.main, ch);
      y += it.main + cs.margin.bottom + between;
    }
    // The loop leaves `y` one `between` past the last child, so that is taken back off. Heights of
    // 20 and 30 with a gap of 10 give 60.
    return n == 0 ? 0 : (y - between) - cy;
  }

  // Runs after the parent's height is final, because `bottom` and percentage heights depend on it.
  // The arguments describe the padding box, inside the border. These children add nothing to the
  // content height.
  void place_absolute(Element& e, float cw, float ch, float cx, float cy) {
    for (auto& c : e.children) {
      if (in_flow(c)) continue;
      const Style& cs = c.style;
      float width;
      if (auto wv = resolve(cs.width, cw)) {
        width = *wv;
      } else if (cs.left && cs.right) {
        // With both sides given, the width is what remains between them: 200 with `left` 10 and
        // `right` 30 gives 160.
        width = cw - *cs.left - *cs.right;
      } else {
        width = std::min(max_content_width(c, e.resolved), std::max(cw, 0.0f));
      }
      width = clamp_len(width, cs.min_width, cs.max_width, cw);
      std::optional<float> height = resolve(cs.height, ch);
      if (!height && cs.top && cs.bottom) height = ch - *cs.top - *cs.bottom;
      // The height must be known before `y` is worked out, as an element fixed only at the bottom
      // is positioned upwards from there.
      const float hh = height ? *height : measure(c, e.resolved, width, ch);
      // `left` wins over `right`, and `top` over `bottom`, when both are set. With neither, the
      // element sits at the corner of the padding box.
      float x = cx + cs.left.value_or(0);
      if (!cs.left && cs.right) x = cx + cw - *cs.right - width;
      float y = cy + cs.top.value_or(0);
      if (!cs.top && cs.bottom) y = cy + ch - *cs.bottom - hh;
      place(c, e.resolved, x, y, width, hh, ch);
    }
  }

  const TextMeasure& m_;
  // Border-box heights by element, width and parent height. Keys hold element addresses, so the
  // tree's elements must not move or change while this object is in use.
  std::map<std::tuple<const Element*, float, float>, float> heights_;
};

// Splits a run's text into words with their trailing blanks ("a b" -> "a ", "b").
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    // At most one line feed ends a word, so "a\n\nb" yields "a\n", "\n" and "b", and the middle
    // one becomes an empty line. Joined together, the words give back the whole text.
    if (j < text.size() && text[j] == '\n') ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view family_of(const TextRun& run, const ResolvedText& style) { return run.family.value_or(style.family); }

}  // namespace

std::vector<TextLine> break_text(const std::vector<TextRun>& runs, const ResolvedText& style, float max_width,
                                 bool nowrap, bool ellipsis, const TextMeasure& measure) {
  // There is always at least one line, even without any text, so an empty text element still takes
  // one line's height.
  std::vector<TextLine> lines(1);
  auto add = [&](std::size_t run, std::string_view piece) {
    if (piece.empty()) return;
    TextLine& line = lines.back();
    const float w = measure.width(family_of(runs[run], style), style.weight, style.size, piece);
    // Successive words of one run are merged into a single piece, and a new piece begins only when
    // the run or the line changes. A new piece's x is the line's width so far.
    if (!line.pieces.empty() && line.pieces.back().run == run) {
      line.pieces.back().text.append(piece);
      line.pieces.back().width += w;
    } else {
      line.pieces.push_back(TextPiece{run, std::string(piece), line.width, w});
    }
    line.width += w;
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::string_view word : words_of(runs[r].text)) {
      const bool hard_break = !word.empty() && word.back() == '\n';
      // The line feed is removed before measuring and never reaches a piece; the break itself
      // follows once the word is added, with `nowrap` too.
      if (hard_break) word.remove_suffix(1);
      if (!nowrap) {
        std::string_view visible = word;
        while (!visible.empty() && visible.back() == ' ') visible.remove_suffix(1);
        // Trailing blanks are left out of the fit test. With a limit of 50 and 30 used, a word 18
        // wide still fits, even if its blank would bring it to 22.
        const float w = measure.width(family_of(runs[r], style), style.weight, style.size, visible);
        // An empty line accepts a word of any width, which keeps an overlong word from leaving a
        // blank line before it. The small tolerance absorbs float rounding when a box is exactly
        // as wide as its text.
        if (lines.back().width > 0 && lines.back().width + w > max_width + 0.01f) lines.emplace_back();
      }
      add(r, word);
      if (hard_break) lines.emplace_back();
    }
  }
  if (nowrap && ellipsis && lines.size() == 1 && lines[0].width > max_width + 0.01f && !lines[0].pieces.empty()) {
    TextLine& line = lines[0];
    const std::string_view dots = "\u2026";
    TextPiece& last = line.pieces.back();
    std::string_view fam = family_of(runs[last.run], style);
    const float dots_w = measure.width(fam, style.weight, style.size, dots);
    // Cut whole characters from the end until the rest and the ellipsis fit.
    while (!last.text.empty()) {
      // Steps back over UTF-8 continuation bytes (those of the form 10xxxxxx) to the start of the
      // character, so a two-byte letter is removed whole.
      std::size_t cut = last.text.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(last.text[cut]) & 0xC0) == 0x80) --cut;
      last.text.resize(cut);
      last.width = measure.width(fam, style.weight, style.size, last.text);
      // If no shorter text fits, the loop ends with the piece empty and the ellipsis stands there
      // alone.
      if (last.x + last.width + dots_w <= max_width) break;
    }
    last.text.append(dots);
    last.width += dots_w;
    line.width = last.x + last.width;
  }
  // Blanks at the end of a line take no room.
  for (auto& line : lines) {
    if (line.pieces.empty()) continue;
    TextPiece& last = line.pieces.back();
    std::size_t end = last.text.size();
    while (end > 0 && last.text[end - 1] == ' ') --end;
    // Trimming waits until the lines are final, since a blank at the end of a word is needed if
    // another word follows it. The piece is measured afresh and the line's width follows from it.
    if (end != last.text.size()) {
      last.text.resize(end);
      last.width = measure.width(family_of(runs[last.run], style), style.weight, style.size, last.text);
      line.width = last.x + last.width;
    }
  }
  return lines;
}

void layout_tree(Element& root, const Rect& area, const ResolvedText& base, const TextMeasure& measure) {
  Layout l(measure);
  // The root takes the area's width as it is; its own `width` style is not consulted. The area's
  // height is both its fixed height, still subject to its limits, and the base for percentages in
  // them.
  l.place(root, base, area.x, area.y, area.w, area.h, area.h);
}

}  // namespace platform::gui
