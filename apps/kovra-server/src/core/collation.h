// Turkish alphabetical order of names: per-character ranks, sort keys and two comparisons.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kovra {

// The 29 Turkish letters with q, w and x in their Latin places; a letter's index is its rank.
inline constexpr std::string_view TURKISH_ALPHABET = "abcçdefgğhıijklmnoöpqrsştuüvwxyz";

// Rank in the Turkish order. Classes: 0 other character, 1 ASCII digit, 2 alphabet letter,
// 3 other letter. Value: the alphabet position for class 2, else the lower-cased code point.
struct TurkishCharKey {
  std::uint8_t char_class = 0;
  std::uint32_t value = 0;
  friend auto operator<=>(const TurkishCharKey&, const TurkishCharKey&) = default;
};

// Rank in the folded order. Classes: 1 other character, 2 ASCII digit, 3 alphabet letter or an
// accented letter filed under one, 4 other letter or number. Rank: the (base) letter's position,
// the digit's value, or the lower-cased code point. Variant: the accent's number in its fold row
// (0 for none). Changed: 1 when lower-casing changed the character.
struct FoldedCharKey {
  std::uint32_t char_class = 0;
  std::uint32_t rank = 0;
  std::uint32_t variant = 0;
  std::uint32_t changed = 0;
  friend auto operator<=>(const FoldedCharKey&, const FoldedCharKey&) = default;
};

// I -> ı, İ -> i, everything else by its simple lower-case mapping.
char32_t turkish_lower(char32_t c);

TurkishCharKey turkish_char_rank(char32_t c);
FoldedCharKey folded_char_rank(char32_t c);

// One element per character of the UTF-8 text (a malformed byte counts as U+FFFD).
std::vector<TurkishCharKey> turkish_sort_key(std::string_view text);
std::vector<FoldedCharKey> folded_sort_key(std::string_view text);
// One flag per character: the character has the Unicode Uppercase property.
std::vector<bool> uppercase_flags(std::string_view text);

// By the Turkish keys, then lower case before upper case at the first differing flag.
std::strong_ordering compare_names_turkish(std::string_view a, std::string_view b);
// By class and rank, then accents, then case, then the UTF-8 bytes.
std::strong_ordering compare_names_folded(std::string_view a, std::string_view b);

}  // namespace kovra
