/*
 * Checks the rules for typed account data: address pattern, registration fields, case mapping and
 * invite codes, mostly through tables of input and expected result. Registration cases run the
 * whole way from body text to answer: outcome parses the body, calls validate_registration and
 * returns "ok" or the JSON of the thrown error, and error builds the JSON to compare it with. The
 * tests share no changing state, so their order does not matter.
 */
#include "accounts/account_form.h"
#include "community/community_rules.h"
#include "core/body.h"
#include "core/unicode_case.h"

#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// An address must pass both the pattern and the check of its last label. A label may have 63
// characters but not 64, and the last one needs at least two letters or an xn-- form, so "c" and
// "c0m" fail.
TEST(Email, PatternAndLastLabel) {
  struct Case {
    std::string address;
    bool ok;
  };
  const Case cases[] = {
      {"ali@example.com", true},
      {"a.b+c!#$%&'*/=?^_`{|}~-@mail.example.tr", true},
      {"ali@example.co", true},
      {"ali@xn--bcher-kva.xn--p1ai", true},
      {"ali@example.XN--P1AI", true},
      {"ali@example.c", false},
      {"ali@example.c0m", false},
      {"ali@localhost", false},
      {"ali@-example.com", false},
      {"ali@example-.com", false},
      {"ali@exa_mple.com", false},
      {"ali@@example.com", false},
      {"@example.com", false},
      {"ali example@example.com", false},
      {"ali@example.com\n", false},
      {"ali@example..com", false},
      {"ali@" + std::string(63, 'a') + ".com", true},
      {"ali@" + std::string(64, 'a') + ".com", false},
      {"çiçek@example.com", false},
      {std::string("ali@example.com\0x", 17), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_email_pattern(c.address) && email_last_label_ok(c.address), c.ok) << c.address;
  }
}

// Parsing stands outside the try, so only errors from the validation itself are turned into text.
std::string outcome(const std::string& body_text) {
  auto body = parse_json_body(body_text);
  try {
    validate_registration(body);
    return "ok";
  } catch (const ApiError& e) {
    return json::write(e.body);
  }
}

// The result is compared as whole text, so the order of members matters. The message goes in
// unescaped and must not contain quotes or backslashes.
std::string error(const char* message, const char* field) {
  return std::string(R"({"code":"VALIDATION_ERROR","message":")") + message + R"(","field":")" + field + R"("})";
}

// Username and password failures have messages of their own and win over fields that give only the
// default one, even when those come first. With a bad address, the name "A" and the password
// "Parol12", the error is the short password; a bad address alone is reported under email.
TEST(Registration, FirstMessageWinsOverEarlierSilentFields) {
  constexpr const char* DEFAULT = "Girdi alanlarını kontrol edin.";
  constexpr const char* CHARSET =
      "Kullanıcı adı boşluk içeremez; yalnızca harf, rakam, nokta ve alt çizgi kullanılabilir.";
  constexpr const char* LENGTH = "Kullanıcı adı 3-24 karakter olmalı.";
  constexpr const char* CLASSES = "Parola en az bir büyük harf, bir küçük harf ve bir rakam içermeli.";
  constexpr const char* SHORT = "Parola en az 8 karakter olmalı.";
  // The arguments are pieces of JSON with their quotes included, so a case can put 42 or null in
  // place of a text. The default confirmation "x" differs from the password and still passes,
  // since matching is not checked here.
  const auto body = [](const std::string& email, const std::string& username, const std::string& display,
                       const std::string& password, const std::string& confirm = R"("x")") {
    return "{\"email\":" + email + ",\"username\":" + username + ",\"displayName\":" + display +
           ",\"password\":" + password + ",\"passwordConfirm\":" + confirm + "}";
  };
  const std::string E = R"("ali@example.com")", U = R"("ali_veli.1")", D = R"("Ali Veli")", P = R"("Parola123")";
  struct Case {
    std::string body;
    std::string expected;
  };
  // U+FE0F does not count towards the length of a display name: "A" with it is still too short,
  // and "Ab" with it passes. An empty username gets the character message, not the length one. In
  // "şifreŞ12" the only capital is Ş, so letters outside ASCII count for the password classes.
  const Case cases[] = {
      {body(E, U, D, P), "ok"},
      {body(E, U, D, P, R"("")"), "ok"},
      {body(R"("bad")", U, D, P), error(DEFAULT, "email")},
      {body(R"("bad")", R"("ali veli")", D, P), error(CHARSET, "username")},
      {body(E, R"("al")", D, P), error(LENGTH, "username")},
      {body(E, "\"" + std::string(25, 'a') + "\"", D, P), error(LENGTH, "username")},
      {body(E, R"("")", D, P), error(CHARSET, "username")},
      {body(E, "42", D, P), error(CHARSET, "username")},
      {"{}", error(CHARSET, "username")},
      {body(E, U, R"("A")", P), error(DEFAULT, "displayName")},
      {body(E, U, R"("Ab")", P), "ok"},
      {body(E, U, "\"A\xEF\xB8\x8F\"", P), error(DEFAULT, "displayName")},
      {body(E, U, "\"Ab\xEF\xB8\x8F\"", P), "ok"},
      {body(E, U, "\"" + std::string(41, 'a') + "\"", P), error(DEFAULT, "displayName")},
      {body(E, U, D, R"("parolaparola")"), error(CLASSES, "password")},
      {body(E, U, D, R"("Parol12")"), error(SHORT, "password")},
      {body(E, U, D, R"("şifreŞ12")"), "ok"},
      {body(R"("bad")", U, R"("A")", R"("Parol12")"), error(SHORT, "password")},
      {body(E, U, D, P, "null"), error(DEFAULT, "passwordConfirm")},
      {R"({"email":"ali@example.com","username":"ali_veli","displayName":"Ali","password":"Parola123"})",
       error(DEFAULT, "passwordConfirm")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

// A mapping can lengthen the text: İ becomes i plus a combining dot, and ß becomes SS. Both ı and
// i give a plain I, with no Turkish rule applied.
TEST(CaseMapping, FullMappingsWithoutLocale) {
  EXPECT_EQ(unicode_lower("AYŞE@Example.COM"), "ayşe@example.com");
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(unicode_upper("straße ı i"), "STRASSE I I");
}

// White space is removed inside the code as well as around it, including the no-break space,
// U+3000 and U+2028, and the rest is upper-cased. Hyphens stay, so the code must be typed with
// them in place.
TEST(InviteCode, NormalisedBeforeLookup) {
  struct Case {
    const char* typed;
    const char* normalized;
  };
  // Literals are split after a hex escape when a hex digit follows, because the escape would
  // otherwise take in that digit too.
  const Case cases[] = {
      {" kovra-1a2b 3c4d\t", "KOVRA-1A2B3C4D"},
      {"\xC2\xA0kovra-1a2b\xE3\x80\x80"
       "3c4d\xE2\x80\xA8",
       "KOVRA-1A2B3C4D"},
      {"ııii", "IIII"},
      {"straße", "STRASSE"},
      {"kovra\xE2\x80\x93"
       "1a2b",
       "KOVRA\xE2\x80\x93"
       "1A2B"},                                    // another dash stays
      {"\xEF\xBB\xBFkovra", "\xEF\xBB\xBFKOVRA"},  // U+FEFF is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_invite_code(c.typed), c.normalized) << c.typed;
}

}  // namespace
}  // namespace kovra
