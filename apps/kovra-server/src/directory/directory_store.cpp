// The directory's store: directory.json read at start, written whole after every change, and
// read again in cluster mode where the servers share it.
#include "directory/directory_store.h"

#include "log/log.h"
#include "ops/read_file.h"
#include "text/time.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>
#include <vector>

namespace kovra {
namespace json = platform::json;

namespace {

// Compared with `>=` in the pruning: an entry exactly this old already goes.
constexpr std::int64_t PRUNE_SECONDS = 1209600;  // 14 days

bool read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// An absent key and a null both clear `out` and count as read; only a value of another type fails,
// and `out` then keeps what it held.
bool read_opt_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_i64(const json::Value& v, std::int64_t& out) {
  const auto n = json::int64_of(v);
  if (n) out = *n;
  return n.has_value();
}

// Whether the text holds a byte that JSON text must escape: '"', '\\' or a control character.
bool needs_escape(std::string_view text) { return json::plain_string_run(text) != text.size(); }

void put_key(std::string& out, const char* key) {
  out += "    \"";
  out += key;
  out += "\": ";
}

// The comma and line feed are part of every put_* line with a key, so none of these helpers can
// write an object's last key.
void put_text(std::string& out, const char* key, const std::string& value) {
  put_key(out, key);
  json::write_string(out, value);
  out += ",\n";
}

// A string, or null.
void put_opt_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json::write_string(out, *value);
  } else {
    json::write_to(out, json::Value());
  }
}

void put_opt_text(std::string& out, const char* key, const std::optional<std::string>& value) {
  put_key(out, key);
  put_opt_string(out, value);
  out += ",\n";
}

void put_value(std::string& out, const char* key, const json::Value& value) {
  put_key(out, key);
  json::write_to(out, value);
  out += ",\n";
}

// Builds the text in the order of Entry's fields, which is also the order of the keys in the file.
// Any change to `e` makes the result stale, except that an icon written from the entry is not in
// it at all.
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
  put_value(out, "members", e.members);
  put_value(out, "online", e.online);
  // Where the text after the icon goes: on in `head`, or in `tail` once the icon is left out, so
  // that put_store can place the icon's bytes between the two.
  std::string* rest = &out;
  put_key(out, "icon");
  if (e.icon && !needs_escape(*e.icon)) {
    out += '"';
    t.icon_from_entry = true;
    t.tail += '"';
    rest = &t.tail;
  } else {
    put_opt_string(out, e.icon);
  }
  *rest += ",\n";
  put_opt_text(*rest, "iconType", e.iconType);
  put_value(*rest, "firstSeen", e.firstSeen);
  put_value(*rest, "lastSeen", e.lastSeen);
  put_value(*rest, "verified", e.verified);
  put_value(*rest, "verifiedAt", e.verifiedAt);
  // The last key is written by hand because put_text would leave a comma before the closing brace.
  put_key(*rest, "verifiedUrl");
  json::write_string(*rest, e.verifiedUrl);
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
    if (!first) put(",\n");
    first = false;
    const EntryText& t = text_of(id, e);
    put(t.head);
    if (t.icon_from_entry) put(*e.icon);
    put(t.tail);
  }
  put("\n]");
}

