// The pure rules of the community module: invite codes as typed and as stored, whether an invite
// can still be used, and the fields of a join or of a new organization.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// Trims Unicode white space, upper-cases (full mapping, no locale) and drops every white-space
// character that is left.
std::string normalize_invite_code(std::string_view code);

// The usability checks of an invite, the first failure winning: 400 INVITE_REVOKED, 400
// INVITE_EXPIRED (expiry strictly before the present millisecond), 400 INVITE_FULL.
void check_invite_usable(bool revoked, std::optional<std::int64_t> expires_at_millis,
                         std::optional<std::int32_t> max_uses, std::int32_t use_count);

// The body's "code" of the join routes: a text of 6 to 20 characters, else 400 VALIDATION_ERROR
// with the field "code".
std::string invite_code_field(const json::Value& body);

// An organization's address: 2 to 40 characters of a-z, 0-9 and "-".
bool is_slug(const json::Value* value);
// A text of `minimum` to `maximum` counted characters.
bool is_text_of_count(const json::Value* value, std::size_t minimum, std::size_t maximum);

}  // namespace kovra
