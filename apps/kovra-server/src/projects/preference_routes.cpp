// Per-organization preferences of a user about people and channels: starred, hidden and how to be
// notified.
#include "projects/preference_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/response.h"
#include "projects/activity.h"
#include "projects/preference_store.h"

namespace kovra {

namespace {

using platform::http::Response;

bool is_text_of(const json::Value* value, std::initializer_list<std::string_view> options) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

bool absent_or_null(const json::Value* value) { return !value || value->is_null(); }

Response list_preferences(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, caller.sub);
  return json_ok(list_user_preferences(state, caller.sub, organization_id));
}

Response set_preference(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  const json::Value& body = f.body;

  const json::Value* kind = find_member(body, "kind");
  const json::Value* target = find_member(body, "targetId");
  const json::Value* scope = find_member(body, "scope");
  const json::Value* starred = find_member(body, "starred");
  const json::Value* notify = find_member(body, "notify");
  const json::Value* hidden = find_member(body, "hidden");
  {
    FieldErrors errors;
    push_field_error(errors, "kind", {RuleOutcome{is_text_of(kind, {"PERSON", "CHANNEL"}), std::nullopt}});
    push_field_error(errors, "targetId", {RuleOutcome{target && target->is_string(), std::nullopt}});
    push_field_error(errors, "starred", {RuleOutcome{absent_or_null(starred) || starred->is_boolean(), std::nullopt}});
    push_field_error(errors, "notify",
                     {RuleOutcome{absent_or_null(notify) || is_text_of(notify, {"MENTIONS", "MUTED", "ALL"}),
                                  std::nullopt}});
    push_field_error(errors, "hidden", {RuleOutcome{absent_or_null(hidden) || hidden->is_boolean(), std::nullopt}});
    push_field_error(errors, "scope",
                     {RuleOutcome{absent_or_null(scope) ||
                                      (scope->is_string() && scope->get_ref<const std::string&>().size() <= 64),
                                  std::nullopt}});
    check_fields(std::move(errors));
  }

  require_organization_role(state, organization_id, caller.sub);

  const std::string& kind_text = kind->get_ref<const std::string&>();
  std::string resolved_scope;
  if (kind_text == "PERSON") {
    resolved_scope = scope && scope->is_string() && !scope->get_ref<const std::string&>().empty()
                         ? scope->get<std::string>()
                         : std::string("home");
    if (resolved_scope != "home" && !is_project_member(state, ProjectId(resolved_scope), UserId(caller.sub))) {
      throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
    }
  }

  for (const auto& [key, value] :
       {std::pair{"starred", starred}, std::pair{"notify", notify}, std::pair{"hidden", hidden}}) {
    if (value && value->is_null()) throw invalid_field(key);
  }

  std::optional<bool> starred_value;
  if (starred) starred_value = starred->get<bool>();
  std::optional<std::string> notify_value;
  if (notify) notify_value = notify->get<std::string>();
  std::optional<bool> hidden_value;
  if (hidden) hidden_value = hidden->get<bool>();
  return json_ok(
      upsert_preference(state, PreferenceWrite{caller.sub, organization_id, kind_text, target->get<std::string>(),
                                               starred_value, notify_value, hidden_value, resolved_scope}));
}

}  // namespace

platform::http::Router preferences_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/organizations/{organizationId}/preferences", "list_preferences", list_preferences).bearer().path();
  routes.put("/organizations/{organizationId}/preferences", "set_preference", set_preference)
      .bearer()
      .path()
      .json_body();
  return routes.build();
}

}  // namespace kovra
