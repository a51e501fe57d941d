// The reader of a preference change.
#include "projects/preference_rules.h"

#include "core/body.h"
#include "core/field_errors.h"

#include <initializer_list>
#include <string_view>

namespace kovra {

namespace {

// Takes the null pointer of an absent member and answers false for it, so a required member needs
// no separate test. The comparison is exact: "all" does not match "ALL".
bool is_text_of(const json::Value* value, std::initializer_list<std::string_view> options) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

}  // namespace

// Every member is looked up and tested first and read only afterwards. Nulls pass the tests of the
// optional members; they are noted in `cleared` and refused later by refuse_cleared.
PreferenceChange PreferenceChange::read(const json::Value& body) {
  const json::Value* kind = find_member(body, "kind");
  const json::Value* target = find_member(body, "targetId");
  const json::Value* scope = find_member(body, "scope");
  const json::Value* starred = find_member(body, "starred");
  const json::Value* notify = find_member(body, "notify");
  const json::Value* hidden = find_member(body, "hidden");
  FieldErrors errors;
  push_field_error(errors, "kind", {RuleOutcome{is_text_of(kind, {"PERSON", "CHANNEL"}), std::nullopt}});
  push_field_error(errors, "targetId", {RuleOutcome{target && target->is_string(), std::nullopt}});
  push_field_error(errors, "starred", {RuleOutcome{absent_or_null(starred) || starred->is_boolean(), std::nullopt}});
  push_field_error(errors, "notify",
                   {RuleOutcome{absent_or_null(notify) || is_text_of(notify, {"MENTIONS", "MUTED", "ALL"}),
                                std::nullopt}});
  push_field_error(errors, "hidden", {RuleOutcome{absent_or_null(hidden) || hidden->is_boolean(), std::nullopt}});
  // size() counts bytes, not letters: 33 times "ş" is 66 bytes in UTF-8 and fails.
  push_field_error(errors, "scope",
                   {RuleOutcome{absent_or_null(scope) ||
                                    (scope->is_string() && scope->get_ref<const std::string&>().size() <= 64),
                                std::nullopt}});
  // Must stay ahead of the reads below: `kind` and `target` are dereferenced without a test, which
  // holds only because a missing one has thrown here.
  check_fields(std::move(errors));

  PreferenceChange out;
  out.kind = kind->get<std::string>();
  out.target_id = target->get<std::string>();
  // An empty scope passes the test above but is left unset, so it counts as not sent.
  if (scope && scope->is_string() && !scope->get_ref<const std::string&>().empty())
    out.scope = scope->get<std::string>();
  // The order of this list decides, not the order in the body: {"hidden": null, "starred": null}
  // gives "starred".
  for (const auto& [key, value] :
       {std::pair{"starred", starred}, std::pair{"notify", notify}, std::pair{"hidden", hidden}}) {
    if (value && value->is_null() && !out.cleared) out.cleared = key;
  }
  if (starred && starred->is_boolean()) out.starred = starred->get<bool>();
  if (notify && notify->is_string()) out.notify = notify->get<std::string>();
  if (hidden && hidden->is_boolean()) out.hidden = hidden->get<bool>();
  return out;
}

// Kept apart from `read` so that the caller can run its access checks between reading the body and
// refusing the null.
void PreferenceChange::refuse_cleared() const {
  if (cleared) throw invalid_field(*cleared);
}

}  // namespace kovra
