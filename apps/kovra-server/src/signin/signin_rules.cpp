// The readers of the sign-in bodies.
#include "signin/signin_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/trim.h"

namespace kovra {

namespace {

// The absence test comes first, so `is_string()` is called only on a member that is there.
bool string_or_missing(const json::Value* v) { return absent_or_null(v) || v->is_string(); }

}  // namespace

LoginForm LoginForm::read(json::Value body) {
  // Non-const pointers into `body`, so the two texts can be moved out below; `body` must outlive
  // them unchanged.
  json::Value* identifier = body.contains("identifier") ? &body["identifier"] : nullptr;
  json::Value* password = body.contains("password") ? &body["password"] : nullptr;
  const json::Value* remember = find_member(body, "rememberMe");
  const json::Value* code = find_member(body, "code");
  FieldErrors errors;
  // Unlike the two optional members, null fails here, while an empty text passes.
  push_field_error(errors, "identifier", {RuleOutcome{identifier && identifier->is_string(), std::nullopt}});
  push_field_error(errors, "password", {RuleOutcome{password && password->is_string(), std::nullopt}});
  push_field_error(errors, "rememberMe",
                   {RuleOutcome{absent_or_null(remember) || remember->is_boolean(), std::nullopt}});
  push_field_error(errors, "code", {RuleOutcome{absent_or_null(code) || code->is_string(), std::nullopt}});
  // Has to throw on a failed check: the reads below dereference `identifier` and `password`
  // untested.
  check_fields(std::move(errors));

  LoginForm in;
  std::string& typed = in.identifier = std::move(identifier->get_ref<std::string&>());
  const std::string_view trimmed = trim_unicode_ws(typed);
  // Trims in place, without a second copy. The tail goes first: erasing the front would shift the
  // text under `trimmed`. For "  ab " the view starts at 2 with size 2, so resize(4) leaves "  ab"
  // and erase(0, 2) leaves "ab".
  typed.resize(static_cast<std::size_t>(trimmed.data() + trimmed.size() - typed.data()));
  typed.erase(0, static_cast<std::size_t>(trimmed.data() - typed.data()));
  in.password = std::move(password->get_ref<std::string&>());
  in.remember_me = !(remember && remember->is_boolean() && !remember->get<bool>());
  // An empty text is kept as a value; the login handler treats it like a missing code.
  if (code && code->is_string()) in.code = code->get<std::string>();
  return in;
}

LogoutForm LogoutForm::read(const json::Value& body) {
  // Rejecting a number or object here keeps logout from reporting success without ending a
  // session.
  if (!string_or_missing(find_member(body, "refreshToken"))) throw invalid_field("refreshToken");
  return {std::string(body_str(body, "refreshToken"))};
}

ProfileForm ProfileForm::read(const json::Value& body) {
  const json::Value* display_name = find_member(body, "displayName");
  const json::Value* title = find_member(body, "title");
  const json::Value* avatar = find_member(body, "avatarUrl");
  FieldErrors errors;
  push_field_error(errors, "displayName",
                   {RuleOutcome{body_text_length_ok(body, "displayName", 2, 40), std::nullopt},
                    RuleOutcome{string_or_missing(display_name), std::nullopt}});
  push_field_error(errors, "title",
                   {RuleOutcome{body_text_length_ok(body, "title", 0, 60), std::nullopt},
                    RuleOutcome{string_or_missing(title), std::nullopt}});
  push_field_error(errors, "avatarUrl", {RuleOutcome{string_or_missing(avatar), std::nullopt}});
  check_fields(std::move(errors));

  ProfileForm in;
  if (display_name && display_name->is_string()) {
    in.display_name = std::string(trim_unicode_ws(display_name->get_ref<const std::string&>()));
  }
  // Tells "keep" from "clear": null leaves this false and the column untouched, while "   " sets
  // it with no `title`, which writes NULL.
  in.title_given = title && title->is_string();
  if (in.title_given) {
    const std::string_view trimmed = trim_unicode_ws(title->get_ref<const std::string&>());
    if (!trimmed.empty()) in.title = std::string(trimmed);
  }
  // The empty text stays a value, which `update_profile` turns into a given but null avatar.
  if (const std::optional<std::string_view> avatar_text = body_avatar_url(body))
    in.avatar_url = std::string(*avatar_text);
  return in;
}

}  // namespace kovra
