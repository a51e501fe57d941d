// The page's layout rule, the update overlay and the background glow.
#include "console.h"

#include <gtest/gtest.h>

using namespace kovra::console;

TEST(ConsolePage, CardsGoIntoTwoColumnsAbove850Pixels) {
  // The numbers are card indexes and each inner list is one row. Card 4 comes before card 3 in
  // both layouts; with two columns it shares a row with card 2, and card 3 has the last row to
  // itself. The limit itself still gives one column: 850 is narrow, 850.5 is wide.
  const std::vector<std::vector<int>> one{{0}, {1}, {2}, {4}, {3}};
  const std::vector<std::vector<int>> two{{0, 1}, {2, 4}, {3}};
  EXPECT_EQ(card_rows(300), one);
  EXPECT_EQ(card_rows(850), one);
  EXPECT_EQ(card_rows(850.5f), two);
  EXPECT_EQ(card_rows(851), two);
}

TEST(ConsolePage, UpdateOverlayTextsAndFill) {
  struct Case {
    const char* state;
    std::uint32_t percent;
    const char* new_version;
    const char* message;
    bool shown;
    const char* title;
    const char* body;
    float fill;
    bool retry;
  };
  // The fill is the percentage as a fraction with a limit at each end: 0 gives 0.04, 42 gives 0.42
  // and 250 gives 1, though the text still says 250. An unknown state such as "weird" is shown as
  // a download. In the state "ready" a message turns the text into a failed installation and sets
  // retry.
  const Case cases[] = {
      {"idle", 0, "", "", false, "Kovra Server güncellemesi", "Güncelleme indiriliyor · %0", 0.04f, false},
      {"checking", 0, "", "", false, "Kovra Server güncellemesi", "Güncelleme indiriliyor · %0", 0.04f, false},
      {"downloading", 0, "1.2.0", "", true, "Kovra Server güncellemesi · v1.2.0", "Güncelleme indiriliyor · %0", 0.04f,
       false},
      {"downloading", 42, "0.9.10", "", true, "Kovra Server güncellemesi · v0.9.10", "Güncelleme indiriliyor · %42",
       0.42f, false},
      {"downloading", 250, "", "", true, "Kovra Server güncellemesi", "Güncelleme indiriliyor · %250", 1.0f, false},
      {"ready", 100, "0.9.10", "", true, "Kovra Server güncellemesi · v0.9.10",
       "Güncelleme indirildi, kurulum başlıyor…", 1.0f, false},
      {"ready", 100, "0.9.10", "Sunucu durdurulamadı.", true, "Kovra Server güncellemesi · v0.9.10",
       "Kurulum başarısız: Sunucu durdurulamadı. · 5 dakika içinde yeniden denenecek.", 1.0f, true},
      {"installing", 100, "", "", true, "Kovra Server güncellemesi",
       "Sunucu durduruluyor ve güncelleme kuruluyor; Kovra Server kendiliğinden yeniden açılacak.", 1.0f, false},
      {"weird", 7, "", "", true, "Kovra Server güncellemesi", "Güncelleme indiriliyor · %7", 0.07f, false},
  };
  for (const auto& c : cases) {
    UpdateStatus u;
    u.state = c.state;
    u.percent = c.percent;
    u.new_version = c.new_version;
    u.message = c.message;
    const UpdateOverlay o = update_overlay(u, 1000);
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.percent));
    EXPECT_EQ(o.shown, c.shown);
    EXPECT_EQ(o.title, c.title);
    // The body is not compared for a hidden overlay, so the texts in the "idle" and "checking"
    // rows are not enforced. Title, fill and retry are.
    if (c.shown) {
      EXPECT_EQ(o.body, c.body);
    }
    EXPECT_FLOAT_EQ(o.fill, c.fill);
    EXPECT_EQ(o.retry, c.retry);
  }
  UpdateStatus u;
  u.state = "downloading";
  // The panel leaves 40 pixels of the window free and stops growing at 420: 300 gives 260, 460
  // gives exactly 420, and 1600 stays at 420.
  EXPECT_FLOAT_EQ(update_overlay(u, 300).panel_width, 260);
  EXPECT_FLOAT_EQ(update_overlay(u, 460).panel_width, 420);
  EXPECT_FLOAT_EQ(update_overlay(u, 1600).panel_width, 420);
  // The panel's entrance replays on any change of state, version, percent or message.
  UpdateStatus v = u;
  v.percent = 43;
  EXPECT_NE(update_overlay(u, 1000).key, update_overlay(v, 1000).key);
}

