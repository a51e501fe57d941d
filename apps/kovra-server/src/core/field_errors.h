// The validation list of a request body: failed fields collected in order, answered as the 400
// VALIDATION_ERROR.
#pragma once

#include "core/error.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct FieldError {
  std::string field;
  std::optional<std::string> message;
};
struct RuleOutcome {
  bool passed = true;
  std::optional<std::string> message;
};
using FieldErrors = std::vector<FieldError>;

// Appends at most one entry: the member fails when any outcome failed; its message is the first
// failed outcome's message that has one.
void push_field_error(FieldErrors& list, std::string_view field, std::initializer_list<RuleOutcome> outcomes);
// None for an empty list, else the 400 VALIDATION_ERROR of the first entry with a message (or
// the first entry with "Girdi alanlarını kontrol edin.").
std::optional<ApiError> validation_error(FieldErrors list);
// The 400 VALIDATION_ERROR "Girdi alanlarını kontrol edin." naming `field`.
ApiError invalid_field(std::string_view field);
// Throws the validation error when the list is not empty.
void check_fields(FieldErrors list);

}  // namespace kovra
