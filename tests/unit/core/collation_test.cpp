/*
 * Checks two orderings of names, one Turkish and one folded, at three levels: the rank of a single
 * character, the sort key and case flags of a string, and the comparison of whole names. The order
 * tests pass lists written in ascending order to expect_order, so each expectation reads as the
 * sorted result. A list that goes through expect_order_both states what the two orderings share.
 * The last two tests state what is particular to each, mainly how accents, case and symbols count.
 */
#include "core/collation.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Compare = std::strong_ordering (*)(std::string_view, std::string_view);

// Every earlier name compares less than every later one, and sorting the reversed list restores
// the order.
void expect_order(Compare compare, const std::vector<std::string>& names) {
  // Testing all pairs, not just neighbours, also catches a comparison that is not transitive, and
  // testing both directions catches one that contradicts itself. The names must therefore be
  // strictly ascending: two that compare equal fail here.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(compare(names[i], names[i]) == 0) << names[i];
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      EXPECT_TRUE(compare(names[i], names[j]) < 0) << "'" << names[i] << "' before '" << names[j] << "'";
      EXPECT_TRUE(compare(names[j], names[i]) > 0) << "'" << names[j] << "' after '" << names[i] << "'";
    }
  }
  std::vector<std::string> sorted(names.rbegin(), names.rend());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const std::string& a, const std::string& b) { return compare(a, b) < 0; });
  EXPECT_EQ(sorted, names);
}

// Both calls fail at the same lines of expect_order, so the trace names the ordering. Each trace
// ends with its block, which keeps the first label out of the second run.
void expect_order_both(const std::vector<std::string>& names) {
  {
    SCOPED_TRACE("turkish");
    expect_order(compare_names_turkish, names);
  }
  {
    SCOPED_TRACE("folded");
    expect_order(compare_names_folded, names);
  }
}

TEST(Collation, CharRanks) {
  struct TurkishCase {
    char32_t c;
    TurkishCharKey key;
  };
  // The first number is a class: 0 for blanks, marks and symbols, 1 for digits, 2 for a to z with
  // the Turkish letters in their places, 3 for other letters. The second orders within the class:
  // a position from a = 0 to z = 31, or else the code point, taken after lower-casing, so Â (0xC2)
  // gives 0xE2.
  for (const auto& t :
       {TurkishCase{U'a', {2, 0}},      TurkishCase{U'I', {2, 10}},   TurkishCase{U'ı', {2, 10}},
        TurkishCase{U'İ', {2, 11}},     TurkishCase{U'i', {2, 11}},   TurkishCase{U'Ç', {2, 3}},
        TurkishCase{U'Ğ', {2, 8}},      TurkishCase{U'Ö', {2, 18}},   TurkishCase{U'Ş', {2, 23}},
        TurkishCase{U'Ü', {2, 26}},     TurkishCase{U'Q', {2, 20}},   TurkishCase{U'w', {2, 28}},
        TurkishCase{U'x', {2, 29}},     TurkishCase{U'Z', {2, 31}},   TurkishCase{U'5', {1, '5'}},
        TurkishCase{U' ', {0, ' '}},    TurkishCase{U'ß', {3, 0xDF}}, TurkishCase{U'Â', {3, 0xE2}},
        TurkishCase{U'Σ', {3, 0x3C3}},  TurkishCase{U'²', {0, 0xB2}}, TurkishCase{U'\u0302', {0, 0x302}},
        TurkishCase{U'\u212A', {2, 13}}}) {
    // The cast prints the code point as a number; since C++20 a char stream accepts no char32_t.
    EXPECT_EQ(turkish_char_rank(t.c), t.key) << static_cast<std::uint32_t>(t.c);
  }
  struct FoldedCase {
    char32_t c;
    FoldedCharKey key;
  };
  // The four numbers are class, position, accent and case. Accented letters share the position of
  // their base, and the accent number ranks only the variants of that base: the same caron is 1 on
  // d, 2 on c and 3 on Ž. Turkish letters such as ç have a position of their own and accent 0,
  // while đ and ő fall into class 4 by code point.
  for (const auto& f :
       {FoldedCase{U'a', {3, 0, 0, 0}},   FoldedCase{U'A', {3, 0, 0, 1}},     FoldedCase{U'I', {3, 10, 0, 1}},
        FoldedCase{U'İ', {3, 11, 0, 1}},  FoldedCase{U'â', {3, 0, 3, 0}},     FoldedCase{U'Â', {3, 0, 3, 1}},
        FoldedCase{U'ā', {3, 0, 7, 0}},   FoldedCase{U'î', {3, 11, 3, 0}},    FoldedCase{U'Ï', {3, 11, 4, 1}},
        FoldedCase{U'ė', {3, 5, 6, 0}},   FoldedCase{U'ø', {3, 17, 5, 0}},    FoldedCase{U'ů', {3, 25, 5, 0}},
        FoldedCase{U'Ñ', {3, 16, 1, 1}},  FoldedCase{U'ÿ', {3, 30, 2, 0}},    FoldedCase{U'č', {3, 2, 2, 0}},
        FoldedCase{U'š', {3, 22, 2, 0}},  FoldedCase{U'Ž', {3, 31, 3, 1}},    FoldedCase{U'ł', {3, 14, 1, 0}},
        FoldedCase{U'ď', {3, 4, 1, 0}},   FoldedCase{U'ř', {3, 21, 1, 0}},    FoldedCase{U'ť', {3, 24, 1, 0}},
        FoldedCase{U'ç', {3, 3, 0, 0}},   FoldedCase{U'đ', {4, 0x111, 0, 0}}, FoldedCase{U'ő', {4, 0x151, 0, 0}},
        FoldedCase{U'9', {2, 9, 0, 0}},   FoldedCase{U'²', {4, 0xB2, 0, 0}},  FoldedCase{U'٣', {4, 0x663, 0, 0}},
        FoldedCase{U'_', {1, '_', 0, 0}}, FoldedCase{U'ß', {4, 0xDF, 0, 0}},  FoldedCase{U'\u212A', {3, 13, 0, 1}}}) {
    EXPECT_EQ(folded_char_rank(f.c), f.key) << static_cast<std::uint32_t>(f.c);
  }
}

