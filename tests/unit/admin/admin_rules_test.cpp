// The readers of the administration routes' bodies: the value each makes of a body, or the field
// its validation error names.
#include "admin/admin_rules.h"

#include "core/error.h"
#include "support/api_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

std::string text_or_none(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "none"; }

TEST(AdminRules, OrganizationNameAndBanReason) {
  const auto name = [](const OrganizationRename& r) { return text_or_none(r.name); };
  const auto reason = [](const BanReason& b) { return text_or_none(b.reason); };
  const std::string reason240 = std::string(240, 'r');
  struct Case {
    std::string body;
    std::string name, reason;
  };
  const Case cases[] = {
      {R"({"name": " Ekip ", "reason": " spam "})", "'Ekip'", "'spam'"},
      {R"({"name": "ab", "reason": ""})", "'ab'", "none"},
      {R"({"name": "a", "reason": "   "})", "400 name", "none"},
      // Counted before trimming: two spaces pass the length, and leave no name.
      {R"({"name": "  "})", "none", "none"},
      {R"({"name": null, "reason": null})", "none", "none"},
      {R"({})", "none", "none"},
      {R"({"name": ")" + std::string(61, 'n') + R"(", "reason": ")" + reason240 + R"("})", "400 name",
       "'" + reason240 + "'"},
      {R"({"name": 5, "reason": ")" + reason240 + R"(x"})", "400 name", "400 reason"},
      {R"({"reason": 5})", "none", "400 reason"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::read_outcome<OrganizationRename>(c.body, name), c.name) << c.body;
    EXPECT_EQ(test_support::read_outcome<BanReason>(c.body, reason), c.reason) << c.body;
  }
  const ApiError required = organization_name_required();
  EXPECT_EQ(required.status, 400u);
  EXPECT_EQ(json::write(required.body),
            R"({"code":"NAME_REQUIRED","message":"Kuruluş adı boş olamaz.","field":"name"})");
}

TEST(AdminRules, AccessSwitch) {
  const auto visible = [](const AccessSwitch& s) { return std::string(s.visible ? "on" : "off"); };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"visible": true})", "on"},          {R"({"visible": false})", "off"},
      {R"({"visible": 1})", "400 visible"},    {R"({"visible": "true"})", "400 visible"},
      {R"({"visible": null})", "400 visible"}, {R"({})", "400 visible"},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(test_support::read_outcome<AccessSwitch>(body, visible), expected) << body;
}

TEST(AdminRules, MemberPermissionListsDropFromDenyWhatTheyAllow) {
  const auto lists = [](const MemberPermissionLists& l) {
    std::string out = "allow:";
    for (const auto& key : l.allow) out += " " + key;
    out += " deny:";
    for (const auto& key : l.deny) out += " " + key;
    return out;
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"allow": ["member.kick"], "deny": ["member.invite", "member.kick"]})",
       "allow: member.kick deny: member.invite"},
      {R"({"allow": ["NO_SUCH_KEY", 5, null], "deny": "member.kick"})", "allow: deny:"},
      {R"({})", "allow: deny:"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(test_support::read_outcome<MemberPermissionLists>(body, lists), expected) << body;
  }
}

TEST(AdminRules, NewProjectInvite) {
  const auto invite = [](const NewProjectInvite& i) {
    return "uses=" + (i.max_uses ? std::to_string(*i.max_uses) : "-") +
           " days=" + (i.expires_in_days ? std::to_string(*i.expires_in_days) : "-");
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "uses=- days=-"},
      {R"({"maxUses": null, "expiresInDays": null})", "uses=- days=-"},
      {R"({"maxUses": 1, "expiresInDays": 365})", "uses=1 days=365"},
      {R"({"maxUses": 1000.0, "expiresInDays": 1})", "uses=1000 days=1"},
      {R"({"maxUses": 1001})", "400 maxUses"},
      {R"({"maxUses": 0})", "400 maxUses"},
      {R"({"maxUses": 2.5})", "400 maxUses"},
      {R"({"maxUses": "5"})", "400 maxUses"},
      {R"({"expiresInDays": 366})", "400 expiresInDays"},
      {R"({"expiresInDays": 0.5})", "400 expiresInDays"},
      // "maxUses" is named first.
      {R"({"maxUses": 0, "expiresInDays": 0})", "400 maxUses"},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(test_support::read_outcome<NewProjectInvite>(body, invite), expected) << body;
}

}  // namespace
}  // namespace kovra
