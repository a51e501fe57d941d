// The input rules of roles and user groups, the label fields of their updates and the guard of
// the built-in roles.
#include "roles/role_rules.h"

#include "access/perm.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "ops/text.h"

namespace kovra {

namespace {

// Turns the request bodies of roles and user groups into checked, normalised values, and throws an
// API error when a rule is broken. Both label readers start with validate_role_or_group_input,
// LabelledPatch::read in partial mode and LabelledCreation::read in full mode, and trim and
// lower-case the fields after it. A patch records nulls instead of refusing them, so that its
// caller can call the two refuse methods at the point its own checks need. The readers of member
// ids and permissions check their single field themselves.
bool handle_chars_ok(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The first character must be a letter or digit, later ones may also be "_" or "-": "a_1"
    // passes, "_a" fails at index 0. Upper case and the bytes of non-ASCII letters fail at any
    // position.
    if (i == 0 ? !alnum : !(alnum || c == '_' || c == '-')) return false;
  }
  return true;
}

bool string_of_length(const json::Value* value, std::size_t minimum, std::size_t maximum) {
  if (!value || !value->is_string()) return false;
  std::size_t n = text_length_count(value->get_ref<const std::string&>());
  return n >= minimum && n <= maximum;
}

bool present_not_null(const json::Value* value) { return value && !value->is_null(); }

std::optional<std::string> empty_as_none(const std::optional<std::string_view>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

}  // namespace

void validate_role_or_group_input(const json::Value& body, bool partial, std::string_view handle_message) {
  FieldErrors errors;
  const json::Value* handle = find_member(body, "handle");
  // In full mode a missing handle still enters the block as a null pointer, which the helpers
  // accept and report as a failed rule.
  if (!partial || present_not_null(handle)) {
    bool is_string = handle && handle->is_string();
    // The length rule passes for a value that is not text, so the number 5 fails the character and
    // type rules but not the length one. The text "a" fails on length alone.
    push_field_error(errors, "handle",
                     {RuleOutcome{handle_chars_ok(handle), std::string(handle_message)},
                      RuleOutcome{!is_string || string_of_length(handle, 2, 24), std::nullopt},
                      RuleOutcome{is_string, std::nullopt}});
  }
  const json::Value* name = find_member(body, "name");
  if (!partial || present_not_null(name)) {
    push_field_error(errors, "name", {RuleOutcome{string_of_length(name, 2, 40), std::nullopt}});
  }
  push_field_error(errors, "description",
                   {RuleOutcome{body_text_length_ok(body, "description", 0, 160), std::nullopt}});
  push_field_error(errors, "color", {RuleOutcome{body_text_length_ok(body, "color", 0, 20), std::nullopt}});
  // Called once at the end, so the failures of all four fields are gathered before any is
  // reported.
  check_fields(std::move(errors));
}

void ensure_role_editable(bool everyone, bool founder, std::string_view action) {
  // `action` completes the sentence: "elle düzenlenemez" gives "Herkes rolü elle düzenlenemez.".
  // The everyone flag is tested first and wins if both are set.
  if (everyone) throw api_error(409, "EVERYONE_PROTECTED", "Herkes rolü " + std::string(action) + ".");
  if (founder) throw api_error(409, "FOUNDER_PROTECTED", "Kurucu rolü " + std::string(action) + ".");
}

LabelledPatch LabelledPatch::read(const json::Value& body, std::string_view handle_message) {
  validate_role_or_group_input(body, true, handle_message);
  LabelledPatch patch;
  const json::Value* handle = find_member(body, "handle");
  patch.handle_cleared = handle && handle->is_null();
  if (auto text = body_trimmed_str(body, "handle")) patch.handle = ops::ascii_lower(*text);
  // The order of the keys decides which field the error names: with name and color both null,
  // "name" is kept and the loop stops.
  for (const char* key : {"name", "description", "color"}) {
    const json::Value* v = find_member(body, key);
    if (v && v->is_null()) {
      patch.cleared_label = key;
      break;
    }
  }
  std::optional<std::string_view> name = body_trimmed_str(body, "name");
  std::optional<std::string_view> description = body_trimmed_str(body, "description");
  std::optional<std::string_view> color = body_trimmed_str(body, "color");
  if (name) patch.edit.name = std::string(*name);
  // The flag tells "not given" from "given but empty": an empty text sets it with no value, which
  // update_labels stores as NULL, while without the flag the stored description stays.
  patch.edit.description_given = description.has_value();
  patch.edit.description = empty_as_none(description);
  patch.edit.color_given = color.has_value();
  patch.edit.color = empty_as_none(color);
  return patch;
}

void LabelledPatch::refuse_cleared_handle() const {
  if (handle_cleared) throw invalid_field("handle");
}

void LabelledPatch::refuse_cleared_labels() const {
  if (cleared_label) throw invalid_field(*cleared_label);
}

LabelledCreation LabelledCreation::read(const json::Value& body, std::string_view handle_message) {
  validate_role_or_group_input(body, false, handle_message);
  // Validation has already required handle and name to be texts, so the empty fallbacks only
  // satisfy the optional type.
  return {ops::ascii_lower(body_trimmed_str(body, "handle").value_or("")),
          std::string(body_trimmed_str(body, "name").value_or("")), body_trimmed_string(body, "description"),
          body_trimmed_string(body, "color")};
}

UserGroupMemberIds UserGroupMemberIds::read(const json::Value& body) {
  constexpr std::size_t MAX_USER_IDS = 200;
  const json::Value* ids = find_member(body, "userIds");
  // The tests run left to right, so the size is read only from an array. An empty array is
  // accepted, 200 ids pass and 201 are refused.
  bool valid = ids && ids->is_array() && ids->size() <= MAX_USER_IDS;
  if (valid) {
    for (const auto& id : *ids) valid = valid && id.is_string();
  }
  // Past this line `ids` is known to be a non-null array of texts, which the dereferences and get
  // calls below rely on.
  if (!valid) throw invalid_field("userIds");
  UserGroupMemberIds out;
  out.user_ids.reserve(ids->size());
  for (const auto& id : *ids) out.user_ids.push_back(id.get<std::string>());
  return out;
}

RolePermissionList RolePermissionList::read(const json::Value& body) {
  const json::Value* list = find_member(body, "permissions");
  if (!absent_or_null(list) && !list->is_array()) throw invalid_field("permissions");
  return {parse_permission_list(list)};
}

ApiError handle_is_user_error() {
  return with_field(api_error(409, "HANDLE_IS_USER", "Bu etiket bir kullanıcı adıyla çakışıyor."), "handle");
}

}  // namespace kovra
