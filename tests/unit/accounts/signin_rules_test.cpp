// The readers of the sign-in bodies: what each reads, and which member the validation error
// names when several fail.
#include "signin/signin_rules.h"

#include "accounts/account_form.h"
#include "support/api_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Quotes a present value and shows an absent one as a bare dash, so an empty text ('') and a
// missing value (-) stay apart in the expected strings.
std::string shown(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }

// One row of the table-driven tests below. The outcome holds either the joined values of a
// successful read or the full error text, so one comparison covers both kinds of row.
struct SigninCase {
  std::string body;
  std::string outcome;  // what was read, or the error
};

// The failing rows mend one member at a time: with four bad members the error names identifier,
// then password, then rememberMe, then code. A member that is absent and one that is null read
// alike for rememberMe (true) and code (no value). The password keeps its spaces, and an empty
// identifier or password is read without an error.
TEST(LoginFormRead, ChecksTheMembersInOrderAndTrimsTheIdentifier) {
  const std::vector<SigninCase> cases = {
      {R"({"identifier":"  ada@x.io \u3000","password":" p "})", "'ada@x.io' ' p ' true -"},
      {R"({"identifier":"ada","password":"","rememberMe":false,"code":"123456"})", "'ada' '' false '123456'"},
      {R"({"identifier":"","password":"p","rememberMe":null,"code":null})", "'' 'p' true -"},
      {R"({"identifier":"a","password":"p","rememberMe":true})", "'a' 'p' true -"},
      {"{}", test_support::field_error_text("identifier")},
      {R"({"identifier":null,"password":1,"rememberMe":1,"code":1})", test_support::field_error_text("identifier")},
      {R"({"identifier":"a","password":null,"rememberMe":1,"code":1})", test_support::field_error_text("password")},
      {R"({"identifier":"a","password":"p","rememberMe":"no","code":1})", test_support::field_error_text("rememberMe")},
      {R"({"identifier":"a","password":"p","code":123456})", test_support::field_error_text("code")},
  };
  for (const auto& c : cases) {
    std::string got;
    // The text is "ok" when the callable returns without throwing. Only then has got been filled,
    // which is why the comparison below picks between the two.
    const std::string error = test_support::error_text([&] {
      // The parse result is dereferenced directly, so the bodies in the table must be well-formed
      // JSON; wrong types and missing members are what is tested here.
      const LoginForm in = LoginForm::read(*json::parse(c.body));
      got = shown(in.identifier) + " " + shown(in.password) + " " + (in.remember_me ? "true " : "false ") +
            shown(in.code);
    });
    EXPECT_EQ(error == "ok" ? got : error, c.outcome) << c.body;
  }
}

// A title that is absent or null reads as "keep", while a blank one reads as "set" with no value,
// which lets a caller tell leaving the title alone from clearing it. The avatar address has no
// such flag: an empty text comes through as '' and an absent one as a dash.
TEST(ProfileFormRead, ChecksTheMembersInOrderAndReadsWhatIsGiven) {
  // The raw literal stops after the opening quote of the JSON value, so the last piece has to add
  // the closing quote and brace.
  const std::string name41 = R"({"displayName":")" + std::string(41, 'n') + "\"}";
  const std::string title61 = R"({"title":")" + std::string(61, 't') + "\"}";
  const std::vector<SigninCase> cases = {
      {"{}", "- keep - -"},
      {R"({"displayName":null,"title":null,"avatarUrl":null})", "- keep - -"},
      {R"({"displayName":" Ada L ","title":"  ","avatarUrl":""})", "'Ada L' set - ''"},
      {R"({"title":" Lead ","avatarUrl":"/uploads/a.png"})", "- set 'Lead' '/uploads/a.png'"},
      {R"({"displayName":"A","title":5,"avatarUrl":5})", test_support::field_error_text("displayName")},
      {name41, test_support::field_error_text("displayName")},
      {R"({"displayName":7})", test_support::field_error_text("displayName")},
      {title61, test_support::field_error_text("title")},
      {R"({"displayName":"Ada","title":[],"avatarUrl":5})", test_support::field_error_text("title")},
      {R"({"avatarUrl":{}})", test_support::field_error_text("avatarUrl")},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string error = test_support::error_text([&] {
      const ProfileForm in = ProfileForm::read(*json::parse(c.body));
      got =
          shown(in.display_name) + (in.title_given ? " set " : " keep ") + shown(in.title) + " " + shown(in.avatar_url);
    });
    EXPECT_EQ(error == "ok" ? got : error, c.outcome) << c.body;
  }
}

// The registration form's order of checks is validate_registration's (validate_test.cpp); the
// reader's values are taken from a form that passed.
TEST(RegistrationFormRead, LowersTheAddressAndTrimsTheNameAndTheInvite) {
  // Inner spaces survive: " Ali  K " becomes "Ali  K" with both middle spaces. The password and
  // the access code keep their outer spaces as well, unlike the name and the invite code.
  const RegistrationForm in = RegistrationForm::read(
      *json::parse(R"({"email":"Ali@Example.COM","username":"ali_1","displayName":" Ali  K ","password":" Passw0rd ",)"
                   R"("passwordConfirm":"x","inviteCode":" AB12 ","accessCode":" c "})"));
  EXPECT_EQ(in.email, "ali@example.com");
  EXPECT_EQ(in.username, "ali_1");
  EXPECT_EQ(in.display_name, "Ali  K");
  EXPECT_EQ(in.password, " Passw0rd ");
  EXPECT_EQ(in.password_confirm, "x");
  EXPECT_EQ(in.invite_code, "AB12");
  EXPECT_EQ(in.access_code, " c ");
  // An inviteCode of the wrong type and a null accessCode read as empty texts instead of raising
  // an error. The same leniency does not hold for passwordConfirm, as the number 5 further down
  // shows.
  const RegistrationForm bare = RegistrationForm::read(*json::parse(
      R"({"email":"a@b.io","username":"ali","displayName":"Al","password":"Passw0rd","passwordConfirm":"",)"
      R"("inviteCode":5,"accessCode":null})"));
  // The joined text is empty only if each of the three parts is empty, so one check covers them
  // all.
  EXPECT_EQ(bare.invite_code + bare.access_code + bare.password_confirm, "");
  EXPECT_EQ(
      test_support::error_text([] {
        RegistrationForm::read(*json::parse(
            R"({"email":"a@b.io","username":"ali","displayName":"Al","password":"Passw0rd","passwordConfirm":5})"));
      }),
      test_support::field_error_text("passwordConfirm"));
}

// An absent token and a null one both read as the empty text, so the caller sees no difference
// between them. A number, an array holding a text and a boolean are refused and never converted.
TEST(LogoutFormRead, TakesTheTokenAsATextAndRefusesAnyOtherType) {
  EXPECT_EQ(LogoutForm::read(*json::parse(R"({"refreshToken":"abc"})")).refresh_token, "abc");
  EXPECT_EQ(LogoutForm::read(*json::parse("{}")).refresh_token, "");
  EXPECT_EQ(LogoutForm::read(*json::parse(R"({"refreshToken":null})")).refresh_token, "");
  for (const char* wrong : {R"({"refreshToken":5})", R"({"refreshToken":["abc"]})", R"({"refreshToken":true})"}) {
    EXPECT_EQ(test_support::error_text([&] { LogoutForm::read(*json::parse(wrong)); }),
              test_support::field_error_text("refreshToken"))
        << wrong;
  }
}

}  // namespace
}  // namespace kovra