// Writes every piece, in as few calls as the system takes; the cause when a write fails.
std::error_code write_pieces(int fd, std::vector<iovec>& pieces) {
  // `at` is the first piece not yet fully written. A call may stop in the middle of a piece: with
  // pieces of 10 and 20 bytes and 15 written, the first is passed, 5 bytes remain, and the second
  // then starts 5 bytes further on with 15 left.
  std::size_t at = 0;
  while (at < pieces.size()) {
    // writev refuses more than IOV_MAX pieces in one call, so a large store takes several rounds.
    const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    // Without this a call that writes nothing would repeat forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    auto written = static_cast<std::size_t>(n);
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
  // The pieces only point into the entries' icons and the kept texts, so neither may change until
  // the write is over. Adding texts meanwhile is fine: an unordered_map keeps its elements in
  // place even when it rehashes.
  std::vector<iovec> pieces;
  // At most four pieces for each entry (separator, head, icon, tail) and two for the brackets.
  // Three entries give 3 * 4 + 2 = 14, one more than needed since the first has no separator.
  pieces.reserve(store.entries.size() * 4 + 2);
  const auto kept_text = [&store](const std::string& id, const Entry& e) -> const EntryText& {
    auto it = store.texts.find(id);
    if (it == store.texts.end()) it = store.texts.emplace(id, entry_text(e)).first;
    return it->second;
  };
  put_store(store, kept_text, [&pieces](std::string_view text) {
    // writev takes a pointer to non-const but only reads from it. Empty tails and icons are left
    // out, so a result of 0 can't come from a batch of empty pieces.
    if (!text.empty()) pieces.push_back({const_cast<char*>(text.data()), text.size()});
  });
  // Texts of entries that left the map.
  if (store.texts.size() > store.entries.size()) {
    // Every entry has a text by now, so a larger count means leftovers. Erasing them leaves the
    // other elements, and the pieces that point at them, where they are.
    std::erase_if(store.texts, [&store](const auto& item) { return !store.entries.contains(item.first); });
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code failure = write_pieces(fd, pieces);
  // close can report a write error that came late, so it counts as a failure too; an earlier cause
  // is kept.
  if (::close(fd) != 0 && !failure) failure = {errno, std::generic_category()};
  return failure;
}

// Moves the unreadable file found at start out of the way under a name not yet taken.
bool set_aside(const std::filesystem::path& path) {
  std::error_code ec;
  // A file that is gone by now needs no move and counts as success; a lookup that fails gives
  // false, which makes the caller stop saving.
  if (!std::filesystem::exists(path, ec)) return !ec;
  const std::string base = path.string() + ".unreadable-" + std::to_string(platform::text::now_seconds());
  for (int n = 0; n < 100; ++n) {
    const std::filesystem::path aside = n == 0 ? base : base + "-" + std::to_string(n);
    // rename would silently replace a file of that name, so a name that is taken or can't be
    // checked is passed over for the next: the base, then "-1" up to "-99".
    if (std::filesystem::exists(aside, ec) || ec) continue;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      platform::log::error(DIRECTORY_LOG_TARGET, "okunamayan " + path.string() + " kenara alınamadı (" + ec.message() +
                                                     "); bu çalışmada dizin dosyaya yazılmayacak");
      return false;
    }
    platform::log::warn(DIRECTORY_LOG_TARGET,
                        "okunamayan " + path.string() + " dosyası " + aside.string() + " olarak saklandı");
    return true;
  }
  platform::log::error(DIRECTORY_LOG_TARGET,
                       "okunamayan " + path.string() +
                           " için boş bir ad bulunamadı; bu çalışmada dizin dosyaya yazılmayacak");
  return false;
}

}  // namespace

// The positions in `names` are the indexes used below, so a new field needs its place in the name
// list, the required list and the reads alike.
std::optional<Entry> read_directory_entry(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  static const char* const names[17] = {"id",        "keyHash",  "name",     "description", "url",        "access",
                                        "codeHash",  "version",  "members",  "online",      "icon",       "iconType",
                                        "firstSeen", "lastSeen", "verified", "verifiedAt",  "verifiedUrl"};
  const json::Value* fields[17] = {};
  for (int i = 0; i < 17; ++i) {
    auto it = value.find(names[i]);
    if (it != value.end()) fields[i] = &*it;
  }
  // 6, 10 and 11 are left out: codeHash, icon and iconType may be absent. A null in a required
  // field passes here but fails its typed read.
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 14, 15, 16}) {
    if (!fields[i]) return std::nullopt;
  }
  Entry e;
  if (!read_text(*fields[0], e.id) || !read_text(*fields[1], e.keyHash) || !read_text(*fields[2], e.name) ||
      !read_text(*fields[3], e.description) || !read_text(*fields[4], e.url) || !read_text(*fields[5], e.access) ||
      !read_opt_text(fields[6], e.codeHash) || !read_text(*fields[7], e.version) || !read_i64(*fields[8], e.members) ||
      !read_i64(*fields[9], e.online) || !read_opt_text(fields[10], e.icon) || !read_opt_text(fields[11], e.iconType) ||
      !read_i64(*fields[12], e.firstSeen) || !read_i64(*fields[13], e.lastSeen) || !fields[14]->is_boolean() ||
      !read_i64(*fields[15], e.verifiedAt) || !read_text(*fields[16], e.verifiedUrl)) {
    return std::nullopt;
  }
  e.verified = fields[14]->get<bool>();
  return e;
}

