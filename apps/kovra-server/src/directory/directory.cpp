// The server directory: the store of listed servers, the announcements that fill it with their
// address checks, the listing and its search, icons, removal and joining a listed server.
#include "directory/directory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <vector>

#include "access/route_table.h"
#include "accounts/codec.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "http/runtime.h"
#include "http/url.h"
#include "httpclient/httpclient.h"
#include "instance/instance.h"
#include "log/log.h"
#include "ops/read_file.h"
#include "text/utf8.h"

namespace kovra {
namespace json = platform::json;
namespace httpclient = platform::httpclient;

namespace {

constexpr std::string_view LOG_TARGET = "kovra_server::directory";
// An entry seen 719 seconds ago is live and one seen 720 seconds ago is not, because entry_is_live
// compares with a strict less-than.
constexpr std::int64_t LIVE_SECONDS = 720;
constexpr std::int64_t PRUNE_SECONDS = 1209600;  // 14 days
// The comparison in announce_server is strict, so a confirmation 3600 seconds old still counts and
// one 3601 seconds old is checked again.
constexpr std::int64_t RECHECK_SECONDS = 3601;
// Counts characters of base64 text, not image bytes: 368640 characters decode to at most 276480
// bytes.
constexpr std::size_t ICON_MAX_BYTES = 368640;
// Caps how much of an announced server's /instance answer the identity check will read.
constexpr std::size_t INSTANCE_MAX_BYTES = 1024 * 1024;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A value of another type returns false and leaves `out` as it was; read_directory_entry then
// gives up the whole record.
bool read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A missing member and an explicit null both read as "no value"; only a present value of another
// type is a failure.
bool read_opt_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A JSON integer within the signed 64-bit range (the reader holds non-negative ones unsigned).
std::optional<std::int64_t> json_i64(const json::Value& v) {
  // The unsigned case is tested first so that the range check comes before the cast:
  // 9223372036854775808 gives none instead of turning into a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// `out` is written only on success.
bool read_i64(const json::Value& v, std::int64_t& out) {
  const auto n = json_i64(v);
  if (n) out = *n;
  return n.has_value();
}

// Whether the text holds a byte that JSON text must escape: '"', '\\' or a control character.
bool needs_escape(std::string_view text) { return json::plain_string_run(text) != text.size(); }

// JSON text of a string, escaped as the writer escapes; most texts need no escape at all.
void put_string(std::string& out, const std::string& text) {
  if (needs_escape(text)) {
    out += json::write(json::Value(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The key goes out without escaping, so it has to be a plain literal that needs none.
void put_key(std::string& out, const char* key) {
  out += "    \"";
  out += key;
  out += "\": ";
}

// Like put_opt_text and put_int, this ends with a comma and a line feed, so it cannot write the
// last member of an object.
void put_text(std::string& out, const char* key, const std::string& value) {
  put_key(out, key);
  put_string(out, value);
  out += ",\n";
}

void put_opt_text(std::string& out, const char* key, const std::optional<std::string>& value) {
  put_key(out, key);
  if (value) {
    put_string(out, *value);
  } else {
    out += "null";
  }
  out += ",\n";
}

void put_int(std::string& out, const char* key, std::int64_t value) {
  put_key(out, key);
  out += std::to_string(value);
  out += ",\n";
}

// Builds one entry's JSON object in two halves around the icon. When the icon needs no escape,
// `head` ends with its opening quote and `tail` starts with the closing one, and put_store puts
// the entry's own icon text between them. The largest field is thus not copied into the kept text,
// but the text is complete only together with the entry it was built from.
EntryText entry_text(const Entry& e) {
  EntryText t;
  std::string& out = t.head;
  out += "  {\n";
  put_text(out, "id", e.id);
  put_text(out, "keyHash", e.keyHash);
  put_text(out, "name", e.name);
  put_text(out, "description", e.description);
  put_text(out, "url", e.url);
  put_text(out, "access", e.access);
  put_opt_text(out, "codeHash", e.codeHash);
  put_text(out, "version", e.version);
  put_int(out, "members", e.members);
  put_int(out, "online", e.online);
  // Members after the icon go through this pointer: to `tail` when the object is split at the
  // icon, otherwise on to the end of `head`.
  std::string* rest = &out;
  put_key(out, "icon");
  // An icon can be written straight from the entry only if its raw bytes are already valid JSON
  // string content.
  if (e.icon && !needs_escape(*e.icon)) {
    out += '"';
    t.icon_from_entry = true;
    t.tail += '"';
    rest = &t.tail;
  } else if (e.icon) {
    put_string(out, *e.icon);
  } else {
    out += "null";
  }
  *rest += ",\n";
  put_opt_text(*rest, "iconType", e.iconType);
  put_int(*rest, "firstSeen", e.firstSeen);
  put_int(*rest, "lastSeen", e.lastSeen);
  put_key(*rest, "verified");
  *rest += e.verified ? "true,\n" : "false,\n";
  put_int(*rest, "verifiedAt", e.verifiedAt);
  // The last member is put together by hand, because put_text would leave a comma before the
  // closing brace.
  put_key(*rest, "verifiedUrl");
  put_string(*rest, e.verifiedUrl);
  *rest += "\n  }";
  return t;
}

// Hands the store's text to `put` piece by piece, in the map's order; `text_of(id, entry)` gives
// each entry's EntryText, which stays valid at least until the next call.
template <class TextOf, class Put>
void put_store(const DirectoryStore& store, TextOf&& text_of, Put&& put) {
  if (store.entries.empty()) {
    put("[]");
    return;
  }
  put("[\n");
  bool first = true;
  for (const auto& [id, e] : store.entries) {
    // The separator goes before each entry but the first, so no comma follows the last one.
    if (!first) put(",\n");
    first = false;
    const EntryText& t = text_of(id, e);
    put(t.head);
    // The piece refers to the entry's own string, so a caller that collects pieces must leave the
    // entry unchanged until they are used.
    if (t.icon_from_entry) put(*e.icon);
    put(t.tail);
  }
  put("\n]");
}

// Writes every piece, in as few calls as the system takes; the cause when a write fails.
std::error_code write_pieces(int fd, std::vector<iovec>& pieces) {
  // Index of the first piece not yet fully written. The pieces themselves are edited as the write
  // advances, so the vector cannot be reused for a second write.
  std::size_t at = 0;
  while (at < pieces.size()) {
    // One writev call takes at most IOV_MAX pieces; a larger store goes out in several rounds.
    const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + at, count);
    // A signal arrived before anything was written, so the same pieces are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    // With no progress and no error the loop would otherwise repeat forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    auto written = static_cast<std::size_t>(n);
    // Skips the pieces written in full. With pieces of 10 and 20 bytes and 15 written, the first
    // is passed, 5 bytes remain, and the second is then advanced by 5 with 15 left to write.
    while (at < pieces.size() && written >= pieces[at].iov_len) {
      written -= pieces[at].iov_len;
      ++at;
    }
    if (written > 0) {
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + written;
      pieces[at].iov_len -= written;
    }
  }
  return {};
}

// Writes the store to the file, created (mode 0600: the hashes of join codes are in it) or
// truncated; the cause when it fails. The text of an entry is built when the store keeps none
// for it.
std::error_code write_store_file(const std::filesystem::path& path, DirectoryStore& store) {
  // These pieces only point into the kept texts and the entries' icons, so the store must stay
  // unchanged, under its lock, until write_pieces returns.
  std::vector<iovec> pieces;
  // At most four pieces an entry (separator, head, icon, tail) plus the opening and closing
  // brackets.
  pieces.reserve(store.entries.size() * 4 + 2);
  // Returns the text kept for an entry, building it on first use. A save after one announcement
  // therefore rebuilds one entry's text, not the whole directory's. The references must stay valid
  // while texts of later entries are added, since `pieces` already points at the earlier ones.
  const auto kept_text = [&store](const std::string& id, const Entry& e) -> const EntryText& {
    auto it = store.texts.find(id);
    if (it == store.texts.end()) it = store.texts.emplace(id, entry_text(e)).first;
    return it->second;
  };
  put_store(store, kept_text, [&pieces](std::string_view text) {
    // The const_cast is there because iovec has no const form; writev only reads the bytes.
    if (!text.empty()) pieces.push_back({const_cast<char*>(text.data()), text.size()});
  });
  // Texts of entries that left the map.
  if (store.texts.size() > store.entries.size()) {
    // By now every entry has a text, so a larger count means that texts without an entry remain.
    // No piece points at those, so they can go before the write.
    std::erase_if(store.texts, [&store](const auto& item) { return !store.entries.contains(item.first); });
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code failure = write_pieces(fd, pieces);
  // close can report a write error that was held back, so its result counts too, but it does not
  // replace an earlier cause.
  if (::close(fd) != 0 && !failure) failure = {errno, std::generic_category()};
  return failure;
}

// Moves the unreadable file found at start out of the way under a name not yet taken.
bool set_aside(const std::filesystem::path& path) {
  std::error_code ec;
  // With no file there is nothing to move and the save may go on. If the system cannot tell
  // whether it exists, the answer is false and saving stops for this run.
  if (!std::filesystem::exists(path, ec)) return !ec;
  // At second 1700000000 the names tried are "directory.json.unreadable-1700000000", then the same
  // with "-1", up to "-99".
  const std::string base = path.string() + ".unreadable-" + std::to_string(unix_now());
  for (int n = 0; n < 100; ++n) {
    const std::filesystem::path aside = n == 0 ? base : base + "-" + std::to_string(n);
    // A rename replaces an existing target, so a name that is taken, or whose state is unknown, is
    // passed over.
    if (std::filesystem::exists(aside, ec) || ec) continue;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      platform::log::error(LOG_TARGET, "okunamayan " + path.string() + " kenara alınamadı (" + ec.message() +
                                           "); bu çalışmada dizin dosyaya yazılmayacak");
      return false;
    }
    platform::log::warn(LOG_TARGET,
                        "okunamayan " + path.string() + " dosyası " + aside.string() + " olarak saklandı");
    return true;
  }
  platform::log::error(LOG_TARGET, "okunamayan " + path.string() +
                                       " için boş bir ad bulunamadı; bu çalışmada dizin dosyaya yazılmayacak");
  return false;
}

}  // namespace

// Reads one record of the stored file strictly: a missing required member or a wrong type gives
// none, and load_directory_store then treats the whole file as unreadable. Members with other
// names are ignored.
std::optional<Entry> read_directory_entry(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  static const char* const names[17] = {"id",        "keyHash",  "name",     "description", "url",       "access",
                                        "codeHash",  "version",  "members",  "online",      "icon",      "iconType",
                                        "firstSeen", "lastSeen", "verified", "verifiedAt",  "verifiedUrl"};
  // Pointers into `value`, in the order of `names`; null marks a missing member. The index lists
  // below rely on this order, so a new field has to be added in step with them.
  const json::Value* fields[17] = {};
  for (int i = 0; i < 17; ++i) {
    auto it = value.find(names[i]);
    if (it != value.end()) fields[i] = &*it;
  }
  // Indexes 6, 10 and 11 (codeHash, icon, iconType) are left out because they may be missing. The
  // check must come first: the reads below dereference the required pointers without looking.
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 14, 15, 16}) {
    if (!fields[i]) return std::nullopt;
  }
  Entry e;
  if (!read_text(*fields[0], e.id) || !read_text(*fields[1], e.keyHash) || !read_text(*fields[2], e.name) ||
      !read_text(*fields[3], e.description) || !read_text(*fields[4], e.url) || !read_text(*fields[5], e.access) ||
      !read_opt_text(fields[6], e.codeHash) || !read_text(*fields[7], e.version) ||
      !read_i64(*fields[8], e.members) || !read_i64(*fields[9], e.online) || !read_opt_text(fields[10], e.icon) ||
      !read_opt_text(fields[11], e.iconType) || !read_i64(*fields[12], e.firstSeen) ||
      !read_i64(*fields[13], e.lastSeen) || !fields[14]->is_boolean() || !read_i64(*fields[15], e.verifiedAt) ||
      !read_text(*fields[16], e.verifiedUrl)) {
    return std::nullopt;
  }
  e.verified = fields[14]->get<bool>();
  return e;
}

// Gives a store even when the file cannot be used: a missing file means an empty directory, and an
// unreadable one an empty directory with set_aside_pending set. One bad record rejects the whole
// file, so a later save cannot silently drop the records that failed to load.
std::shared_ptr<DirectoryStore> load_directory_store(const std::filesystem::path& data_dir) {
  auto store = std::make_shared<DirectoryStore>();
  store->path = data_dir / "directory.json";
  const auto unreadable = [&](const std::string& fault) {
    platform::log::warn(LOG_TARGET, store->path.string() + " okunamadı (" + fault +
                                        "); dizin boş başlıyor, dosya ilk kayıttan önce kenara alınacak");
    // Loading does not touch the file itself. The flag makes the first save_directory_store move
    // it away before a new file takes its name.
    store->set_aside_pending = true;
    return store;
  };
  std::error_code ec;
  // Only a definite "not there" counts as a fresh start. If the existence test itself fails, the
  // read below is tried and reports the cause.
  if (!std::filesystem::exists(store->path, ec) && !ec) return store;
  std::string text;
  try {
    text = ops::read_whole_file(store->path);
  } catch (const std::exception& e) {
    return unreadable(e.what());
  }
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  json::ParseError error;
  auto parsed = json::parse(text, &error, options);
  if (!parsed) return unreadable(error.message());
  if (!parsed->is_array()) return unreadable("bir dizi değil");
  // Filled apart from the store, so a bad record halfway leaves the store empty rather than partly
  // loaded.
  std::unordered_map<std::string, Entry> entries;
  std::size_t n = 0;
  for (const auto& item : *parsed) {
    ++n;
    auto entry = read_directory_entry(item);
    if (!entry) return unreadable(std::to_string(n) + ". kayıt okunamadı");
    // Copied first, because the entry that holds the id is moved away in the next statement.
    std::string id = entry->id;
    // If two records carry the same id, the later one wins.
    entries.insert_or_assign(std::move(id), std::move(*entry));
  }
  store->entries = std::move(entries);
  return store;
}

// Gives the same text that write_store_file writes, but builds each entry anew and leaves the kept
// texts alone, so it works on a const store.
std::string directory_store_text(const DirectoryStore& store) {
  std::string out;
  EntryText scratch;
  put_store(
      store,
      [&scratch](const std::string&, const Entry& e) -> const EntryText& {
        // One scratch text is enough here: each piece is appended to `out` before the next entry
        // is asked for.
        scratch = entry_text(e);
        return scratch;
      },
      [&out](std::string_view text) { out += text; });
  return out;
}

// Writes the whole store to a temporary file and renames it over the real one, so a failed write
// leaves the old file intact. Call it under the store's lock, after directory_entry_changed for
// every entry that was modified. A failure is not reported to the caller; it is logged and
// remembered in save_failing.
void save_directory_store(DirectoryStore& store) {
  if (store.saving_disabled) return;
  // Moving the unreadable file must succeed before anything is written under its name. If it
  // fails, saving stays off for this store, so the contents of that file are not overwritten.
  if (store.set_aside_pending) {
    if (!set_aside(store.path)) {
      store.saving_disabled = true;
      return;
    }
    store.set_aside_pending = false;
  }
  std::filesystem::path tmp = store.path;
  // "directory.json" becomes "directory.json.tmp" in the same directory, which keeps the rename
  // within one file system.
  tmp.replace_extension(".json.tmp");
  std::error_code failure = write_store_file(tmp, store);
  // The rename happens only after a complete write; readers of the path see either the old file or
  // the new one.
  if (!failure) std::filesystem::rename(tmp, store.path, failure);
  if (failure) {
    // The file keeps what it held; the map keeps the change, and the next save that succeeds
    // writes it all. A disk that stays full fails every save: the first failure is logged.
    std::error_code ignored;
    // remove would also delete an empty directory, so a directory found under the temporary name
    // is left in place. symlink_status looks at the name itself and does not follow a link.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(tmp, ignored))) {
      std::filesystem::remove(tmp, ignored);
    }
    if (!store.save_failing) {
      platform::log::error(LOG_TARGET, store.path.string() + " yazılamadı (" + failure.message() +
                                           "); değişiklikler bellekte, sonraki kayıtta yazılacak");
    }
    store.save_failing = true;
    return;
  }
  // Logged once, on the first save that succeeds after a run of failed ones.
  if (store.save_failing) platform::log::info(LOG_TARGET, store.path.string() + " yeniden yazıldı");
  store.save_failing = false;
}

// Drops the text kept for an entry. Every change of an entry's fields needs this call before the
// next save; without it write_store_file would write the old text again.
void directory_entry_changed(DirectoryStore& store, const std::string& id) { store.texts.erase(id); }

// Replaces the entries in memory by those of the file; change_store calls it before each change in
// cluster mode.
void reread_directory_store(DirectoryStore& store) {
  auto fresh = load_directory_store(store.path.parent_path());
  // If the file cannot be read now, the entries in memory stay. The flag of the fresh store is
  // dropped with it, so this alone does not cause the file to be set aside.
  if (fresh->set_aside_pending) return;
  store.entries = std::move(fresh->entries);
  // The kept texts were built from the replaced entries and may not match the new ones.
  store.texts.clear();
}

namespace {

// Runs `change` under the store's lock; in cluster mode as the one change of the shared file at
// this moment, on the file as it is now.
template <class F>
void change_store(DirectoryStore& store, F&& change) {
  // The lock is taken inside the function given to shared_change, not around that call. If
  // `change` throws, as announce_server does on a wrong key, the guard still releases the lock.
  const auto locked = [&] {
    std::lock_guard lock(store.mu);
    // Rereading first keeps changes that other processes made to the file. It also replaces the
    // map, so iterators and pointers into the entries taken before this point are no longer valid.
    if (store.shared_change) reread_directory_store(store);
    change();
  };
  if (store.shared_change)
    store.shared_change(locked);
  else
    locked();
}

}  // namespace

// A lastSeen later than `now` gives a negative age and counts as live.
bool entry_is_live(const Entry& entry, std::int64_t now) { return now - entry.lastSeen < LIVE_SECONDS; }

// Orders the listing: live entries first, then more online, then more members, then the name
// without regard to letter case. Negative means that `a` comes first. One sort must use a single
// `now`, or an entry could change from live to not live between two comparisons.
int compare_directory_entries(const Entry& a, const Entry& b, std::int64_t now) {
  const bool live_a = entry_is_live(a, now);
  const bool live_b = entry_is_live(b, now);
  if (live_a != live_b) return live_a ? -1 : 1;
  if (a.online != b.online) return a.online > b.online ? -1 : 1;
  if (a.members != b.members) return a.members > b.members ? -1 : 1;
  // Byte order of UTF-8 is code point order.
  const int c = unicode_lower(a.name).compare(unicode_lower(b.name));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Removes entries not seen for PRUNE_SECONDS or longer and returns how many went. The caller holds
// the lock and does the saving.
std::size_t prune_directory_entries(DirectoryStore& store, std::int64_t now) {
  return std::erase_if(store.entries, [&store, now](const auto& item) {
    if (now - item.second.lastSeen < PRUNE_SECONDS) return false;
    // Called while the item still exists, since its key is the id to drop.
    directory_entry_changed(store, item.first);
    return true;
  });
}

// A query has to pass through here before directory_entry_matches, which lowers only the entry's
// side of the comparison.
std::string directory_search_text(std::string_view q) { return unicode_lower(trim_unicode_ws(q)); }

// An empty search matches every entry; otherwise the text must occur somewhere in the name or the
// description.
bool directory_entry_matches(const Entry& entry, std::string_view search) {
  if (search.empty()) return true;
  return unicode_lower(entry.name).find(search) != std::string::npos ||
         unicode_lower(entry.description).find(search) != std::string::npos;
}

// Fills a card from untrusted JSON. Only an unusable id, key or url rejects the announcement; any
// other field that is missing or malformed falls back to a default or stays unset. The sizes are
// tested after trimming and cutting, so an id of seven letters padded with spaces is still too
// short.
std::optional<Announcement> read_announcement(const json::Value& body) {
  // The text fields: trimmed or not, cut to a number of characters (0: not cut), and what a
  // missing one (or one of another type) becomes.
  struct TextRule {
    const char* key;
    // A pointer to member lets one loop fill all the text fields from the table.
    std::string Entry::*field;
    bool trim;
    std::size_t max_chars;
    const char* missing;
  };
  static const TextRule rules[] = {
      {"id", &Entry::id, true, 64, ""},
      {"name", &Entry::name, true, 60, "Kovra Server"},
      {"description", &Entry::description, true, 400, ""},
      {"url", &Entry::url, true, 300, ""},
      {"version", &Entry::version, true, 32, ""},
  };
  Announcement a;
  Entry& card = a.card;
  for (const auto& rule : rules) {
    const json::Value* v = find_member(body, rule.key);
    if (!v || !v->is_string()) {
      card.*rule.field = rule.missing;
      continue;
    }
    // A view into the body; trimming and cutting only narrow it, and the copy is made once at the
    // end.
    std::string_view text = v->get_ref<const std::string&>();
    // Trimming comes before cutting so that leading spaces do not use up the allowance: 10 spaces
    // and 60 letters keep all 60 letters as a name.
    if (rule.trim) text = trim_unicode_ws(text);
    // The limit counts code points, not bytes, so a multi-byte character is not split; 60
    // characters of a name can take up to 240 bytes.
    if (rule.max_chars) text = platform::text::first_code_points(text, rule.max_chars);
    card.*rule.field = std::string(text);
  }
  while (!card.url.empty() && card.url.back() == '/') card.url.pop_back();
  // The key is taken exactly as sent.
  a.key = body_str(body, "key");
  // The url is an origin, so that the identity check asks exactly its "/instance" and nothing
  // else of the host.
  if (card.id.size() < 8 || a.key.size() < 16 || !parse_directory_origin(card.url)) return std::nullopt;

  const json::Value* access = find_member(body, "access");
  // A missing value, another type and another spelling such as "Private" all count as public.
  card.access = access && access->is_string() && access->get_ref<const std::string&>() == "private" ? "private" : "public";
  const json::Value* code_hash = find_member(body, "codeHash");
  // Only the length is checked here. A text of another length leaves the card without a hash, and
  // join_directory_server then refuses every code if the card is private.
  if (code_hash && code_hash->is_string() && code_hash->get_ref<const std::string&>().size() == 64) {
    card.codeHash = code_hash->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"members", &Entry::members}, std::pair{"online", &Entry::online}}) {
    const json::Value* v = find_member(body, key);
    const auto n = v ? json_i64(*v) : std::nullopt;
    // Missing, non-integer, negative and out-of-range counts all become 0.
    card.*field = n && *n > 0 ? *n : 0;
  }
  const json::Value* icon = find_member(body, "icon");
  if (icon && icon->is_string()) {
    const auto& text = icon->get_ref<const std::string&>();
    // The length is tested first, so larger texts are not decoded at all. The decoded bytes serve
    // only as a test: the card keeps the base64 text, which directory_server_icon decodes again.
    if (text.size() <= ICON_MAX_BYTES &&
        account_codec::b64_decode(text, account_codec::B64_STD, account_codec::B64Padding::required)) {
      card.icon = text;
    }
  }
  const json::Value* icon_type = find_member(body, "iconType");
  if (icon_type && icon_type->is_string()) {
    const auto& type = icon_type->get_ref<const std::string&>();
    // A type outside this list leaves iconType unset, and the icon is then served as image/png.
    if (type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "image/gif") card.iconType = type;
  }
  return a;
}

bool instance_answer_confirms(const httpclient::Response& answer, std::string_view id) {
  // verify_directory_entry does not follow redirects, so a 3xx answer arrives here and fails.
  if (answer.status < 200 || answer.status > 299) return false;
  const auto value = json::parse(answer.body);
  if (!value || !value->is_object()) return false;
  const auto it = value->find("id");
  return it != value->end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

namespace {

// An empty text is not a number, so the result is false for it.
bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dotted IPv4 address in its one canonical form: four decimal numbers of 0 to 255 without
// leading zeros.
bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (!ascii_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // The loop accepts any number of parts; "127.1" has two and fails here.
  return parts == 4;
}

// A DNS name of letters, digits and hyphens in non-empty labels; a name whose last label is
// numeric (as in "127.1" or "0x7f.1") is read as an IPv4 address by resolvers and must then be
// written canonically.
bool usable_host_name(std::string_view host) {
  // 253 characters for a name and 63 for a label are the limits of DNS.
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  std::string_view rest = host;
  for (;;) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    // Empty labels cover a leading dot, two dots in a row and a trailing dot: "example.com." ends
    // in an empty label and is refused.
    if (last.empty() || last.size() > 63) return false;
    for (char c : last) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const bool numeric = ascii_digits(last) || last.starts_with("0x") || last.starts_with("0X");
  return !numeric || canonical_ipv4(host);
}

// The four bytes of an IPv4 address: whether the identity check may contact it.
bool public_ipv4(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;          // this network, private, loopback
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return false;                // shared address space (carrier NAT)
  if (a[0] == 169 && a[1] == 254) return false;                        // link-local
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;                // private
  if (a[0] == 192 && a[1] == 168) return false;                        // private
  // The mask ignores the lowest bit, so both 198.18 and 198.19 match.
  if (a[0] == 198 && (a[1] & 0xfe) == 18) return false;                // benchmarking
  if ((a[0] & 0xf0) == 224) return false;                              // multicast
  if ((a[0] & 0xf0) == 240) return false;                              // reserved, broadcast
  return true;
}

}  // namespace

std::optional<DirectoryOrigin> parse_directory_origin(std::string_view url) {
  DirectoryOrigin origin;
  if (url.starts_with("https://")) {
    origin.https = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (url.ends_with('/')) url.remove_suffix(1);  // the empty path written as "/"
  std::string_view host;
  std::string_view port;
  if (url.starts_with('[')) {
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(1, close - 1);
    const std::string_view after = url.substr(close + 1);
    if (!after.empty()) {
      // After the closing bracket only a port may follow.
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    unsigned char bytes[16];
    // The character set refuses a zone such as "%eth0", and 45 is the longest text form of an IPv6
    // address. inet_pton then decides whether the form is right; the bytes it writes are not used.
    if (host.empty() || host.size() > 45 ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
        inet_pton(AF_INET6, std::string(host).c_str(), bytes) != 1) {
      return std::nullopt;
    }
  } else {
    // The first colon splits host and port, so a second one lands in the port and fails the digit
    // test. An IPv6 address therefore needs its brackets.
    const std::size_t colon = url.find(':');
    host = url.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = url.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!usable_host_name(host)) return std::nullopt;
  }
  if (port.empty()) {
    origin.port = origin.https ? 443 : 80;
  } else {
    // The cap of five digits keeps stoi in range; leading zeros are accepted, so "00080" is port
    // 80.
    if (!ascii_digits(port) || port.size() > 5) return std::nullopt;
    const int n = std::stoi(std::string(port));
    // Rejects port 0 and values from 65536 to 99999, so the cast below loses nothing.
    if (n < 1 || n > 65535) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(n);
  }
  origin.host = std::string(host);
  return origin;
}

// Decides whether the identity check may contact an address given as text. A text that is neither
// IPv4 nor IPv6 counts as not public.
bool is_public_address(std::string_view address) {
  const std::string text(address);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return public_ipv4(b);
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  // The forms that carry an IPv4 address in their last four bytes reach it, and are judged by it:
  // IPv4-compatible (::a.b.c.d, with :: and ::1 among them), IPv4-mapped, IPv4-translated and
  // the NAT64 well-known prefix.
  static constexpr unsigned char EMBEDDING[][12] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
      {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0},
      {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& prefix : EMBEDDING) {
    if (std::memcmp(b, prefix, sizeof prefix) == 0) return public_ipv4(b + 12);
  }
  if (b[0] == 0x20 && b[1] == 0x02) return public_ipv4(b + 2);  // 6to4: 2002:aabb:ccdd::/48
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    // Teredo: the relay server's address, then the client's with its bits inverted.
    const unsigned char client[4] = {static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                                     static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])};
    return public_ipv4(b + 4) && public_ipv4(client);
  }
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1) return false;  // local NAT64
  // Covers fe80 to febf, since only the top two bits of the second byte are compared.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                          // link-local
  // Ignores the lowest bit of the first byte, so fc and fd both match.
  if ((b[0] & 0xfe) == 0xfc) return false;                                          // unique-local
  if (b[0] == 0xff) return false;                                                   // multicast
  return true;
}

