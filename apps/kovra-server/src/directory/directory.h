// The server directory: the store of listed servers, mirrored to directory.json; the
// announcements that fill it, with the identity check of an announced address; the listing, its
// search and order; icons, removal and joining a listed server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

namespace platform::httpclient {
struct Response;
}

namespace kovra {

struct Entry {
  std::string id;
  std::string keyHash;
  std::string name;
  std::string description;
  std::string url;
  std::string access;
  std::optional<std::string> codeHash;
  std::string version;
  std::int64_t members = 0;
  std::int64_t online = 0;
  std::optional<std::string> icon;
  std::optional<std::string> iconType;
  std::int64_t firstSeen = 0;
  std::int64_t lastSeen = 0;
  bool verified = false;
  std::int64_t verifiedAt = 0;
  std::string verifiedUrl;

  bool operator==(const Entry&) const = default;
};

// One entry's text in directory.json, kept from one save to the next. An icon that needs no
// escape is written from the entry's own memory: `head` then ends at its opening quote and `tail`
// begins at its closing one. Otherwise `head` holds the whole text and `tail` is empty.
struct EntryText {
  std::string head;
  std::string tail;
  bool icon_from_entry = false;
};

// One lock guards the file's path, the map and the file itself: every save happens with it held.
struct DirectoryStore {
  std::mutex mu;
  std::filesystem::path path;
  std::unordered_map<std::string, Entry> entries;
  // The text of each entry as the last save wrote it, by id; the next save writes it unchanged.
  // Whoever changes an entry in place, replaces or removes one calls directory_entry_changed.
  std::unordered_map<std::string, EntryText> texts;
  // The file found at start could not be read: it is moved aside before the first save writes
  // over its name.
  bool set_aside_pending = false;
  // Moving it aside failed: this run writes nothing rather than destroy it.
  bool saving_disabled = false;
  // Cluster mode (the servers share the file): runs a change so that no other server changes the
  // file meanwhile, and tells the others after it. Empty otherwise.
  std::function<void(const std::function<void()>& change)> shared_change;
  // The last save failed (and was logged).
  bool save_failing = false;
};
// The state's `directory` slot holds it.
template <>
struct SlotContent<DirectorySlot> {
  using type = DirectoryStore;
};

// One record of directory.json: an object holding every field of Entry under its name (codeHash,
// icon and iconType may be absent or null); texts as strings, the five counts and times as
// integers within the signed 64-bit range, verified as a boolean. None otherwise.
std::optional<Entry> read_directory_entry(const platform::json::Value& value);

// Loads directory.json of the data directory. A missing file gives an empty store; a file that
// cannot be read or holds anything but an array of readable records gives an empty store too,
// with a warning, and is moved aside (directory.json.unreadable-<unix seconds>) before the first
// save. Never fails.
std::shared_ptr<DirectoryStore> load_directory_store(const std::filesystem::path& data_dir);

// The store's entries as the file holds them, built afresh: a pretty-printed array (two blanks per level), all
// 17 keys of each entry in declaration order, no line feed at the end; "[]" when empty.
std::string directory_store_text(const DirectoryStore& store);

// Writes the whole store through directory.json.tmp and a rename over directory.json, the same
// bytes as directory_store_text, with the kept text of the entries that did not change. Called
// with the lock held. When writing or renaming fails, directory.json keeps what it held, the
// temporary file is removed, the failure is logged (once until a save succeeds again) and the map
// keeps the change.
void save_directory_store(DirectoryStore& store);

// Cluster mode: the store as the file holds it now (another server changed it). A file that
// cannot be read leaves the store as it is. Called with the lock held.
void reread_directory_store(DirectoryStore& store);

// Drops the kept text of entry `id`, which was changed, replaced or removed: the next save
// writes it anew.
void directory_entry_changed(DirectoryStore& store, const std::string& id);

// Seen less than 720 s before `now`.
bool entry_is_live(const Entry& entry, std::int64_t now);

// The listing's order: live entries first, then more online, then more members, then the
// lower-cased names by code point. Negative when `a` comes first, 0 when equal.
int compare_directory_entries(const Entry& a, const Entry& b, std::int64_t now);

// Drops the entries seen 14 days (1,209,600 s) or more before `now`; returns how many went.
std::size_t prune_directory_entries(DirectoryStore& store, std::int64_t now);

// The search text of a `q` parameter: trimmed of Unicode white space and lower-cased (full
// mappings, no locale). An entry matches an empty search, or one found inside its lower-cased
// name or description.
std::string directory_search_text(std::string_view q);
bool directory_entry_matches(const Entry& entry, std::string_view search);

// An announcement's body as the host reads it: the card's fields (id, name, description, url,
// access, codeHash, version, members, online, icon and iconType; the others stay at their
// defaults) and the key. None when the id, key or url is unusable.
struct Announcement {
  Entry card;
  std::string key;
};
std::optional<Announcement> read_announcement(const platform::json::Value& body);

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

// Whether the identity check may contact a numeric address (IPv4 or IPv6 text): not a loopback,
// link-local, private (10/8, 172.16/12, 192.168/16), shared (100.64/10), benchmarking
// (198.18/15), reserved (240/4, the broadcast address among them), unique-local (fc00::/7),
// multicast or unspecified address (0/8, ::), nor a local-use NAT64 address (64:ff9b:1::/48). An
// IPv6 address that carries an IPv4 one (IPv4-compatible, -mapped and -translated, NAT64
// 64:ff9b::/96, 6to4 2002::/16, Teredo 2001::/32 with both of its addresses) is judged by the
// IPv4 address it reaches. False for a text that is no address.
bool is_public_address(std::string_view address);

// The addresses `host` resolves to, as numeric texts; empty when it does not resolve.
std::vector<std::string> resolve_host(const std::string& host, std::uint16_t port);

// Asks url + "/instance" for its id (10 s for the whole exchange, no redirects, at most 1 MiB) and
// records the outcome in the entry when its url is still `url`; a failed check is logged. The
// url's host is resolved first and the request goes to the address found; a host that resolves
// to an address that is not public (is_public_address) is not contacted and the check fails,
// unless `allow_private_addresses`.
void verify_directory_entry(const std::string& url, const std::string& id, const std::shared_ptr<DirectoryStore>& store,
                            bool allow_private_addresses);

// The text with its control characters written as \xNN escapes (and a backslash as two), so that
// a logged outside value stays on its own line.
std::string log_escaped(std::string_view text);

// The directory routes.
platform::http::Router directory_router(const AppState& state);

}  // namespace kovra
