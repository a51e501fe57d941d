// server.json: the database URL, the API port and the two token secrets, written by the console
// and read by both programs.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kovra::ops {

// Every field is optional; absent fields are written as null. The port keeps whatever JSON value
// was stored: only port_from_value gives it a meaning.
struct ServerConfig {
  std::optional<std::string> databaseUrl;
  std::optional<platform::json::Value> port;
  std::optional<std::string> accessSecret;
  std::optional<std::string> refreshSecret;
  // Cluster mode: one of several servers of one installation (true only for the JSON true).
  std::optional<bool> cluster;
};

inline constexpr std::uint16_t DEFAULT_API_PORT = 4000;
inline constexpr const char* SERVER_CONFIG_FILE = "server.json";

// Reads the file. Throws std::system_error when it cannot be read, std::runtime_error when it is
// not UTF-8 or not one JSON value. A JSON value that is not an object reads as "nothing set".
ServerConfig read_server_config(const std::filesystem::path& file);

// The exact file text: the four keys in fixed order (then "cluster" when it is set), two-space indentation, LF line
// ends, no line break after the closing brace.
std::string render_server_config(const ServerConfig& config);

// Creates the folder when missing and writes the file in place (mode 0600; folders made here
// 0700). Throws std::filesystem::filesystem_error.
void save_server_config(const ServerConfig& config, const std::filesystem::path& file);

// Pretty-printed JSON as server.json and the backup manifest hold it: one member or item per line,
// two blanks more per level than `indent`, empty objects and arrays compact, no line break at the
// end.
void append_pretty_json(std::string& out, const platform::json::Value& value, std::size_t indent);

// The API port a stored value stands for: whole values from 1 to 65535 (numbers, numeric texts,
// true as 1); 4000 for everything else.
std::uint16_t port_from_value(const std::optional<platform::json::Value>& value);

}  // namespace kovra::ops
