// The input rules of account forms: addresses, user names, display names and passwords.
#pragma once

#include "json/json.h"

#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// The address pattern of the registration form, anchored at the very start and end.
bool matches_email_pattern(std::string_view text);
// The rule on the last label of the domain: two or more letters, or "xn--" in any letter case
// followed by anything.
bool email_last_label_ok(std::string_view address);

// Password composition: a lower-case and an upper-case letter (Unicode properties) and an ASCII
// digit.
bool password_has_required_classes(std::string_view password);

// The field checks of the registration and first-run forms, in the order email, username,
// displayName, password, passwordConfirm. Throws the 400 VALIDATION_ERROR ApiError.
void validate_registration(const json::Value& body);

// A registration or first-run form that validate_registration passed, and the codes it may
// carry. The texts are empty where the body has no text.
struct RegistrationForm {
  std::string email;         // trimmed of Unicode white space, in lower case
  std::string username;      // trimmed
  std::string display_name;  // trimmed
  std::string password;
  std::string password_confirm;
  std::string invite_code;  // trimmed
  std::string access_code;  // as sent
  static RegistrationForm read(const json::Value& body);
};

}  // namespace kovra
