// The names a chat group takes from its members: the generated name and the test that tells a
// generated name from a typed one.
#include "groups/group_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Names = std::vector<std::string>;

TEST(DefaultGroupName, OrderDuplicatesAndCount) {
  struct Case {
    Names names;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "Yeni grup"},
      {{"", ""}, "Yeni grup"},
      // A name of blanks only is one empty entry, not "Yeni grup".
      {{" \t"}, ""},
      // Turkish letters in their places, lower case before upper case.
      {{" Zeynep", "ali", "Ali", "Çağrı"}, "ali, Ali, Çağrı, Zeynep"},
      {{"Pelin", "Ömer", "Oya"}, "Oya, Ömer, Pelin"},
      // Names on ı and I before names on i and İ; the plain letter before the dotted capital.
      {{"İpek", "ipek", "Irmak"}, "Irmak, ipek, İpek"},
      // A foreign accent files under its base letter, after it.
      {{"Anb", "Ána", "Ana"}, "Ana, Ána, Anb"},
      // Equal once trimmed (U+FEFF and U+3000 are trimmed too).
      {{"Ali", "Ali ", "\ufeffAli\u3000", "Ayşe"}, "Ali, Ayşe"},
      {{"a", "b", "c", "d"}, "a, b, c, d"},
      {{"a", "b", "c", "d", "e"}, "a, b, c, d +1"},
      {{"f", "e", "d", "c", "b", "a"}, "a, b, c, d +2"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}, "a, b, c, d +9"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& n : c.names) shown += "[" + n + "]";
    EXPECT_EQ(default_group_name(c.names), c.expected) << shown;
  }
}

TEST(DefaultGroupName, CutsAtSixtyUtf16UnitsAsJavaScriptCountsThem) {
  // Lengths below are String.prototype.length: a character above U+FFFF counts 2.
  const std::string emoji = "\U0001F600";
  const std::string a59(59, 'a');
  struct Case {
    Names names;
    std::string expected;
  };
  const Case cases[] = {
      {{std::string(60, 'a')}, std::string(60, 'a')},
      {{std::string(61, 'a')}, std::string(60, 'a')},
      // 59 + 2: the emoji at the cut goes whole.
      {{a59 + emoji}, a59},
      // 31 emoji are 62 units: 30 stay.
      {{[&] {
         std::string s;
         for (int i = 0; i < 31; ++i) s += emoji;
         return s;
       }()},
       [&] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += emoji;
         return s;
       }()},
      // Four names of 14 letters joined are 62 units: the cut takes the count suffix and two letters.
      {{std::string(14, 'a'), std::string(14, 'b'), std::string(14, 'c'), std::string(14, 'd'), "e"},
       std::string(14, 'a') + ", " + std::string(14, 'b') + ", " + std::string(14, 'c') + ", " + std::string(12, 'd')},
      // Two-byte UTF-8 letters count one unit each.
      {{std::string("ş") + std::string(59, 'x') + "ğ"}, std::string("ş") + std::string(59, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(default_group_name(c.names), c.expected) << c.names.front();
}

TEST(IsAutoGroupName, SamplesAndSuffixes) {
  struct Case {
    const char* name;
    Names names;
    bool expected;
  };
  const Case cases[] = {
      {"Ali, Ayşe +3", {"Ali", "Ayşe", "Can"}, true},
      {"Ali, Ayşe", {"Ali", "Can"}, false},
      {"Ali", {}, false},
      {" , ", {"Ali"}, false},
      {"", {"Ali"}, false},
      {"Proje ekibi", {"Ali"}, false},
      {"Proje ekibi", {"Ali", "Proje ekibi"}, true},
      // No white space before the plus sign: "Ayşe+2" stays a piece.
      {"Ali,Ayşe+2", {"Ali", "Ayşe"}, false},
      // "$" is the very end: a trailing line feed keeps the suffix in the last piece.
      {"Ali, Ayşe +3\n", {"Ali", "Ayşe"}, false},
      // Unicode white space and Arabic-Indic digits form the suffix too.
      {"Ali, Ayşe\u00a0+\u0663", {"Ali", "Ayşe"}, true},
      {"Ali, Ayşe\u3000+12", {"Ali", "Ayşe"}, true},
      // Only the one suffix at the end goes.
      {"Ali +3 +2", {"Ali"}, false},
      // Empty pieces are dropped; pieces and names are compared trimmed, case-sensitively.
      {"Ali, , Ayşe,", {"Ali", "Ayşe"}, true},
      {" Ali ,Ayşe", {" Ali", "Ayşe\ufeff"}, true},
      {"ali, Ayşe", {"Ali", "Ayşe"}, false},
      // Repeats and order do not matter, nor the size of the count.
      {"Ayşe, Ali, Ali +40", {"Ali", "Ayşe"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auto_group_name(c.name, c.names), c.expected) << c.name;
}

TEST(IsAutoGroupName, RecognisesWhatDefaultGroupNameMakes) {
  const Names seven{"Zeynep", "Ali", "Çağrı", "Oya", "Ömer", "Ayşe", "Can"};
  EXPECT_EQ(default_group_name(seven), "Ali, Ayşe, Can, Çağrı +3");
  EXPECT_TRUE(is_auto_group_name(default_group_name(seven), seven));
  // A generated name cut inside a name no longer passes.
  const Names long_names{std::string(30, 'a'), std::string(30, 'b')};
  EXPECT_FALSE(is_auto_group_name(default_group_name(long_names), long_names));
}

}  // namespace
}  // namespace kovra
