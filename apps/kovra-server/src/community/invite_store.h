// The statements of project invites: the preview of a code, the invite a code names, the former
// organization codes, and an invite's uses as joins count them.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

// What an invite says about its use: revoked, its expiry (unix milliseconds), its limit and the
// uses counted so far.
struct InviteUse {
  bool revoked = false;
  std::optional<std::int64_t> expires_at_millis;
  std::optional<std::int32_t> max_uses;
  std::int32_t use_count = 0;
};

// An invite of a live project of an organization, as a code finds it.
struct StoredInvite {
  std::string id;
  std::string project_id;
  std::string organization_id;
  InviteUse use;
};

// An invite as its preview shows it: the code, its project ({"id", "name", "description",
// "iconUrl", "coverUrl", "memberCount"} as JSON text) and its use.
struct InvitePreview {
  std::string code;
  std::string project_json;
  InviteUse use;
};

// The invite of a live project of an organization with that (normalised) code; none otherwise.
std::optional<InvitePreview> find_invite_preview(const AppState& state, const std::string& code);
std::optional<StoredInvite> find_invite(const AppState& state, const std::string& code);
// Whether a former organization invite had that (normalised) code.
bool organization_invite_code_exists(const AppState& state, const std::string& code);

// The invite's use, its row locked until the transaction `tx` ends; none when the invite is gone.
std::optional<InviteUse> lock_invite_use(pg::Session& tx, const std::string& invite_id);
// Counts one more use of the invite.
void count_invite_use(pg::Session& tx, const std::string& invite_id);

}  // namespace kovra
