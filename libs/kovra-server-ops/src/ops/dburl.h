// The console's database connection form, the database URL built from it, and the form of a
// stored URL that the database client accepts (without the "schema" query parameter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kovra::ops {

// The connection form as the console fills it.
struct ConfigureRequest {
  std::string host;
  std::string user;
  std::string password;
  std::string database;
  double port = 5432;
  double api_port = 4000;
  bool ssl = false;
  // An empty password stands for the one in the database URL of server.json (which may itself be
  // empty, as for a server that trusts local connections).
  bool keep_saved_password = false;
};

// The checked form: host and user trimmed, database trimmed and lower-cased, password as typed.
struct ValidConfigureRequest {
  std::string host;
  std::string user;
  std::string password;
  std::string database;
  std::uint16_t port = 5432;
  std::uint16_t api_port = 4000;
  bool ssl = false;
};

// ^[a-z][a-z0-9_]{0,62}$: the database names the connection form accepts.
bool valid_database_name(std::string_view name);

// The one text of every refused form.
inline constexpr std::string_view INVALID_CONFIGURE_REQUEST = "Veritabanı veya API portu ayarları geçersiz.";

// The checked form, or the error text INVALID_CONFIGURE_REQUEST. The password may be empty only
// with keep_saved_password.
std::variant<ValidConfigureRequest, std::string> validate_configure_request(const ConfigureRequest& request);

// "postgresql://user:password@host:port/database?schema=public[&sslmode=require]", user and
// password percent-encoded.
std::string build_database_url(const ValidConfigureRequest& request);

// The connection a stored database URL names, as libpq reads it ("schema" pairs aside): the port
// "5432" when the URL names none, the others empty when absent.
struct SavedConnection {
  std::string host, port, user, password, database, sslmode;
  // The form's "SSL kullan": a mode that insists on TLS.
  bool ssl() const { return sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full"; }
  bool operator==(const SavedConnection&) const = default;
};
// None when the text is not a connection URL libpq accepts.
std::optional<SavedConnection> parse_saved_connection(std::string_view url);

// The URL without any "schema" query pair (and without "?" when no pair is left), serialised the
// way a WHATWG URL parser does. Throws std::runtime_error("Invalid URL") when the text is not a URL.
std::string strip_schema_param(std::string_view url);

}  // namespace kovra::ops