TEST(Collation, KeysAndFlags) {
  EXPECT_TRUE(turkish_sort_key("").empty());
  EXPECT_TRUE(folded_sort_key("").empty());
  EXPECT_TRUE(uppercase_flags("").empty());
  EXPECT_EQ(turkish_sort_key("Iş"), (std::vector<TurkishCharKey>{{2, 10}, {2, 23}}));
  // There is one flag for each character, not each byte: these five characters take eight bytes.
  EXPECT_EQ(uppercase_flags("aB\u212AÇ1"), (std::vector<bool>{false, true, true, true, false}));
  // A malformed byte is one character.
  EXPECT_EQ(turkish_sort_key("a\xff"), (std::vector<TurkishCharKey>{{2, 0}, {0, 0xFFFD}}));
}

TEST(Collation, OrdersOfBothKinds) {
  expect_order_both({"", "a"});
  EXPECT_TRUE(compare_names_turkish("", "") == 0);
  EXPECT_TRUE(compare_names_folded("", "") == 0);
  expect_order_both({"kar", "kara"});
  expect_order_both({"ılık", "Irmak", "ilk", "İnek"});
  expect_order_both({"_a", "0"});
  expect_order_both({"a b", "ab"});
  // Digits compare one character at a time, not as numbers, so 10 comes before 2.
  expect_order_both({"10", "2", "9a"});
  expect_order_both({"zzz", "ß"});
  // A combining mark is a character of its own.
  expect_order_both({"a b", "a\u0302", "ab"});
  // The Turkish letters stand inside the alphabet, for example ğ between d and h and ş between p
  // and t. Comparing code points would put them all after z.
  expect_order_both({"çay", "dağ", "ğ", "hı", "ıh", "iğ", "öz", "pş", "şu", "tü", "üç", "vx"});
}

TEST(Collation, TurkishOrder) {
  // Case matters only when the keys are equal. It is then decided at the first difference from the
  // left, lower before upper: kAr precedes Kar because of k against K.
  expect_order(compare_names_turkish, {"kar", "kAr", "Kar", "KAR"});
  // Here â is a letter of class 3, behind every letter of class 2, so kâr follows kuş. The folded
  // order puts it before kuş.
  expect_order(compare_names_turkish, {"kar", "kuş", "kâr"});
  expect_order(compare_names_turkish, {"zzz", "Âb"});
  expect_order(compare_names_turkish, {"zzz", "Éa"});
  expect_order(compare_names_turkish, {"²", "0"});
  expect_order(compare_names_turkish, {"zzz", "ß", "â"});

  // The Kelvin sign is an upper-case k: equal to K, so a stable sort keeps the input order.
  EXPECT_TRUE(compare_names_turkish("\u212A", "K") == 0);
  // Both input orders are tried, because a comparison that broke the tie would reorder one of
  // them.
  for (const auto& input : {std::vector<std::string>{"\u212A", "K"}, std::vector<std::string>{"K", "\u212A"}}) {
    auto sorted = input;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return compare_names_turkish(a, b) < 0; });
    EXPECT_EQ(sorted, input);
  }
}

TEST(Collation, FoldedOrder) {
  // Base letters decide first, then accents, then case. Kâr still precedes kara, since its base
  // letters k, a, r are a prefix of the longer name.
  expect_order(compare_names_folded, {"kar", "Kar", "kâr", "Kâr", "kara", "kuş"});
  // The accent anywhere outranks case anywhere.
  expect_order(compare_names_folded, {"Kar", "kâr"});
  expect_order(compare_names_folded, {"Kara", "karâ"});
  expect_order(compare_names_folded, {"zzz", "²", "ß"});
  // Folded to its base, â is the single letter a and so a prefix of the second name; the accent is
  // not reached.
  expect_order(compare_names_folded, {"â", "a b"});
  expect_order(compare_names_folded, {"ılk", "ilk", "İlk", "îlk"});
  // Both characters have the same rank, so the bytes break the tie: 0x4B is less than 0xE2.
  expect_order(compare_names_folded, {"K", "\u212A"});
  // Equal only when the bytes are equal.
  EXPECT_TRUE(compare_names_folded("Kâr", "Kâr") == 0);
  // The two spellings of the letter are not joined: a letter with a combining mark is two
  // characters and sorts after the single one.
  EXPECT_TRUE(compare_names_folded("a\u0302", "â") > 0);
}

}  // namespace
}  // namespace kovra
