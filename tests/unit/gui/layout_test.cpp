// Flex layout against a fixed-width font: every character is 10 px wide.
#include "gui/layout.h"

#include <gtest/gtest.h>

namespace gui = platform::gui;
using gui::Element;
using gui::Length;

namespace {

class FixedMeasure final : public gui::TextMeasure {
 public:
  // Counts bytes, so a character of several UTF-8 bytes is wider: the ellipsis has three and
  // measures 30 px. Font and size are ignored.
  float width(std::string_view, int, float, std::string_view text) const override {
    return 10.0f * static_cast<float>(text.size());
  }
};

// The line height of 20 is what the expected heights of text are counted in.
gui::ResolvedText base() {
  gui::ResolvedText t;
  t.size = 14;
  t.line_height = 20;
  return t;
}

void lay(Element& root, float w, float h) { gui::layout_tree(root, gui::Rect{0, 0, w, h}, base(), FixedMeasure()); }

// Lays `e` out as the first child of a tall root, so that its own height follows its content.
Element& lay_in_page(Element& page, Element e, float w) {
  // The page owns the element, so the returned reference holds only while `page` lives and its
  // children are left alone.
  page = gui::div().child(std::move(e));
  lay(page, w, 10000);
  return page.children[0];
}

}  // namespace

TEST(GuiLayout, RowSharesFreeSpaceByGrowAndKeepsFixedItems) {
  Element row = gui::div()
                    .row()
                    .gap(10)
                    .child(gui::div().w(Length::px(100)).no_flex())
                    .child(gui::div().flex(1, 1, 0.0f))
                    .child(gui::div().flex(3, 1, 0.0f));
  lay(row, 520, 50);
  EXPECT_FLOAT_EQ(row.children[0].box.w, 100);
  EXPECT_FLOAT_EQ(row.children[1].box.w, 100);  // (520 - 100 - 20) / 4
  // Three of the four shares of the 400 px left after the fixed item and two gaps.
  EXPECT_FLOAT_EQ(row.children[2].box.w, 300);
  // 100 + 10 + 100 + 10: the two items before it, each with its gap.
  EXPECT_FLOAT_EQ(row.children[2].box.x, 220);
  // Stretched across the row's height.
  EXPECT_FLOAT_EQ(row.children[1].box.h, 50);
}

TEST(GuiLayout, ColumnsOfARowGetEqualHeightsAndGrowingCardsFillThem) {
  // The card inside grows along the column, so it fills the height that the row gives the column
  // and not just the height of its own lines.
  auto column = [](int lines, float grow) {
    Element card = gui::div().flex(1, 1, 0.0f);
    for (int i = 0; i < lines; ++i) card.child(gui::text("x"));
    return gui::div().flex(grow, 1, 0.0f).child(std::move(card));
  };
  Element row = gui::div().row().gap(18).child(column(2, 0.9f)).child(column(5, 1.35f));
  Element root = gui::div().child(std::move(row));
  lay(root, 1000, 2000);
  const Element& r = root.children[0];
  EXPECT_FLOAT_EQ(r.box.h, 100);  // the taller column: 5 lines of 20 px
  EXPECT_FLOAT_EQ(r.children[0].children[0].box.h, 100);
  EXPECT_FLOAT_EQ(r.children[1].children[0].box.h, 100);
  // With a basis of 0 the 982 px beside the gap are shared by grow alone: about 392.8 and 589.2
  // px.
  EXPECT_NEAR(r.children[0].box.w / r.children[1].box.w, 0.9f / 1.35f, 1e-4);
}

TEST(GuiLayout, MinimumWidthWinsOverShrinking) {
  Element row =
      gui::div().row().child(gui::div().flex(1, 1, 0.0f).min_w(340)).child(gui::div().flex(1, 1, 0.0f).min_w(390));
  // The minimums add up to 730 px in a row of 600, so the items run past its edge rather than get
  // narrower.
  lay(row, 600, 10);
  EXPECT_FLOAT_EQ(row.children[0].box.w, 340);
  EXPECT_FLOAT_EQ(row.children[1].box.w, 390);
}

