// The input rules of the registration and first-run forms.
#include "accounts/account_form.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/pattern.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "core/utf8.h"

#include <limits>
#include <optional>
#include <string>

#include <unicode/uchar.h>

namespace kovra {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The source of the address pattern (132 characters).
constexpr const char* EMAIL_PATTERN =
    R"re(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)re";

// False for a missing member as well as for one of another type; a true result lets
// validate_registration dereference find_member for the same key.
bool is_string_member(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  return v && v->is_string();
}

}  // namespace

bool matches_email_pattern(std::string_view text) {
  static const CompiledPattern pattern(EMAIL_PATTERN, PatternOptions{.utf = false});
  return pattern.matches(text);
}

bool email_last_label_ok(std::string_view address) {
  std::string_view domain = address;
  if (auto at = domain.rfind('@'); at != std::string_view::npos) domain = domain.substr(at + 1);
  std::string_view label = domain;
  if (auto dot = label.rfind('.'); dot != std::string_view::npos) label = label.substr(dot + 1);

  // Letters are counted as code points, not bytes, so one two-byte letter does not reach the
  // minimum of two. An empty label leaves `all_letters` true and is refused by its count of 0.
  std::size_t count = 0;
  bool all_letters = true;
  for (std::size_t pos = 0; pos < label.size();) {
    char32_t c = next_code_point(label, pos);
    ++count;
    if (!u_isUAlphabetic(static_cast<UChar32>(c))) all_letters = false;
  }
  if (count >= 2 && all_letters) return true;
  // Labels such as "xn--p1ai" hold hyphens and digits and so fail the letter rule above. The size
  // test must stay first, as it guards the four index reads.
  if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
      label[2] == '-' && label[3] == '-') {
    return true;
  }
  return false;
}

// One pass over the code points sets the three flags, in any order of appearance: "Parola1" sets
// upper at P, lower at a and digit at 1. Digits outside ASCII do not count.
bool password_has_required_classes(std::string_view password) {
  bool lower = false, upper = false, digit = false;
  for (std::size_t pos = 0; pos < password.size();) {
    char32_t c = next_code_point(password, pos);
    if (c >= '0' && c <= '9') digit = true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE)) lower = true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) upper = true;
  }
  return lower && upper && digit;
}

// Each field adds its outcomes to `errors`, and nothing is thrown until the end, so one answer can
// cover several fields.
void validate_registration(const json::Value& body) {
  FieldErrors errors;

  {
    const json::Value* v = find_member(body, "email");
    // The order matters: the null and type tests guard get_ref, and the last label is looked at
    // only once the pattern has matched. All four failures end in the same single outcome.
    const bool ok = v && v->is_string() && matches_email_pattern(v->get_ref<const std::string&>()) &&
                    email_last_label_ok(v->get_ref<const std::string&>());
    push_field_error(errors, "email", {RuleOutcome{ok, std::nullopt}});
  }
  {
    const bool is_string = is_string_member(body, "username");
    bool charset = false;
    if (is_string) {
      const std::string& name = find_member(body, "username")->get_ref<const std::string&>();
      // An empty name would pass the loop untouched, so it is refused here. The text is tested as
      // sent: " ali" fails on its space and is not trimmed first.
      charset = !name.empty();
      for (char c : name) {
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_')) charset = false;
      }
    }
    const bool length = is_string && body_text_length_ok(body, "username", 3, 24);
    // A missing or non-text username fails all three rules, an empty one the first two.
    push_field_error(errors, "username",
                     {RuleOutcome{charset, std::string("Kullanıcı adı boşluk içeremez; yalnızca harf, rakam, nokta ve "
                                                       "alt çizgi kullanılabilir.")},
                      RuleOutcome{length, std::string("Kullanıcı adı 3-24 karakter olmalı.")},
                      RuleOutcome{is_string, std::nullopt}});
  }
  {
    const bool is_string = is_string_member(body, "displayName");
    const bool length = is_string && body_text_length_ok(body, "displayName", 2, 40);
    push_field_error(errors, "displayName", {RuleOutcome{length, std::nullopt}, RuleOutcome{is_string, std::nullopt}});
  }
  {
    const bool is_string = is_string_member(body, "password");
    const bool classes =
        is_string && password_has_required_classes(find_member(body, "password")->get_ref<const std::string&>());
    // The maximum of size_t stands for no upper limit.
    const bool length = is_string && body_text_length_ok(body, "password", 8, std::numeric_limits<std::size_t>::max());
    push_field_error(errors, "password",
                     {RuleOutcome{classes, std::string("Parola en az bir büyük harf, bir küçük harf ve bir rakam "
                                                       "içermeli.")},
                      RuleOutcome{length, std::string("Parola en az 8 karakter olmalı.")},
                      RuleOutcome{is_string, std::nullopt}});
  }
  // This rule looks at the type alone; both password texts are handed on in RegistrationForm.
  push_field_error(errors, "passwordConfirm", {RuleOutcome{is_string_member(body, "passwordConfirm"), std::nullopt}});

  check_fields(std::move(errors));
}

RegistrationForm RegistrationForm::read(const json::Value& body) {
  // Must run first: it throws for a bad form, so the reads below see only checked fields. The two
  // codes are not among those fields and may be absent, which leaves them empty.
  validate_registration(body);
  RegistrationForm in;
  in.email = unicode_lower(trim_unicode_ws(body_str(body, "email")));
  // Unlike the address, the user name keeps its letter case.
  in.username = std::string(trim_unicode_ws(body_str(body, "username")));
  in.display_name = std::string(trim_unicode_ws(body_str(body, "displayName")));
  // Passwords are copied untrimmed, since white space in them is significant.
  in.password = std::string(body_str(body, "password"));
  in.password_confirm = std::string(body_str(body, "passwordConfirm"));
  in.invite_code = std::string(trim_unicode_ws(body_str(body, "inviteCode")));
  in.access_code = std::string(body_str(body, "accessCode"));
  return in;
}

}  // namespace kovra
