// Turkish alphabetical order of names: per-character ranks, sort keys and two comparisons.
#include "core/collation.h"

#include "core/utf8.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

namespace kovra {

namespace {

// Position in TURKISH_ALPHABET, or -1.
int alphabet_position(char32_t c) {
  // Expects a letter that is already lower case; 'A' gives -1. The table leaves out 3, 8, 10, 18,
  // 23 and 26, which the switch below gives to the Turkish letters, so together they fill 0 to 31
  // without a repeat. For example 'h' is 9, 'ı' is 10 and 'i' is 11.
  if (c >= 'a' && c <= 'z') {
    // a b c | ç | d e f g | ğ | h | ı | i j k l m n o | ö | p q r s | ş | t u | ü | v w x y z
    static constexpr std::array<int, 26> kLatin = {0,  1,  2,  4,  5,  6,  7,  9,  11, 12, 13, 14, 15,
                                                   16, 17, 19, 20, 21, 22, 24, 25, 27, 28, 29, 30, 31};
    return kLatin[c - 'a'];
  }
  switch (c) {
    case 0x00E7: return 3;   // ç
    case 0x011F: return 8;   // ğ
    case 0x0131: return 10;  // ı
    case 0x00F6: return 18;  // ö
    case 0x015F: return 23;  // ş
    case 0x00FC: return 26;  // ü
    default: return -1;
  }
}

// `base_position` uses the numbering of alphabet_position, so a change to that order must be
// carried over to the table below. Variant 0 is left for the plain letter, which is why variants
// are numbered from 1.
struct AccentFold {
  std::uint32_t base_position;
  std::array<char32_t, 7> variants;  // zero-padded
};

// Accented lower-case letters filed under a base letter; a variant's number is its 1-based place.
constexpr std::array<AccentFold, 14> kAccentFolds = {{
    {0, {0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x0101}},  // a
    {5, {0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0113, 0x0117}},          // e
    {11, {0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x012B}},                 // i (dotted)
    {17, {0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F8, 0x014D}},         // o
    {25, {0x00F9, 0x00FA, 0x00FB, 0x016B, 0x016F}},                 // u
    {16, {0x00F1, 0x0144}},                                         // n
    {30, {0x00FD, 0x00FF}},                                         // y
    {2, {0x0107, 0x010D}},                                          // c
    {22, {0x015B, 0x0161}},                                         // s
    {31, {0x017A, 0x017C, 0x017E}},                                 // z
    {14, {0x0142}},                                                 // l
    {4, {0x010F}},                                                  // d
    {21, {0x0159}},                                                 // r
    {24, {0x0165}},                                                 // t
}};

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_other_number(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

template <typename Key, typename Rank>
std::vector<Key> sort_key(std::string_view text, Rank rank) {
  std::vector<Key> key;
  // The byte length is an upper bound on the number of code points, so the key does not grow while
  // it is filled.
  key.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) key.push_back(rank(next_code_point(text, pos)));
  return key;
}

// Lexicographic comparison of one projection of two equally long key sequences.
template <typename Proj>
std::strong_ordering compare_level(const std::vector<FoldedCharKey>& a, const std::vector<FoldedCharKey>& b,
                                   Proj proj) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                [&](const FoldedCharKey& x, const FoldedCharKey& y) {
                                                  return proj(x) <=> proj(y);
                                                });
}

}  // namespace

char32_t turkish_lower(char32_t c) {
  if (c == 0x0049) return 0x0131;
  if (c == 0x0130) return 0x0069;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Orders other characters first, then ASCII digits, the alphabet, and last all other letters by
// code point. Accents are not folded here, so é has class 3 and sorts after z; folded_char_rank
// files it under e.
TurkishCharKey turkish_char_rank(char32_t c) {
  char32_t l = turkish_lower(c);
  if (int p = alphabet_position(l); p >= 0) return {2, static_cast<std::uint32_t>(p)};
  if (l >= '0' && l <= '9') return {1, l};
  if (is_alphabetic(l)) return {3, l};
  return {0, l};
}

// É becomes é, so `changed` is 1; é is the second variant in the row of e, which gives class 3,
// rank 5, variant 2, changed 1. A plain e gives the same class and rank with variant 0 and changed
// 0.
FoldedCharKey folded_char_rank(char32_t c) {
  char32_t l = turkish_lower(c);
  std::uint32_t changed = l != c ? 1 : 0;
  if (int p = alphabet_position(l); p >= 0) return {3, static_cast<std::uint32_t>(p), 0, changed};
  for (const auto& row : kAccentFolds) {
    // Stopping at the zero padding also keeps U+0000 from matching an unused slot and being ranked
    // as a letter.
    for (std::size_t k = 0; k < row.variants.size() && row.variants[k] != 0; ++k) {
      if (row.variants[k] == l) return {3, row.base_position, static_cast<std::uint32_t>(k + 1), changed};
    }
  }
  if (l >= '0' && l <= '9') return {2, l - '0', 0, changed};
  // Letters of other scripts and numbers such as ² follow the alphabet; what remains, such as
  // punctuation and spaces, gets class 1 and comes before the digits.
  if (is_alphabetic(l) || is_other_number(l)) return {4, l, 0, changed};
  return {1, l, 0, changed};
}

std::vector<TurkishCharKey> turkish_sort_key(std::string_view text) {
  return sort_key<TurkishCharKey>(text, turkish_char_rank);
}

std::vector<FoldedCharKey> folded_sort_key(std::string_view text) {
  return sort_key<FoldedCharKey>(text, folded_char_rank);
}

std::vector<bool> uppercase_flags(std::string_view text) {
  std::vector<bool> flags;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    flags.push_back(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0);
  }
  return flags;
}

// Case matters only when the whole keys are equal: "ali" and "Ali" share a key, then the flags
// 0,0,0 and 1,0,0 put "ali" first. A name that is a prefix of another sorts before it.
std::strong_ordering compare_names_turkish(std::string_view a, std::string_view b) {
  if (auto c = turkish_sort_key(a) <=> turkish_sort_key(b); c != 0) return c;
  return uppercase_flags(a) <=> uppercase_flags(b);
}

// Each level is compared over the whole name before the next one counts. "Cafe" comes before
// "café" because the accents differ (0 against 2) before case is looked at, and both come before
// "cafz", which the first level already decides.
std::strong_ordering compare_names_folded(std::string_view a, std::string_view b) {
  auto ka = folded_sort_key(a);
  auto kb = folded_sort_key(b);
  auto primary = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end(),
                                                        [](const FoldedCharKey& x, const FoldedCharKey& y) {
                                                          if (auto c = x.char_class <=> y.char_class; c != 0) return c;
                                                          return x.rank <=> y.rank;
                                                        });
  if (primary != 0) return primary;
  // Reached only when class and rank agree at every place, so both sequences have the same length,
  // as compare_level expects.
  if (auto c = compare_level(ka, kb, [](const FoldedCharKey& k) { return k.variant; }); c != 0) return c;
  if (auto c = compare_level(ka, kb, [](const FoldedCharKey& k) { return k.changed; }); c != 0) return c;
  // The bytes decide last, so two names compare equal only when they are identical, and a sort
  // gives the same order whatever order the names arrived in.
  return a <=> b;
}

}  // namespace kovra