// Gives the host's IPv4 and IPv6 addresses as text, without repeats and in the resolver's order. A
// failed lookup gives an empty list, which verify_directory_entry takes as a failed check.
std::vector<std::string> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // Stays null for other address families, and the result is then skipped.
    const void* where = nullptr;
    if (ai->ai_family == AF_INET) {
      where = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      where = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (where && inet_ntop(ai->ai_family, where, text, sizeof text) &&
        std::find(out.begin(), out.end(), text) == out.end()) {
      out.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// Blocks on name resolution and the network, so announce_server runs it on a blocking thread. The
// store's lock is not held during the exchange; the entry is looked up again afterwards, because
// it may have changed in the meantime.
void verify_directory_entry(const std::string& url, const std::string& id, const std::shared_ptr<DirectoryStore>& store,
                            bool allow_private_addresses) {
  bool confirmed = false;
  try {
    // The host is resolved once, here: every address it gives must be one the check may
    // contact, and the request goes to the first of them, not to a second resolution.
    const auto origin = parse_directory_origin(url);
    const auto addresses = origin ? resolve_host(origin->host, origin->port) : std::vector<std::string>{};
    // One address that is not public is enough to refuse the host. The empty list is tested apart,
    // because all_of is true for it and front() needs an element.
    const bool allowed =
        !addresses.empty() && (allow_private_addresses || std::all_of(addresses.begin(), addresses.end(),
                                                                      [](const auto& a) { return is_public_address(a); }));
    if (allowed) {
      httpclient::Request request;
      request.method = "GET";
      // read_announcement has removed trailing slashes, so exactly one slash stands before
      // "instance".
      request.url = url + "/instance";
      request.timeout = std::chrono::seconds(10);
      // A redirect could lead to a host whose addresses were not examined here.
      request.follow_redirects = false;
      request.max_body_bytes = INSTANCE_MAX_BYTES;
      request.connect_address = addresses.front();
      confirmed = instance_answer_confirms(httpclient::send(request), id);
    }
  } catch (const std::exception&) {
    confirmed = false;
  }
  change_store(*store, [&] {
    const auto it = store->entries.find(id);
    // The outcome belongs to the url that was asked. If the server was removed or announced
    // another url meanwhile, the result is dropped and nothing is saved.
    if (it != store->entries.end() && it->second.url == url) {
      directory_entry_changed(*store, id);
      it->second.verified = confirmed;
      // Set for a failed check as well. announce_server looks at this time only when the entry is
      // verified, so a failed check is repeated at the next announcement.
      it->second.verifiedAt = unix_now();
      it->second.verifiedUrl = url;
      save_directory_store(*store);
    }
  });
  if (!confirmed) {
    platform::log::warn(LOG_TARGET, "dizin: " + log_escaped(url) + " doğrulanamadı (kimlik " + log_escaped(id) + ")");
  }
}

// Makes announced text fit on one log line: a line feed becomes "\x0a", and a backslash is doubled
// so that an escape can be told from the same characters in the text. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 readable.
std::string log_escaped(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be taken for control
    // characters.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// --- routes ----------------------------------------------------------------------------------

namespace {

using platform::http::Request;
using platform::http::Response;

// Every directory route answers this unless the server hosts the directory.
void require_directory_host(const AppState& state) {
  // Reads the setting at each request, so the answer follows the current settings snapshot.
  if (!settings_snapshot(state).directory_host) {
    throw api_error(404, "DIRECTORY_DISABLED", "Bu sunucu sunucu tarayıcısı dizini barındırmıyor.");
  }
}

Response ok_answer() { return json_ok(json_object({{"ok", true}})); }

// Adds or refreshes a server's entry. The first announcement of an id binds it to the hash of its
// key, and later ones must bring the same key. A new entry stays out of the listing until
// verify_directory_entry, started after the lock is released, has confirmed its address.
Response announce_server(Frame& f, AppState& state) {
  const json::Value& body = f.body;
  require_directory_host(state);
  auto announced = read_announcement(body);
  if (!announced) throw api_error(400, "BAD_ANNOUNCE", "Eksik ya da geçersiz duyuru (id, key, url).");
  Entry& card = announced->card;
  const std::string key_hash = sha256_hex(announced->key);
  bool check = false;
  change_store(*state.directory, [&] {
    const std::int64_t now = unix_now();
    // Inserts an empty entry if the id is new; otherwise gives the existing one, whose key is then
    // compared.
    auto [it, inserted] = state.directory->entries.try_emplace(card.id);
    Entry& e = it->second;
    if (inserted) {
      e.id = card.id;
      e.keyHash = key_hash;
      e.firstSeen = now;
    } else if (e.keyHash != key_hash) {
      // Thrown before any field is touched, and only for an entry that already existed, so a
      // refused announcement leaves the directory as it was.
      throw api_error(403, "BAD_KEY", "Bu sunucu kimliği başka bir anahtarla kayıtlı.");
    }
    directory_entry_changed(*state.directory, it->first);
    e.name = std::move(card.name);
    e.description = std::move(card.description);
    e.access = std::move(card.access);
    // Optional fields are replaced too: an announcement without a code hash or icon clears the
    // previous one.
    e.codeHash = std::move(card.codeHash);
    e.version = std::move(card.version);
    e.members = card.members;
    e.online = card.online;
    e.icon = std::move(card.icon);
    e.iconType = std::move(card.iconType);
    e.lastSeen = now;
    if (e.url != card.url) {
      // Copied, not moved, because card.url is needed again for the check started below; card.id
      // is left in place for the same reason.
      e.url = card.url;
      // A changed address takes the server out of the listing at once, until the new address is
      // confirmed.
      e.verified = false;
      check = true;
    } else {
      // With an unchanged url a recent confirmation is enough. When it is too old a new check
      // starts, but the entry stays verified and listed until that check ends.
      check = !(e.verified && e.verifiedUrl == e.url && now - e.verifiedAt < RECHECK_SECONDS);
    }
    save_directory_store(*state.directory);
  });
  if (check) {
    // The task gets its own copies and a share of the store, since it may run after this request
    // has ended.
    runtime().spawn_blocking([url = card.url, id = card.id, store = state.directory,
                              allow_private = settings_snapshot(state).directory_allow_private_addresses] {
      verify_directory_entry(url, id, store, allow_private);
    });
  }
  return ok_answer();
}

// Removes an entry when the key fits. The answer is the same for an unknown id and a wrong key, so
// it does not tell which of the two it was.
Response remove_directory_entry(Frame& f, AppState& state) {
  const json::Value& body = f.body;
  require_directory_host(state);
  const std::string id(body_str(body, "id"));
  const std::string key_hash = sha256_hex(body_str(body, "key"));
  change_store(*state.directory, [&] {
    const auto it = state.directory->entries.find(id);
    if (it != state.directory->entries.end() && it->second.keyHash == key_hash) {
      state.directory->entries.erase(it);
      // `id` is this function's own string, so it is still valid after the entry has been erased.
      directory_entry_changed(*state.directory, id);
      save_directory_store(*state.directory);
    }
  });
  return ok_answer();
}

// The public view of an entry. A private server's url is null here and is given out by
// join_directory_server once the code fits. The id is percent-encoded because it is announced text
// and may hold characters such as a slash.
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

Response list_directory_servers(Frame& f, AppState& state) {
  const auto query = platform::http::parse_form(f.request().query);
  // The query is parsed before the host check, so a malformed one gets 400 even where the
  // directory is disabled.
  if (!query) return Response::text(400, "Failed to deserialize query string");
  require_directory_host(state);
  std::string q;
  for (const auto& [name, value] : *query) {
    if (name == "q") q = value;  // a repeated name keeps its last value
  }
  const std::string search = directory_search_text(q);
  const std::int64_t now = unix_now();

  json::Value servers = json::Value::array();
  bool pruned = false;
  {
    std::lock_guard lock(state.directory->mu);
    // Pruning comes before the pointers into the map are collected, as it would leave some of them
    // dangling.
    pruned = prune_directory_entries(*state.directory, now) > 0;
    // In cluster mode the file may be written only inside change_store, which takes the same lock
    // itself and so has to wait until this block has ended.
    if (pruned && !state.directory->shared_change) save_directory_store(*state.directory);
    // Pointers instead of copies spare the icons; they are used only while the lock is held.
    std::vector<const Entry*> selected;
    for (const auto& [id, e] : state.directory->entries) {
      if (e.verified && directory_entry_matches(e, search)) selected.push_back(&e);
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [now](const Entry* a, const Entry* b) { return compare_directory_entries(*a, *b, now) < 0; });
    for (const Entry* e : selected) servers.push_back(directory_listing(*e, now));
  }
  // Cluster mode: the pruning of the shared file, as a change of it.
  if (pruned && state.directory->shared_change)
    change_store(*state.directory, [&] {
      // Pruned a second time because change_store has just reread the file, which may hold the old
      // entries again. If another process has already removed them, nothing is saved.
      if (prune_directory_entries(*state.directory, now) > 0) save_directory_store(*state.directory);
    });
  return json_ok(json_object({{"servers", std::move(servers)}}));
}

// Refuses control characters other than TAB, such as a line feed that would end the header.
// iconType can also come from directory.json, where read_directory_entry accepts any text.
bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

Response directory_server_icon(Frame& f, AppState& state) {
  const std::string& id = f.param("id");
  require_directory_host(state);
  std::string icon;
  std::string type;
  {
    std::lock_guard lock(state.directory->mu);
    const auto it = state.directory->entries.find(id);
    if (it == state.directory->entries.end() || !it->second.icon) return Response::empty(404);
    // Copied so that the decoding runs without holding the lock.
    icon = *it->second.icon;
    type = it->second.iconType.value_or("image/png");
  }
  auto bytes = account_codec::b64_decode(icon, account_codec::B64_STD, account_codec::B64Padding::required);
  // Announced icons were tested for valid base64, but one loaded from the file was not.
  if (!bytes) return Response::empty(404);
  if (!header_value_ok(type)) return Response::text(500, "failed to parse header value");
  Response r;
  r.status = 200;
  r.headers.set("Content-Type", type);
  // A client may go on showing the old icon for up to ten minutes after it changes.
  r.headers.set("Cache-Control", "public, max-age=600");
  r.body = std::move(*bytes);
  return r;
}

// Gives out a listed server's url and name. A public server needs no code; for a private one the
// hash of the id and code must equal the announced codeHash.
Response join_directory_server(Frame& f, AppState& state) {
  const std::string& id = f.param("id");
  const json::Value& body = f.body;
  require_directory_host(state);
  const std::string code(body_str(body, "code"));
  std::optional<Entry> entry;
  {
    std::lock_guard lock(state.directory->mu);
    const auto it = state.directory->entries.find(id);
    // An unverified entry is answered like an unknown one, in line with the listing, which leaves
    // it out. The copy lets the rest run without the lock.
    if (it != state.directory->entries.end() && it->second.verified) entry = it->second;
  }
  if (!entry) throw api_error(404, "SERVER_NOT_FOUND", "Sunucu bulunamadı.");
  // A private entry without a code hash refuses every code, since there is nothing to compare
  // with.
  if (entry->access == "private" && !(entry->codeHash && access_code_hash(entry->id, code) == *entry->codeHash)) {
    // The same wait whether the entry holds a code hash or not; a timer, so no thread waits.
    return answer_after(std::chrono::milliseconds(500), []() -> Response {
      throw mark_safe(api_error(403, "BAD_CODE", "Katılım kodu yanlış."));
    });
  }
  return json_ok(json_object({{"url", entry->url}, {"name", entry->name}}));
}

}  // namespace

platform::http::Router directory_router(const AppState& state) {
  // The announce route's body limit is the icon limit plus 64 KiB, 434176 bytes; the limit on the
  // icon alone is applied later by read_announcement.
  RouteTable routes(state);
  // An announcement's only large field is its icon; the rest fits in a few KiB.
  // The directory's routes take no sign-in: an announcement proves its id with its key.
  routes.post("/directory/announce", "announce_server", announce_server)
      .public_route()
      .json_body()
      .limit(ICON_MAX_BYTES + 64 * 1024);
  routes.post("/directory/remove", "remove_directory_entry", remove_directory_entry)
      .public_route()
      .json_body()
      .limit(SMALL_BODY_LIMIT);
  routes.get("/directory/servers", "list_directory_servers", list_directory_servers).public_route();
  routes.get("/directory/servers/{id}/icon", "directory_server_icon", directory_server_icon).public_route();
  routes.post("/directory/servers/{id}/join", "join_directory_server", join_directory_server)
      .public_route()
      .json_body()
      .limit(SMALL_BODY_LIMIT);
  return routes.build();
}

}  // namespace kovra
