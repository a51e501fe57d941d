// The validation list of a request body and its 400 VALIDATION_ERROR.
#include "core/field_errors.h"

namespace kovra {

// Turns rule outcomes into at most one error for the whole body: push_field_error adds the failed
// fields, and check_fields throws what validation_error picks. An entry with a message wins over
// earlier ones without, so a failed "a" with no text and a failed "b" with text answer for "b".
void push_field_error(FieldErrors& list, std::string_view field, std::initializer_list<RuleOutcome> outcomes) {
  bool failed = false;
  std::optional<std::string> message;
  for (const auto& o : outcomes) {
    if (o.passed) continue;
    if (!failed) failed = true;
    // A failed outcome without text does not end the search; a later failed one may still supply
    // it.
    if (!message && o.message) message = o.message;
  }
  if (!failed) return;
  list.push_back(FieldError{std::string(field), std::move(message)});
}

std::optional<ApiError> validation_error(FieldErrors list) {
  if (list.empty()) return std::nullopt;
  const FieldError* chosen = nullptr;
  for (const auto& e : list) {
    if (e.message) {
      chosen = &e;
      break;
    }
  }
  if (chosen) return with_field(api_error(400, "VALIDATION_ERROR", *chosen->message), chosen->field);
  return invalid_field(list.front().field);
}

ApiError invalid_field(std::string_view field) {
  return with_field(api_error(400, "VALIDATION_ERROR", "Girdi alanlarını kontrol edin."), field);
}

void check_fields(FieldErrors list) {
  if (auto e = validation_error(std::move(list))) throw *e;
}

}  // namespace kovra
