// The keys of the server permissions as one type. A key is one of the named constants of
// ServerPermKey below, the only place a server permission key is spelled
// (tests/scripts/catalogues_test.sh holds it): no other key can be made, so a misspelt one does not
// compile, and no text read at run time becomes a key. Their labels and order are the catalogue's,
// server_permission_catalogue (instance/server_permissions.h).
#pragma once

#include <string_view>

namespace kovra {

class ServerPermKey {
 public:
  static const ServerPermKey PROJECT_CREATE;
  static const ServerPermKey VIEW_ALL;
  static const ServerPermKey MANAGE_USERS;
  static const ServerPermKey BAN;
  static const ServerPermKey MANAGE_PROJECTS;
  static const ServerPermKey SETTINGS;
  static const ServerPermKey ADMIN;

  constexpr std::string_view text() const { return key_; }
  constexpr operator std::string_view() const { return key_; }
  friend constexpr bool operator==(ServerPermKey a, ServerPermKey b) { return a.key_ == b.key_; }
  friend constexpr bool operator==(std::string_view text, ServerPermKey key) { return text == key.key_; }

 private:
  constexpr explicit ServerPermKey(std::string_view key) : key_(key) {}
  std::string_view key_;
};

inline constexpr ServerPermKey ServerPermKey::PROJECT_CREATE{"project.create"};
inline constexpr ServerPermKey ServerPermKey::VIEW_ALL{"server.view_all"};
inline constexpr ServerPermKey ServerPermKey::MANAGE_USERS{"server.manage_users"};
inline constexpr ServerPermKey ServerPermKey::BAN{"server.ban"};
inline constexpr ServerPermKey ServerPermKey::MANAGE_PROJECTS{"server.manage_projects"};
inline constexpr ServerPermKey ServerPermKey::SETTINGS{"server.settings"};
inline constexpr ServerPermKey ServerPermKey::ADMIN{"server.admin"};

}  // namespace kovra
