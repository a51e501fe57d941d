// Flex layout of an element tree: a pure function of the tree, the available box and the text
// measurements that the caller provides.
#pragma once

#include "gui/element.h"

#include <string_view>

namespace platform::gui {

class TextMeasure {
 public:
  virtual ~TextMeasure() = default;
  // The advance width of `text` in the given family, weight and size.
  virtual float width(std::string_view family, int weight, float size, std::string_view text) const = 0;
};

// Lays `root` out at (x, y) with the given width and height; fills every element's `box`,
// `resolved`, `lines` and `content_height`. Scroll containers lay their content out from their
// own top; the painter moves it by the scroll offset.
void layout_tree(Element& root, const Rect& area, const ResolvedText& base, const TextMeasure& measure);

// Breaks the runs into lines no wider than `max_width` (at spaces; a word wider than the line
// stands alone). With `nowrap` every run stays on one line, cut with "…" when `ellipsis` is set
// and the line is too wide.
std::vector<TextLine> break_text(const std::vector<TextRun>& runs, const ResolvedText& style, float max_width,
                                 bool nowrap, bool ellipsis, const TextMeasure& measure);

}  // namespace platform::gui
