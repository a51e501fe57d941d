// Input rules of account forms and the Unicode text operations they rest on.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace kovra {

namespace json = platform::json;

// Unicode full case mappings, independent of any locale (ß becomes SS, İ becomes i̇). Input that
// is not UTF-8 is returned unchanged.
std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);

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

}  // namespace kovra
