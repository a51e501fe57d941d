// The bodies of the sign-in routes that are read here (the registration's form is the account
// form's), each with its reader: the checks of its members in their order, the one validation
// error of the first that fails, and the typed values.
#pragma once

#include "json/json.h"

#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// A login.
struct LoginForm {
  std::string identifier;  // trimmed of Unicode white space
  std::string password;
  bool remember_me = true;  // false only for an explicit false
  std::optional<std::string> code;
  // Order: identifier, password, rememberMe, code. The texts are moved out of the body: an
  // identifier may be as long as the body limit allows.
  static LoginForm read(json::Value body);
};

// A logout: the refresh token to end, empty when absent, null or empty; any other value that is not
// a text is 400 VALIDATION_ERROR for "refreshToken" (the session it meant would stay).
struct LogoutForm {
  std::string refresh_token;
  static LogoutForm read(const json::Value& body);
};

// A profile edit: each member is changed only when given.
struct ProfileForm {
  std::optional<std::string> display_name;  // trimmed; none keeps it
  bool title_given = false;
  std::optional<std::string> title;  // trimmed; none clears it
  // The avatar address when "avatarUrl" is a text (the empty text clears it); none keeps it.
  std::optional<std::string> avatar_url;
  // Order: displayName (2 to 40 characters), title (up to 60), avatarUrl; null counts as absent.
  static ProfileForm read(const json::Value& body);
};

}  // namespace kovra
