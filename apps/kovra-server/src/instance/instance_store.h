// The statements of the instance as a whole: the instance settings, the count of users, the
// default organization that new users join and the member project JSON that several folders select.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

// The "value" of the "InstanceSetting" row with that key, or `fallback` when there is none. A
// database failure throws the 500 ApiError (cause logged).
std::string get_instance_setting(const AppState& state, const std::string& key, const std::string& fallback);
std::string get_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key,
                                 const std::string& fallback);
// Stores the value under the key (insert or update, "updatedAt" now).
void set_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key, const std::string& value);

// The number of "User" rows; 0 when the count fails.
std::int64_t count_user_rows(const AppState& state);

// The operations below answer a database failure with the 500 ApiError (cause logged).

struct OrganizationRef {
  std::string id;
  std::string name;
};
// The oldest organization (by "createdAt"): the server's default organization, whose name is the
// server's name.
std::optional<OrganizationRef> first_organization(const std::shared_ptr<pg::Pool>& db);

// Puts a user who belongs to no organization into the oldest one as a 'MEMBER'; does nothing
// when the user already belongs to one or no organization exists.
void join_default_organization(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// The same on an open transaction (or a leased connection).
void join_default_organization(pg::Session& db, const std::string& user_id);

// The select list that makes one MemberProjectJson, as json text, from the "Project" row p and
// the "ProjectMember" row m of the member: the project's columns merged with "role", "owner" and
// "primaryOwner" through jsonb, so that the keys come in jsonb order (shorter keys first, then
// by bytes).
extern const char* const MEMBER_PROJECT_JSON_SQL;

}  // namespace kovra
