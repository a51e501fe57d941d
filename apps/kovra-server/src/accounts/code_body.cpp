// The body of the two-factor routes: the six-character code.
#include "accounts/code_body.h"

#include "core/body.h"
#include "core/field_errors.h"

namespace kovra {

// Gathers both rules for "code" before check_fields judges them, and measures the length only of a
// string.
std::string read_code_body(std::string_view body) {
  const json::Value object = parse_json_body(body);
  const json::Value* code = find_member(object, "code");
  const bool is_string = code && code->is_string();
  FieldErrors errors;
  push_field_error(errors, "code",
                   {RuleOutcome{is_string && body_text_length_ok(object, "code", 6, 6), std::nullopt},
                    RuleOutcome{is_string, std::nullopt}});
  check_fields(std::move(errors));
  // Relies on check_fields throwing for a failed rule, since a missing member leaves this pointer
  // null.
  return code->get<std::string>();
}

}  // namespace kovra
