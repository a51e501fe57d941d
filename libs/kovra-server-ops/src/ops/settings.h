// kovra-server.ini: how the server presents itself, its directory listing, the TURN relay and
// its identity towards the directory. Both programs read and write the one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::ops {

enum class ServerAccess { public_access, private_access };

struct IniSettings {
  // [server]
  std::string name = "Kovra Server";
  std::string description;
  std::string icon;        // a path relative to the settings file's folder, or an https address
  std::string public_url;  // without trailing "/"
  ServerAccess access = ServerAccess::public_access;
  std::string access_code;
  // [directory]
  bool directory_list = true;
  std::string directory_url;  // without trailing "/"
  bool directory_host = false;
  // The directory's identity check may contact loopback, private and other local addresses.
  bool directory_allow_private_addresses = false;
  // [turn]
  std::vector<std::string> turn_urls;
  std::string turn_secret;
  std::uint64_t turn_ttl = 86400;  // seconds, at least 60
  // [identity]
  std::string identity_id;   // 24 hex digits when generated
  std::string identity_key;  // 48 hex digits when generated

  bool operator==(const IniSettings&) const = default;
};

// The public server directory's base address (https, no trailing slash); a build setting.
#ifndef KOVRA_PUBLIC_DIRECTORY_URL
#define KOVRA_PUBLIC_DIRECTORY_URL "https://directory.kovra.app"
#endif
inline constexpr std::string_view PUBLIC_DIRECTORY_URL = KOVRA_PUBLIC_DIRECTORY_URL;
inline constexpr const char* SETTINGS_FILE = "kovra-server.ini";
inline constexpr const char* SETTINGS_TEMP_FILE = "kovra-server.ini.tmp";
// The settings of the last reading of kovra-server.ini that went well, beside it (mode 0600).
inline constexpr const char* SETTINGS_LAST_GOOD_FILE = "kovra-server.ini.last-good";

IniSettings default_settings();

// One reading of kovra-server.ini in `data_dir`, telling what was found.
//
// A file is read only when it is whole: UTF-8 text without NUL bytes that holds what every file
// written here holds, its [server] and [identity] sections with the identity's id and key. An
// empty file, one cut short (a crash, a full disk), a block of NUL bytes or a text of another
// kind is not taken for settings, so that it never brings the defaults and a new identity. An
// [identity] whose id and key lines are both there and both empty was cleared by hand: it reads,
// and a new identity is made, as the file's comment says; no cut of a whole file leaves that.
struct SettingsLoad {
  enum class Outcome {
    read,        // the file was read (a cleared identity was made anew and saved)
    created,     // neither the file nor its last good copy was there: the defaults with a new
                 // identity, now saved (the first start)
    restored,    // no file, but the last good copy reads: its settings, written back as the file
    unreadable,  // the file cannot be read (not UTF-8 text, not whole, a folder in its place; or
                 // no file while the copy does not read): left untouched, `fault` says why;
                 // `settings` are those of the last good copy when it reads (`from_last_good`),
                 // else the defaults with a fresh identity (`last_good_fault` says why the copy did
                 // not serve; empty when there is none)
  };
  Outcome outcome = Outcome::read;
  IniSettings settings;
  std::string fault;
  bool from_last_good = false;
  std::string last_good_fault;
};
// Never fails and writes no log line. A reading that goes well (read or created) keeps its
// settings in SETTINGS_LAST_GOOD_FILE as well (written only when they differ from the copy);
// nothing else writes the copy.
SettingsLoad load_settings_file(const std::filesystem::path& data_dir);

// load_settings_file, with a line in server.log when the file could not be read or was restored
// from its last good copy. Never fails.
IniSettings load_or_create_settings(const std::filesystem::path& data_dir);

// Writes the file under its temporary name (mode 0600), flushes it to the disk and moves it over
// kovra-server.ini. Throws std::filesystem::filesystem_error; the real file is untouched when writing fails.
void save_settings(const IniSettings& settings, const std::filesystem::path& data_dir);

// The exact file text: 37 lines with their comments, each ended by LF.
std::string render_settings(const IniSettings& settings);

// The fields of the text over the defaults; the identity stays empty when the text has none.
IniSettings parse_settings(std::string_view text);

using IniMap = std::map<std::pair<std::string, std::string>, std::string>;
// (section, key) -> value, sections and keys lower-cased, comments and quoting resolved.
IniMap parse_ini_text(std::string_view text);

// Quotes a value when it needs it (";", '"', "#", or white space at either end); line breaks
// become blanks.
std::string quote_ini_value(std::string_view value);

// True for "1", "on", "yes", "true", "evet" and "açık" (trimmed, any case).
bool parse_ini_bool(std::string_view value);

}  // namespace kovra::ops