std::shared_ptr<DirectoryStore> load_directory_store(const std::filesystem::path& data_dir) {
  auto store = std::make_shared<DirectoryStore>();
  store->path = data_dir / "directory.json";
  const auto unreadable = [&](const std::string& fault) {
    platform::log::warn(DIRECTORY_LOG_TARGET, store->path.string() + " okunamadı (" + fault +
                                                  "); dizin boş başlıyor, dosya ilk kayıttan önce kenara alınacak");
    store->set_aside_pending = true;
    return store;
  };
  std::error_code ec;
  // Only a file known to be missing gives a plain empty store. When the lookup itself fails, the
  // read below is tried, and its failure marks the file to be set aside.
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
  // Filled apart from the store, so that one bad record leaves the store empty instead of half
  // loaded.
  std::unordered_map<std::string, Entry> entries;
  std::size_t n = 0;
  for (const auto& item : *parsed) {
    ++n;
    auto entry = read_directory_entry(item);
    if (!entry) return unreadable(std::to_string(n) + ". kayıt okunamadı");
    std::string id = entry->id;
    // When two records share an id, the later one wins.
    entries.insert_or_assign(std::move(id), std::move(*entry));
  }
  store->entries = std::move(entries);
  return store;
}

// One scratch text serves all entries: put_store hands its parts to `out`, which copies them,
// before asking for the next. The store's kept texts are neither used nor filled.
std::string directory_store_text(const DirectoryStore& store) {
  std::string out;
  EntryText scratch;
  put_store(
      store,
      [&scratch](const std::string&, const Entry& e) -> const EntryText& {
        scratch = entry_text(e);
        return scratch;
      },
      [&out](std::string_view text) { out += text; });
  return out;
}

void save_directory_store(DirectoryStore& store) {
  if (store.saving_disabled) return;
  // Must come before the rename below, which would replace the unreadable file. Once the move
  // succeeds the flag is cleared, so later saves skip it.
  if (store.set_aside_pending) {
    if (!set_aside(store.path)) {
      store.saving_disabled = true;
      return;
    }
    store.set_aside_pending = false;
  }
  std::filesystem::path tmp = store.path;
  // Only the last extension is replaced, so "directory.json" becomes "directory.json.tmp" in the
  // same folder, and the rename stays within one file system.
  tmp.replace_extension(".json.tmp");
  std::error_code failure = write_store_file(tmp, store);
  if (!failure) std::filesystem::rename(tmp, store.path, failure);
  if (failure) {
    // The file keeps what it held; the map keeps the change, and the next save that succeeds
    // writes it all. A disk that stays full fails every save: the first failure is logged.
    std::error_code ignored;
    // remove would also delete an empty directory, so whatever directory has this name is left
    // alone; symlink_status makes a link count as a link, not as its target.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(tmp, ignored))) {
      std::filesystem::remove(tmp, ignored);
    }
    if (!store.save_failing) {
      platform::log::error(DIRECTORY_LOG_TARGET, store.path.string() + " yazılamadı (" + failure.message() +
                                                     "); değişiklikler bellekte, sonraki kayıtta yazılacak");
    }
    store.save_failing = true;
    return;
  }
  if (store.save_failing) platform::log::info(DIRECTORY_LOG_TARGET, store.path.string() + " yeniden yazıldı");
  store.save_failing = false;
}

void directory_entry_changed(DirectoryStore& store, const std::string& id) { store.texts.erase(id); }

// Only the entries are taken from the fresh store; this one keeps its path, flags and lock. All
// kept texts go, since any entry may differ now, and the next save builds them again. A missing
// file empties the map.
void reread_directory_store(DirectoryStore& store) {
  auto fresh = load_directory_store(store.path.parent_path());
  if (fresh->set_aside_pending) return;
  store.entries = std::move(fresh->entries);
  store.texts.clear();
}

// With `now` at 2,000,000, an entry last seen at 790,400 goes (the difference is 1,209,600) and
// one at 790,401 stays. Nothing is written here; the file follows at the next save.
std::size_t prune_directory_entries(DirectoryStore& store, std::int64_t now) {
  return std::erase_if(store.entries, [&store, now](const auto& item) {
    if (now - item.second.lastSeen < PRUNE_SECONDS) return false;
    // Touches only `texts`, so it can't disturb the walk over `entries`.
    directory_entry_changed(store, item.first);
    return true;
  });
}

}  // namespace kovra