TEST(GuiLayout, WrappingRowStartsNewLines) {
  Element wrapping = gui::div().row().flex_wrap().gap(8);
  for (int i = 0; i < 3; ++i) wrapping.child(gui::div().size_px(60, 20).no_flex());
  Element page;
  Element& row = lay_in_page(page, std::move(wrapping), 140);
  // Two items and a gap take 60 + 8 + 60 = 128 of the 140 px. A third would need 196, so it starts
  // a line at 20 + 8 = 28, and the row ends up 28 + 20 = 48 high.
  EXPECT_FLOAT_EQ(row.children[1].box.y, 0);
  EXPECT_FLOAT_EQ(row.children[2].box.x, 0);
  EXPECT_FLOAT_EQ(row.children[2].box.y, 28);
  EXPECT_FLOAT_EQ(row.box.h, 48);
}

TEST(GuiLayout, AbsoluteChildSitsInThePaddingBoxAndTakesNoRoom) {
  Element page;
  Element& box = lay_in_page(page,
                             gui::div()
                                 .pad(gui::Edges{26, 36, 26, 26})
                                 .child(gui::div().absolute(0, 0).full())
                                 .child(gui::div().h(Length::px(100))),
                             1000);
  // 26 + 100 + 26: only the second child adds height. The absolute one is then sized to the whole
  // box, padding included.
  EXPECT_FLOAT_EQ(box.box.h, 152);
  const Element& abs = box.children[0];
  EXPECT_FLOAT_EQ(abs.box.x, 0);
  EXPECT_FLOAT_EQ(abs.box.w, 1000);
  EXPECT_FLOAT_EQ(abs.box.h, 152);
  EXPECT_FLOAT_EQ(box.children[1].box.y, 26);
  // 1000 less the side paddings of 36 and 26.
  EXPECT_FLOAT_EQ(box.children[1].box.w, 938);
}

TEST(GuiLayout, CentredColumnKeepsItsMaximumWidth) {
  Element box = gui::div().child(gui::div().w(Length::pct(100)).max_w(1120).mx_auto());
  lay(box, 1500, 800);
  EXPECT_FLOAT_EQ(box.children[0].box.w, 1120);
  // The automatic margins split the 380 px left over into two equal halves.
  EXPECT_FLOAT_EQ(box.children[0].box.x, 190);
}

TEST(GuiLayout, TextWrapsAtSpacesAndCutsWithAnEllipsis) {
  FixedMeasure m;
  const std::vector<gui::TextRun> runs{{"aaa bbb cc", {}, {}, {}}};
  // The whole text measures 100 px, so " cc" no longer fits in 75; the space at the break belongs
  // to neither line.
  const auto wrapped = gui::break_text(runs, base(), 75, false, false, m);
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0].pieces[0].text, "aaa bbb");  // "aaa " + "bbb" = 70 px
  EXPECT_EQ(wrapped[1].pieces[0].text, "cc");

  // At 55 px the ellipsis takes 30, which leaves room for two letters at most.
  const auto cut = gui::break_text(runs, base(), 55, true, true, m);
  ASSERT_EQ(cut.size(), 1u);
  const std::string& text = cut[0].pieces[0].text;
  // The last three bytes are compared because the ellipsis is three bytes long in UTF-8.
  EXPECT_EQ(text.substr(text.size() - 3), "\u2026");
  EXPECT_LE(cut[0].width, 55 + 1e-3);

  // A hard line break ends the line; a trailing one leaves an empty last line.
  const auto lines = gui::break_text({{"a\nb\n", {}, {}, {}}}, base(), 1000, false, false, m);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].pieces.empty());
}

TEST(GuiLayout, RunsKeepTheirOwnPiecesOnALine) {
  FixedMeasure m;
  const std::vector<gui::TextRun> runs{{"tek bir ", {}, {}, {}},
                                       {"\u202F.kovrabackup\u202F", "Mono", {}, {}},
                                       {" dosya", {}, {}, {}}};
  const auto lines = gui::break_text(runs, base(), 10000, false, false, m);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].pieces.size(), 3u);
  // `run` is the index of the source run, by which a piece finds its own style again.
  EXPECT_EQ(lines[0].pieces[1].run, 1u);
  // The first run's eight bytes, its trailing space included: a space between runs on the same
  // line keeps its width.
  EXPECT_FLOAT_EQ(lines[0].pieces[1].x, 80);
}
