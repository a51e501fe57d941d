// The directory's routes: announcements, removal, the listing, icons and joining a listed server.
#include "access/route_table.h"
#include "accounts/codec.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "directory/announcement.h"
#include "directory/directory.h"
#include "directory/directory_listing.h"
#include "directory/directory_store.h"
#include "directory/identity_checks.h"
#include "http/url.h"
#include "httpclient/httpclient.h"
#include "instance/instance.h"
#include "log/log.h"
#include "ops/read_file.h"
#include "text/time.h"
#include "text/utf8.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace kovra {
namespace json = platform::json;

namespace {

// Compared with `<`, so a check made 3600 s ago still stands and one made 3601 s ago is repeated.
constexpr std::int64_t RECHECK_SECONDS = 3601;

}  // namespace

namespace {

using platform::http::Request;
using platform::http::Response;

// Every directory route answers this unless the server hosts the directory.
void require_directory_host(const AppState& state) {
  if (!settings_snapshot(state).directory_host) {
    throw api_error(404, "DIRECTORY_DISABLED", "Bu sunucu sunucu tarayıcısı dizini barındırmıyor.");
  }
}

Response ok_answer() { return json_ok(json_object({{"ok", true}})); }

Response announce_server(Frame& f, const AppState& state) {
  require_directory_host(state);
  auto announced = read_announcement(f.body);
  if (!announced) throw api_error(400, "BAD_ANNOUNCE", "Eksik ya da geçersiz duyuru (id, key, url).");
  // A reference into `announced`: most fields are moved out of it below, but id and url are
  // copied, because the identity check and its log line still need them after the change.
  Entry& card = announced->card;
  const std::string key_hash = sha256_hex(announced->key);
  // Set inside the change and read after it, so the check is submitted once the store's change is
  // done.
  bool check = false;
  change_directory_store(*state.directory, [&] {
    const std::int64_t now = platform::text::now_seconds();
    // For a known id this inserts nothing and leaves the entry as it is; for a new one it adds a
    // blank entry to fill in.
    auto [it, inserted] = state.directory->entries.try_emplace(card.id);
    Entry& e = it->second;
    if (inserted) {
      e.id = card.id;
      // The first announcement binds the id to its key. Only the key's hash is kept, and later
      // announcements and removals must present a key with the same hash.
      e.keyHash = key_hash;
      e.firstSeen = now;
    } else if (e.keyHash != key_hash) {
      // Thrown before any field is written, so a wrong key leaves the existing entry untouched.
      throw api_error(403, "BAD_KEY", "Bu sunucu kimliği başka bir anahtarla kayıtlı.");
    }
    directory_entry_changed(*state.directory, it->first);
    e.name = std::move(card.name);
    e.description = std::move(card.description);
    e.access = std::move(card.access);
    e.codeHash = std::move(card.codeHash);
    e.version = std::move(card.version);
    e.members = card.members;
    e.online = card.online;
    e.icon = std::move(card.icon);
    e.iconType = std::move(card.iconType);
    // Each accepted announcement renews the entry's liveness, even when nothing else about it
    // changed.
    e.lastSeen = now;
    if (e.url != card.url) {
      e.url = card.url;
      // The listing and the join route skip unverified entries, so a server that moves to a new
      // url drops out of both until the entry is verified again.
      e.verified = false;
      check = true;
    } else {
      // With the url unchanged, a check is needed unless a recent one covers this same url.
      // Verified at 1000, an announcement at 4600 asks for none (3600 < 3601), one at 4601 does.
      // `verified` is left alone here, so a listed entry stays listed while it is checked again.
      check = !(e.verified && e.verifiedUrl == e.url && now - e.verifiedAt < RECHECK_SECONDS);
    }
    save_directory_store(*state.directory);
  });
  if (check) {
    // The check waits for the announced address on a thread of the checks' own; a check of the
    // same id and url that waits or runs already stands for this one. When too many wait, the
    // entry keeps what the last check found (a new or moved entry stays unverified) and the
    // next announcement asks again.
    const auto submitted =
        identity_checks().submit(card.url, card.url + '\n' + card.id,
                                 [url = card.url, id = card.id, store = state.directory,
                                  allow_private = settings_snapshot(state).directory_allow_private_addresses] {
                                   // Works on its own copies of the url and id, since the job can
                                   // run after this request has been answered.
                                   verify_directory_entry(url, id, store, allow_private);
                                 });
    // A full queue is only logged; the announcement itself is already stored and still gets the ok
    // answer.
    if (submitted == IdentityCheckQueue::Submitted::full) {
      platform::log::warn(DIRECTORY_LOG_TARGET, "dizin: " + platform::log::escaped(card.url) +
                                                    " denetlenmedi, denetim sırası dolu (kimlik " +
                                                    platform::log::escaped(card.id) + ")");
    }
  }
  return ok_answer();
}

Response remove_directory_entry(Frame& f, const AppState& state) {
  require_directory_host(state);
  const DirectoryRemoval in = DirectoryRemoval::read(f.body);
  const std::string& id = in.id;
  const std::string key_hash = sha256_hex(in.key);
  change_directory_store(*state.directory, [&] {
    const auto it = state.directory->entries.find(id);
    // An unknown id and a wrong key both change nothing and get the same ok answer as a removal.
    if (it != state.directory->entries.end() && it->second.keyHash == key_hash) {
      state.directory->entries.erase(it);
      // `id` refers to the request's own string, not to the erased map key, so it is still valid
      // here.
      directory_entry_changed(*state.directory, id);
      save_directory_store(*state.directory);
    }
  });
  return ok_answer();
}

// The url is given only for "public" access; for other entries it is null and comes from the join
// route instead.
json::Value directory_listing(const Entry& e, std::int64_t now) {
  return json_object(
      {{"id", e.id},
       {"name", e.name},
       {"description", e.description},
       {"iconUrl", e.icon ? json::Value("/directory/servers/" + platform::http::percent_encode_segment(e.id) + "/icon")
                          : json::Value(nullptr)},
       {"access", e.access},
       {"version", e.version},
       {"members", e.members},
       {"online", e.online},
       {"live", entry_is_live(e, now)},
       {"url", e.access == "public" ? json::Value(e.url) : json::Value(nullptr)}});
}

Response list_directory_servers(Frame& f, const AppState& state) {
  const auto query = platform::http::parse_form(f.request().query);
  // The query is parsed before the host check, so a malformed one gets this 400 even where the
  // directory is disabled.
  if (!query) return Response::text(400, "Failed to deserialize query string");
  require_directory_host(state);
  std::string q;
  for (const auto& [name, value] : *query) {
    if (name == "q") q = value;  // a repeated name keeps its last value
  }
  const std::string search = directory_search_text(q);
  // One time serves pruning, sorting and the `live` field, so an entry cannot turn stale in the
  // middle of the sort or show a flag that contradicts its place.
  const std::int64_t now = platform::text::now_seconds();

  json::Value servers = json::Value::array();
  bool pruned = false;
  {
    std::lock_guard lock(state.directory->mu);
    pruned = prune_directory_entries(*state.directory, now) > 0;
    if (pruned && !state.directory->shared_change) save_directory_store(*state.directory);
    // Holds pointers into the store's entries, so the lock must stay held until the last one has
    // been turned into JSON.
    std::vector<const Entry*> selected;
    for (const auto& [id, e] : state.directory->entries) {
      if (e.verified && directory_entry_matches(e, search)) selected.push_back(&e);
    }
    // Entries that compare equal keep the order in which the store's map yields them.
    std::stable_sort(selected.begin(), selected.end(),
                     [now](const Entry* a, const Entry* b) { return compare_directory_entries(*a, *b, now) < 0; });
    for (const Entry* e : selected) servers.push_back(directory_listing(*e, now));
  }
  // Cluster mode: the pruning of the shared file, as a change of it.
  if (pruned && state.directory->shared_change)
    change_directory_store(*state.directory, [&] {
      // Pruned again because the lock was released in between; the store is saved only if this
      // pass removes something.
      if (prune_directory_entries(*state.directory, now) > 0) save_directory_store(*state.directory);
    });
  return json_ok(json_object({{"servers", std::move(servers)}}));
}

bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, a signed char of 0x80 or above would be negative and count as a control
    // character. Tab is allowed, and so are bytes from 0x80 up.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

Response directory_server_icon(Frame& f, const AppState& state) {
  const std::string& id = f.param("id");
  require_directory_host(state);
  std::string icon;
  std::string type;
  {
    std::lock_guard lock(state.directory->mu);
    const auto it = state.directory->entries.find(id);
    if (it == state.directory->entries.end() || !it->second.icon) return Response::empty(404);
    // Copied out so that the base64 decoding runs without the lock.
    icon = *it->second.icon;
    type = it->second.iconType.value_or("image/png");
  }
  auto bytes = account_codec::b64_decode(icon, account_codec::B64_STD, account_codec::B64Padding::required);
  if (!bytes) return Response::empty(404);
  // The type comes from the announcement, so it is checked before it becomes a header; a line
  // break in it would end the header early.
  if (!header_value_ok(type)) return Response::text(500, "failed to parse header value");
  Response r;
  r.status = 200;
  r.headers.set("Content-Type", type);
  // Clients may go on showing an old icon for up to ten minutes after a new one is announced.
  r.headers.set("Cache-Control", "public, max-age=600");
  r.body = std::move(*bytes);
  return r;
}

Response join_directory_server(Frame& f, const AppState& state) {
  const std::string& id = f.param("id");
  require_directory_host(state);
  const std::string code = DirectoryJoin::read(f.body).code;
  std::optional<Entry> entry;
  {
    std::lock_guard lock(state.directory->mu);
    const auto it = state.directory->entries.find(id);
    // An unverified entry is treated like an unknown id and gets the same 404. The copy lets the
    // rest run without the lock.
    if (it != state.directory->entries.end() && it->second.verified) entry = it->second;
  }
  if (!entry) throw api_error(404, "SERVER_NOT_FOUND", "Sunucu bulunamadı.");
  // Only "private" access asks for a code. A private entry without a code hash refuses every code,
  // and the entry's id goes into the hash together with the code.
  if (entry->access == "private" && !(entry->codeHash && access_code_hash(entry->id, code) == *entry->codeHash)) {
    // The same wait whether the entry holds a code hash or not; a timer, so no thread waits.
    return answer_after(std::chrono::milliseconds(500),
                        []() -> Response { throw mark_safe(api_error(403, "BAD_CODE", "Katılım kodu yanlış.")); });
  }
  return json_ok(json_object({{"url", entry->url}, {"name", entry->name}}));
}

}  // namespace

platform::http::Router directory_router(const AppState& state) {
  RouteTable routes(state);
  // An announcement's only large field is its icon; the rest fits in a few KiB.
  // The directory's routes take no sign-in: an announcement proves its id with its key.
  routes.post("/directory/announce", "announce_server", announce_server)
      .public_route()
      .json_body()
      .limit(ANNOUNCED_ICON_MAX_BYTES + 64 * 1024);
  routes.post("/directory/remove", "remove_directory_entry", remove_directory_entry)
      .public_route()
      .json_body()
      .limit(SMALL_BODY_LIMIT);
  routes.get("/directory/servers", "list_directory_servers", list_directory_servers).public_route();
  // The `{id}` in the pattern is the name the icon and join handlers pass to f.param, so the two
  // must change together.
  routes.get("/directory/servers/{id}/icon", "directory_server_icon", directory_server_icon).public_route();
  routes.post("/directory/servers/{id}/join", "join_directory_server", join_directory_server)
      .public_route()
      .json_body()
      .limit(SMALL_BODY_LIMIT);
  return routes.build();
}

}  // namespace kovra
