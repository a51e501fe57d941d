// Announcements to the directory: reading an announcement's body, the origin it names, and the
// identity check of an announced address.
#pragma once

#include "directory/directory_store.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::httpclient {
struct Response;
}

namespace kovra {

// The largest icon an announcement may carry, as base64 text.
inline constexpr std::size_t ANNOUNCED_ICON_MAX_BYTES = 368640;

// An announcement's body as the host reads it: the card's fields (id, name, description, url,
// access, codeHash, version, members, online, icon and iconType; the others stay at their
// defaults) and the key. None when the id, key or url is unusable.
struct Announcement {
  Entry card;
  std::string key;
};
std::optional<Announcement> read_announcement(const platform::json::Value& body);

// The removal of a server's card: its id and key as sent (empty when not a text).
struct DirectoryRemoval {
  std::string id;
  std::string key;
  static DirectoryRemoval read(const platform::json::Value& body);
};

// A join through the directory: the access code as sent (empty when not a text).
struct DirectoryJoin {
  std::string code;
  static DirectoryJoin read(const platform::json::Value& body);
};

// Whether an answer of GET <url>/instance confirms the id: a 2xx status and a body that is a JSON
// object whose "id" is that very text.
bool instance_answer_confirms(const platform::httpclient::Response& answer, std::string_view id);

// An announced address that is an origin: "http://" or "https://", a host (a DNS name, a dotted
// IPv4 address or a bracketed IPv6 address) and an optional port, with no path, user info, query
// or fragment. `host` is without brackets; `port` is the default one of the scheme when none is
// written.
struct DirectoryOrigin {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
};
std::optional<DirectoryOrigin> parse_directory_origin(std::string_view url);

// Asks url + "/instance" for its id (10 s for the whole exchange, no redirects, at most 1 MiB) and
// records the outcome in the entry when its url is still `url`; a failed check is logged. The
// url's host is resolved first and the request goes to the address found; a host that resolves
// to an address that is not public (platform::net::is_public_address) is not contacted and the
// check fails, unless `allow_private_addresses`.
void verify_directory_entry(const std::string& url, const std::string& id, const std::shared_ptr<DirectoryStore>& store,
                            bool allow_private_addresses);

}  // namespace kovra