namespace {

// Rows lie one after another with four bytes for each pixel: x 100, y 0 starts at byte 400. The
// index is not checked, so x and y must be inside the picture. The bytes are widened to int so
// that a failed comparison prints numbers.
std::array<int, 4> pixel(const Glow& g, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * g.width + x) * 4;
  return {g.rgba[i], g.rgba[i + 1], g.rgba[i + 2], g.rgba[i + 3]};
}

}  // namespace

TEST(ConsoleGlow, SizeRadiusAndSampledBytes) {
  struct Case {
    float w, h;
    std::uint32_t pw, ph;
    float radius;
    std::uint32_t centre_x;
    int centre_red;
  };
  // The picture has half the window's size, and its centre lies on the top edge at a fifth of the
  // width. The radii equal 0.9 times the distance to the far bottom corner: from (100, 0) to (500,
  // 360) it is 538.15, which gives 484.33.
  for (const Case c : {Case{1000, 720, 500, 360, 484.33f, 100, 57}, Case{1600, 900, 800, 450, 704.13f, 160, 58}}) {
    const auto g = make_glow(c.w, c.h);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, c.pw);
    EXPECT_EQ(g->height, c.ph);
    EXPECT_NEAR(g->radius, c.radius, 0.01);
    EXPECT_EQ(g->rgba.size(), static_cast<std::size_t>(c.pw) * c.ph * 4);
    // Brightest next to the centre on the top edge, the base colour beyond the radius.
    EXPECT_EQ(pixel(*g, c.centre_x, 0), (std::array<int, 4>{c.centre_red, 29, 13, 255}));
    // The last pixel is about 537 from the centre and the radius is 484.33, so no glow reaches it.
    EXPECT_EQ(pixel(*g, c.pw - 1, c.ph - 1), (std::array<int, 4>{20, 11, 7, 255}));
  }
  const auto g = make_glow(1000, 720);
  // The top left corner is 100 pixels from the centre and has already dimmed, from 57 to 42 in the
  // first byte.
  EXPECT_EQ(pixel(*g, 0, 0), (std::array<int, 4>{42, 22, 10, 255}));
  // Odd sizes round up.
  EXPECT_EQ(make_glow(3, 1)->width, 2u);
  EXPECT_EQ(make_glow(3, 1)->height, 1u);
  // A side below one pixel gives no picture, so callers have to test the result before using it.
  EXPECT_FALSE(make_glow(0.5f, 300));
}

// The new size is compared with the size last drawn, in both directions: 720 to 718.5 counts as
// much as 1000 to 1001.5, while a difference of exactly 1 is tolerated. With nothing drawn yet the
// answer is yes.
TEST(ConsoleGlow, RedrawnOnlyWhenASideMovesMoreThanOnePixel) {
  using P = std::pair<float, float>;
  EXPECT_TRUE(glow_outdated(std::nullopt, P{1000, 720}));
  EXPECT_FALSE(glow_outdated(P{1000, 720}, P{1001, 720}));
  EXPECT_TRUE(glow_outdated(P{1000, 720}, P{1001.5f, 720}));
  EXPECT_TRUE(glow_outdated(P{1000, 720}, P{1000, 718.5f}));
  // Nothing was drawn yet, but make_glow yields no picture for this size either, so asking for a
  // redraw would achieve nothing.
  EXPECT_FALSE(glow_outdated(std::nullopt, P{0.5f, 300}));
}

TEST(ConsolePage, LogoIsTheBuiltInPictureAt96PixelsInBgra) {
  const auto logo = load_logo();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width(), 96u);
  EXPECT_EQ(logo->height(), 96u);
  EXPECT_EQ(logo->format(), platform::gui::Image::Format::Bgra);
  const auto& px = logo->pixels();
  // Points at the first of a pixel's four bytes: (8, 48) is byte (48 * 96 + 8) * 4 = 18464. The
  // pointer is good only as long as the logo's pixels are.
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &px[(static_cast<std::size_t>(y) * 96 + x) * 4]; };
  // The blue square: blue first, red third; its rounded corner is transparent.
  const std::uint8_t* blue = at(8, 48);
  // With red and blue swapped, the low value would be in the first byte and the high one in the
  // third, so both bounds would fail.
  EXPECT_GT(blue[0], 200);
  EXPECT_LT(blue[2], 120);
  EXPECT_EQ(blue[3], 255);
  EXPECT_LT(at(0, 0)[3], 40);
}
