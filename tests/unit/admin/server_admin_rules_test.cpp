// The readers of the server administration routes' bodies: the value each makes of a body, or the
// error it answers.
#include "server_admin/server_admin_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

json::Value body_of(const std::string& text) { return *json::parse(text); }

std::string error_of(const ApiError& e) { return std::to_string(e.status) + " " + json::write(e.body); }

// A setting as read: "-" when absent, its value, or the error its take() throws.
std::string setting(const std::optional<SettingValue>& s) {
  if (!s) return "-";
  try {
    return "'" + s->take() + "'";
  } catch (const ApiError& e) {
    return error_of(e);
  }
}

TEST(ServerAdminRules, SettingsAreReadEachWithItsOwnAnswer) {
  const std::string policy_refused =
      R"(400 {"code":"VALIDATION_FAILED","message":"registrationPolicy: open | invite","field":"registrationPolicy"})";
  const std::string creation_refused =
      R"(400 {"code":"VALIDATION_FAILED","message":"projectCreation: everyone | permission","field":"projectCreation"})";
  const std::string name_refused =
      R"(400 {"code":"NAME_REQUIRED","message":"Sunucu adı 2–60 karakter olmalı.","field":"name"})";
  struct Case {
    std::string body;
    std::string policy, creation, name;
  };
  const Case cases[] = {
      {R"({})", "-", "-", "-"},
      {R"({"registrationPolicy": "invite", "projectCreation": "everyone", "name": "  Sunucu  "})", "'invite'",
       "'everyone'", "'Sunucu'"},
      {R"({"registrationPolicy": "Open", "projectCreation": null, "name": 5})", policy_refused, creation_refused,
       name_refused},
      {R"({"name": " a "})", "-", "-", name_refused},
      {R"({"name": ")" + std::string(60, 'n') + R"("})", "-", "-", "'" + std::string(60, 'n') + "'"},
      {R"({"name": ")" + std::string(61, 'n') + R"("})", "-", "-", name_refused},
      // Code points, not bytes: sixty two-byte letters pass.
      {R"({"name": ")" +
           [] {
             std::string s;
             for (int i = 0; i < 60; ++i) s += "ş";
             return s;
           }() +
           R"("})",
       "-", "-",
       "'" +
           [] {
             std::string s;
             for (int i = 0; i < 60; ++i) s += "ş";
             return s;
           }() +
           "'"},
  };
  for (const auto& c : cases) {
    const ServerSettingsChange in = ServerSettingsChange::read(body_of(c.body));
    EXPECT_EQ(setting(in.registration_policy), c.policy) << c.body;
    EXPECT_EQ(setting(in.project_creation), c.creation) << c.body;
    EXPECT_EQ(setting(in.name), c.name) << c.body;
  }
}

TEST(ServerAdminRules, BanReasonPermissionsAndNewOwner) {
  const std::pair<std::string, std::string> reasons[] = {
      {R"({"reason": "  spam  "})", "'spam'"},
      {R"({"reason": "   "})", "-"},
      {R"({"reason": 5})", "-"},
      {R"({})", "-"},
      {R"({"reason": ")" + std::string(301, 'r') + R"("})", "'" + std::string(300, 'r') + "'"},
  };
  for (const auto& [body, expected] : reasons) {
    const auto reason = ServerBan::read(body_of(body)).reason;
    EXPECT_EQ(reason ? "'" + *reason + "'" : "-", expected) << body;
  }

  const auto grant = [](const std::string& body) {
    try {
      std::string out;
      for (const auto& code : ServerPermissionGrant::read(body_of(body)).permissions) out += code + ",";
      return out;
    } catch (const ApiError& e) {
      return error_of(e);
    }
  };
  const std::string not_a_list =
      R"(400 {"code":"VALIDATION_FAILED","message":"permissions dizi olmalı.","field":"permissions"})";
  EXPECT_EQ(grant(R"({"permissions": ["server.ban", "nope", 3, "server.admin", "server.ban"]})"),
            "server.ban,server.admin,");
  EXPECT_EQ(grant(R"({"permissions": []})"), "");
  EXPECT_EQ(grant(R"({"permissions": "server.ban"})"), not_a_list);
  EXPECT_EQ(grant(R"({})"), not_a_list);

  EXPECT_EQ(ProjectOwnerTransfer::read(body_of(R"({"userId": "u1"})")).user_id, "u1");
  EXPECT_EQ(ProjectOwnerTransfer::read(body_of(R"({"userId": 5})")).user_id, "");
  EXPECT_EQ(ProjectOwnerTransfer::read(body_of(R"({})")).user_id, "");
}

}  // namespace
}  // namespace kovra
