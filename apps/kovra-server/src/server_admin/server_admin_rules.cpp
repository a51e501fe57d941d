// The readers of the server administration routes' bodies.
#include "server_admin/server_admin_rules.h"

#include "core/body.h"
#include "core/trim.h"
#include "instance/server_permissions.h"
#include "text/utf8.h"

#include <algorithm>

namespace kovra {

namespace {

// The member when it is one of the allowed strings, else the 400 VALIDATION_FAILED of the field.
SettingValue allowed_choice(const json::Value& value, std::string_view field, std::string_view first,
                            std::string_view second) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The match is exact, including upper and lower case.
    if (text == first || text == second) return {text, std::nullopt};
  }
  // The refusal is returned, not thrown, so that reading goes on with the other settings. For the
  // registration policy the message is "registrationPolicy: open | invite".
  return {{},
          with_field(api_error(400, "VALIDATION_FAILED",
                               std::string(field) + ": " + std::string(first) + " | " + std::string(second)),
                     field)};
}

}  // namespace

const std::string& SettingValue::take() const {
  // A refused value surfaces only here, so a caller that reads `value` directly would see an empty
  // string and no error.
  if (refusal) throw *refusal;
  return value;
}

ServerSettingsChange ServerSettingsChange::read(const json::Value& body) {
  ServerSettingsChange out;
  // A member that was not sent leaves its optional empty, which keeps "leave unchanged" apart from
  // "sent but refused".
  if (const json::Value* policy = find_member(body, "registrationPolicy")) {
    out.registration_policy = allowed_choice(*policy, "registrationPolicy", "open", "invite");
  }
  if (const json::Value* creation = find_member(body, "projectCreation")) {
    out.project_creation = allowed_choice(*creation, "projectCreation", "everyone", "permission");
  }
  if (const json::Value* name_member = find_member(body, "name")) {
    // A name that is not a text becomes an empty view and so fails the length check below with the
    // same NAME_REQUIRED answer.
    const std::string_view raw =
        name_member->is_string() ? std::string_view(name_member->get_ref<const std::string&>()) : std::string_view();
    std::string name(trim_unicode_ws(raw));
    // Counts code points, not bytes, after trimming: " Çğ " becomes two code points in four bytes
    // and is accepted.
    const std::size_t length = platform::text::code_point_count(name);
    if (length < 2 || length > 60) {
      out.name =
          SettingValue{{}, with_field(api_error(400, "NAME_REQUIRED", "Sunucu adı 2–60 karakter olmalı."), "name")};
    } else {
      out.name = SettingValue{std::move(name), std::nullopt};
    }
  }
  return out;
}

ServerBan ServerBan::read(const json::Value& body) {
  const json::Value* member = find_member(body, "reason");
  if (!member || !member->is_string()) return {};
  const std::string_view trimmed = trim_unicode_ws(member->get_ref<const std::string&>());
  // A reason of nothing but white space counts as no reason.
  if (trimmed.empty()) return {};
  // Cutting after the trim means leading spaces do not use up the 300, and cutting by code points
  // does not split a multi-byte character.
  return {std::string(platform::text::first_code_points(trimmed, 300))};
}

ServerPermissionGrant ServerPermissionGrant::read(const json::Value& body) {
  const json::Value* list = find_member(body, "permissions");
  // An empty array passes this check and gives an empty list, which replace_server_permissions
  // takes as "remove every code".
  if (!list || !list->is_array()) {
    throw with_field(api_error(400, "VALIDATION_FAILED", "permissions dizi olmalı."), "permissions");
  }
  ServerPermissionGrant out;
  const auto& catalogue = server_permission_catalogue();
  for (const auto& entry : *list) {
    // Entries that are not texts are skipped without an error, and so are unknown codes below.
    if (!entry.is_string()) continue;
    const auto& code = entry.get_ref<const std::string&>();
    const bool known = std::any_of(catalogue.begin(), catalogue.end(), [&](const auto& e) { return e.id == code; });
    // Drops repeats while keeping the first position: ["server.ban", 5, "nope", "server.ban"]
    // gives just "server.ban". The search is linear, but the list cannot outgrow the catalogue.
    if (known && std::find(out.permissions.begin(), out.permissions.end(), code) == out.permissions.end()) {
      out.permissions.push_back(code);
    }
  }
  return out;
}

ProjectOwnerTransfer ProjectOwnerTransfer::read(const json::Value& body) {
  return {std::string(body_str(body, "userId"))};
}

}  // namespace kovra
