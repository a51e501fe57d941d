// Statements of the per-organization preferences of a user about people and channels: the
// UserPreferenceJson, the user's list, the upsert of one preference and the hidden channels.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <unordered_set>

namespace kovra {

namespace json = platform::json;

// The select-list expression of the UserPreferenceJson of a "UserPreference" row `up`.
extern const char* const USER_PREFERENCE_JSON_SQL;

// The UserPreferenceJson of the user's preferences in the organization.
json::Value list_user_preferences(const AppState& state, const std::string& user_id,
                                  const std::string& organization_id);

// One preference to write: a new one takes false, MENTIONS and false for what is absent; an
// existing one keeps what is absent. Updated now.
struct PreferenceWrite {
  std::string user_id;
  std::string organization_id;
  std::string kind;
  std::string target_id;
  std::optional<bool> starred;
  std::optional<std::string> notify;
  std::optional<bool> hidden;
  std::string scope;
};
// Writes the preference and returns its UserPreferenceJson.
json::Value upsert_preference(const AppState& state, const PreferenceWrite& preference);

// The channels the user hid in the organization.
std::unordered_set<std::string> hidden_channel_ids(const AppState& state, const std::string& user_id,
                                                   const std::string& organization_id);

}  // namespace kovra
