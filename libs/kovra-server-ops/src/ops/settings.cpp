// Reading and writing kovra-server.ini: the INI text with its quoting, the settings and their
// defaults, and the last good copy kept for a file that no longer reads.
#include "ops/settings.h"

#include "ops/log.h"
#include "ops/read_file.h"
#include "ops/text.h"
#include "os/files.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

namespace kovra::ops {

namespace fs = std::filesystem;

namespace {

// The made-up host name of the example addresses in the comments.
constexpr std::string_view EXAMPLE_HOST = "kovra.example.com";

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool blank(std::string_view s) { return trim_unicode_ws(s).empty(); }

// Leading U+FEFF characters.
std::string_view strip_bom(std::string_view s) {
  while (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

// Writes the last good copy when its text differs from `text`, flushed to the disk before it takes
// the copy's name, so that a crash leaves the old copy or the new one whole; a failure leaves the
// old copy.
void keep_last_good(const fs::path& data_dir, const std::string& text) {
  const fs::path copy = data_dir / SETTINGS_LAST_GOOD_FILE;
  try {
    // An equal copy is not written again, so an ordinary start leaves it alone. A missing or
    // unreadable copy throws here and goes on to the write.
    if (read_whole_file(copy) == text) return;
  } catch (const std::exception&) {
  }
  try {
    platform::os::replace_private_file(copy, text);
  } catch (const std::exception&) {
    // the next good reading tries again
  }
}

}  // namespace

IniSettings default_settings() {
  IniSettings s;
  s.directory_url = std::string(PUBLIC_DIRECTORY_URL);
  return s;
}

// Makes a value that read_ini gives back unchanged, apart from line breaks, which become spaces
// because a value has to stay on one line. Quotes are added only for ; # or a quote inside, or for
// white space at either end: a;b is written as "a;b", while plain text and the empty value stay
// bare.
std::string quote_ini_value(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const bool special = v.find_first_of(";\"#") != std::string::npos;
  if (!special && trim_unicode_ws(v) == v) return v;
  std::string out = "\"";
  for (char c : v) {
    // Only quotes are escaped, not backslashes. The reader drops just the one backslash before a
    // quote, so a value such as a\"b, written as a\\"b inside the quotes, still comes back the
    // same.
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A word outside this list, the empty value included, reads as false.
bool parse_ini_bool(std::string_view value) {
  const std::string v = unicode_lower(trim_unicode_ws(value));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "evet" || v == "açık";
}

// Builds the whole file from the settings alone, so notes or unknown keys that a user added are
// not carried over. Each line ends with a line feed, and the identity's key comes last;
// key_cut_short relies on both to notice a file cut off in its last line.
std::string render_settings(const IniSettings& s) {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out.append(text);
    out += '\n';
  };
  const std::string host(EXAMPLE_HOST);
  line("; Kovra Server ayarları. Sunucu açılırken okunur, çalışırken yapılan değişiklikler birkaç saniye içinde "
       "uygulanır.");
  line("; Server konsolundan (Ayarlar > Sunucu tarayıcısı) da düzenlenebilir.");
  line("");
  line("[server]");
  line("; Sunucu tarayıcısında görünen ad ve açıklama.");
  line("name = " + quote_ini_value(s.name));
  line("description = " + quote_ini_value(s.description));
  line("; Simge: bu klasöre göre dosya yolu (png, jpg, webp; kare, en az 256 px) ya da https adresi. Boş = Kovra "
       "simgesi.");
  line("icon = " + quote_ini_value(s.icon));
  line("; İstemcilerin bağlandığı adres, ör. https://" + host + " (tarayıcıda listelenmek için gerekli).");
  line("public_url = " + quote_ini_value(s.public_url));
  line("; public: tarayıcıdan seçilip girilir. private: listede görünür, katılmak için kod gerekir.");
  line(std::string("access = ") + (s.access == ServerAccess::private_access ? "private" : "public"));
  line("; private sunucuya katılım kodu (yeni üyeler kayıt olurken de sorulur).");
  line("access_code = " + quote_ini_value(s.access_code));
  line("");
  line("[directory]");
  line("; Sunucu tarayıcısında görünsün mü (true / false).");
  line(std::string("list = ") + (s.directory_list ? "true" : "false"));
  line("; Sunucu tarayıcısı dizini.");
  line("url = " + quote_ini_value(s.directory_url));
  line("; Bu sunucu dizini barındırsın mı (yalnız merkezi sunucu için true).");
  line(std::string("host = ") + (s.directory_host ? "true" : "false"));
  // Written only when set, so that a file written anew keeps it.
  if (s.directory_allow_private_addresses) {
    line("; Dizin doğrulaması yerel ve özel ağ adreslerine de bağlanabilsin mi (yalnız deneme için true).");
    line("allow_private_addresses = true");
  }
  line("");
  line("[turn]");
  line("; Sesli/görüntülü aramada doğrudan bağlantı kurulamazsa kullanılacak TURN sunucusu (coturn).");
  line("; Örnek: turn:" + host + ":3478?transport=udp, turn:" + host + ":3478?transport=tcp");
  std::string urls;
  for (std::size_t i = 0; i < s.turn_urls.size(); ++i) {
    // settings_from_map splits at the commas and trims each piece, so the space after the comma
    // does not become part of an address.
    if (i) urls += ", ";
    urls += s.turn_urls[i];
  }
  line("urls = " + urls);
  line("; coturn static-auth-secret ile aynı gizli anahtar.");
  line("secret = " + quote_ini_value(s.turn_secret));
  line("; Geçici TURN kimliğinin ömrü (saniye).");
  line("ttl = " + std::to_string(s.turn_ttl));
  line("");
  line("[identity]");
  line("; Sunucu tarayıcısındaki kimlik. Değiştirmeyin; silinirse yeni kimlik üretilir (eski kayıt düşer).");
  line("id = " + s.identity_id);
  line("key = " + s.identity_key);
  return out;
}

namespace {

// The text's values and the names of the section headers it holds.
struct IniRead {
  IniMap map;
  // Kept apart from the map because a section without keys leaves no trace there, yet
  // whole_file_fault must know that its header was present.
  std::set<std::string> sections;
};

// Never fails: a line that is neither a header nor a key with "=" is passed over, and keys before
// the first header go under the empty section name. Judging whether the text is complete is left
// to whole_file_fault.
IniRead read_ini(std::string_view text) {
  IniRead read;
  IniMap& map = read.map;
  std::string section;
  std::size_t start = 0;
  // The test allows start to equal the size, so the empty piece after a final line feed is still
  // visited as the last line: for "a=1\n" the first pass ends with start at 4, the size, and the
  // second pass ends the loop.
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    std::string_view raw = text.substr(start, lf - start);
    start = lf + 1;
    if (!last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    const std::string trimmed = std::string(trim_unicode_ws(raw));
    // A view into trimmed, which therefore has to live as long as line is used.
    const std::string_view line = strip_bom(trimmed);
    if (line.empty() || line.front() == ';' || line.front() == '#') {
      if (last) break;
      continue;
    }
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Section names, like the keys below, are lowered, so [Server] and [server] are the same
      // section.
      section = unicode_lower(trim_unicode_ws(line.substr(1, line.size() - 2)));
      read.sections.insert(section);
    } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
      std::string key = unicode_lower(trim_unicode_ws(line.substr(0, eq)));
      std::string value = std::string(trim_unicode_ws(line.substr(eq + 1)));
      if (!value.empty() && value.front() == '"') {
        const std::string rest = value.substr(1);
        // The last quote on the line closes the value and what follows it is dropped: "a;b" ; note
        // gives a;b. Searching from the end passes over escaped quotes inside the value.
        const auto close = rest.rfind('"');
        if (close != std::string::npos) {
          std::string inner = rest.substr(0, close);
          std::string unescaped;
          for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
              unescaped += '"';
              ++i;
            } else {
              unescaped += inner[i];
            }
          }
          value = unescaped;
        } else {
          // Without a closing quote the rest of the line is the value, minus the opening quote.
          value = rest;
        }
      } else {
        auto cut = value.find(" ;");
        if (cut == std::string::npos) cut = value.find(" #");
        if (cut != std::string::npos) value.resize(cut);
        value = std::string(trim_unicode_ws_end(value));
      }
      // A repeated key replaces the earlier one, also when its section was opened a second time.
      map[{section, key}] = std::move(value);
    }
    if (last) break;
  }
  return read;
}

// Starts from the defaults and overwrites them key by key, so a missing key keeps its default. The
// lookup returns a pointer into the map, null when the key is absent, which keeps absent apart
// from present but empty.
IniSettings settings_from_map(const IniMap& map) {
  const auto get = [&map](const char* section, const char* key) -> const std::string* {
    auto it = map.find({section, key});
    return it == map.end() ? nullptr : &it->second;
  };
  IniSettings s = default_settings();
  // A blank name keeps the default, whereas an empty description or icon below is taken as the
  // user's choice.
  if (auto v = get("server", "name"); v && !blank(*v)) s.name = *v;
  if (auto v = get("server", "description")) s.description = *v;
  if (auto v = get("server", "icon")) s.icon = *v;
  if (auto v = get("server", "public_url")) s.public_url = strip_trailing_slashes(*v);
  // Only the word private, in any letter case, changes the access; another word leaves the
  // default.
  if (auto v = get("server", "access"); v && ascii_lower(trim_unicode_ws(*v)) == "private") {
    s.access = ServerAccess::private_access;
  }
  if (auto v = get("server", "access_code")) s.access_code = *v;
  if (auto v = get("directory", "list")) s.directory_list = parse_ini_bool(*v);
  // A blank address keeps the default directory; hiding the server is done with the list key
  // instead.
  if (auto v = get("directory", "url"); v && !blank(*v)) s.directory_url = strip_trailing_slashes(*v);
  if (auto v = get("directory", "host")) s.directory_host = parse_ini_bool(*v);
  if (auto v = get("directory", "allow_private_addresses")) s.directory_allow_private_addresses = parse_ini_bool(*v);
  if (auto v = get("turn", "urls")) {
    std::size_t from = 0;
    for (;;) {
      const auto comma = v->find(',', from);
      std::string piece = std::string(trim_unicode_ws(
          std::string_view(*v).substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
      // Empty pieces are dropped, so "a, ,b," gives a and b.
      if (!piece.empty()) s.turn_urls.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  if (auto v = get("turn", "secret")) s.turn_secret = *v;
  if (auto v = get("turn", "ttl")) {
    auto ttl = parse_unsigned(trim_unicode_ws(*v), UINT64_MAX);
    // A value that is not a number or is below 60 seconds keeps the default: 59 is ignored, 60 is
    // taken.
    if (ttl && *ttl >= 60) s.turn_ttl = *ttl;
  }
  if (auto v = get("identity", "id")) s.identity_id = *v;
  if (auto v = get("identity", "key")) s.identity_key = *v;
  return s;
}

// Why a UTF-8 text is not a whole settings file (see SettingsLoad); empty when it is one.
std::string whole_file_fault(std::string_view text, const IniRead& ini) {
  if (trim_unicode_ws(text).empty()) return "dosya boş";
  if (text.find('\0') != std::string_view::npos) return "dosyada NUL baytları var";
  std::vector<std::string> missing;
  if (!ini.sections.contains("server")) missing.emplace_back("[server] bölümü");
  if (!ini.sections.contains("identity")) {
    missing.emplace_back("[identity] bölümü");
  } else {
    const auto id = ini.map.find({"identity", "id"});
    const auto key = ini.map.find({"identity", "key"});
    const bool has_id = id != ini.map.end(), has_key = key != ini.map.end();
    // Both keys present and both empty is how a user asks for a new identity, so it is no fault.
    // One empty value beside a filled one, or a key that is gone, counts as damage: "id =" with
    // "key = ab" reports the id.
    const bool cleared = has_id && has_key && id->second.empty() && key->second.empty();
    if (!cleared && (!has_id || id->second.empty())) missing.emplace_back("[identity] id");
    if (!cleared && (!has_key || key->second.empty())) missing.emplace_back("[identity] key");
  }
  if (missing.empty()) return "";
  std::string fault = "yarım ya da bozuk dosya, eksik: ";
  for (std::size_t i = 0; i < missing.size(); ++i) fault += (i ? ", " : "") + missing[i];
  return fault;
}

// A whole file cut inside its last line, the identity's key: the id of the last good copy, the
// start of its key, and no line end after it.
bool key_cut_short(std::string_view text, const IniSettings& read, const IniSettings& last_good) {
  // With a last good key abcdef, a file of the same id that ends in "key = abc" without a line
  // feed is cut short. The full key without a line feed is not, since the length must be smaller.
  // A cleared identity does not match either, because the copy's id is never empty.
  return !text.ends_with('\n') && read.identity_id == last_good.identity_id &&
         read.identity_key.size() < last_good.identity_key.size() &&
         std::string_view(last_good.identity_key).starts_with(read.identity_key);
}

// The last good copy: its settings when it is a whole file with both identity values, else why
// not (`absent` when there is no copy).
struct LastGood {
  std::optional<IniSettings> settings;
  bool absent = false;
  std::string fault;
};

// Turns each standard exception into a fault text, so the caller can go on without a copy. The
// settings are filled only after every test has passed; a set value can be used without looking at
// the fault.
LastGood read_last_good(const fs::path& data_dir) {
  LastGood copy;
  try {
    const std::string text = read_whole_file(data_dir / SETTINGS_LAST_GOOD_FILE);
    if (!valid_utf8(text)) {
      copy.fault = "UTF-8 metin değil";
      return copy;
    }
    const IniRead ini = read_ini(text);
    copy.fault = whole_file_fault(text, ini);
    if (!copy.fault.empty()) return copy;
    IniSettings settings = settings_from_map(ini.map);
    // The settings file may have a cleared identity, but the copy may not: it is there to bring
    // the identity back.
    if (settings.identity_id.empty() || settings.identity_key.empty()) {
      copy.fault = "kimliği boş";
      return copy;
    }
    copy.settings = std::move(settings);
  } catch (const std::system_error& e) {
    // Only a file that does not exist counts as absent. A copy that exists but cannot be read may
    // still hold the identity, and load_settings_file treats the two cases differently.
    copy.absent = e.code() == std::errc::no_such_file_or_directory;
    copy.fault = e.code().message();
  } catch (const std::exception& e) {
    copy.fault = e.what();
  }
  return copy;
}

}  // namespace

IniMap parse_ini_text(std::string_view text) { return read_ini(text).map; }

// Makes no test for completeness: a torn text simply gives defaults for what it lacks.
IniSettings parse_settings(std::string_view text) { return settings_from_map(read_ini(text).map); }

// Throws when a step fails; the calls in load_settings_file catch that and go on with the settings
// in memory.
void save_settings(const IniSettings& settings, const fs::path& data_dir) {
  platform::os::create_private_directories(data_dir);
  // In the same folder as the final file, so the rename stays within one file system and replaces
  // the old file in one step.
  const fs::path temp = data_dir / SETTINGS_TEMP_FILE;
  platform::os::write_private_file(temp, render_settings(settings));
  // On the disk before it takes the name: a crash leaves the old file or the new one, whole.
  platform::os::flush_to_disk(temp);
  fs::rename(temp, data_dir / SETTINGS_FILE);
  // The rename is a change to the folder, so the folder is flushed as well to make the new name
  // last through a crash.
  platform::os::flush_to_disk(data_dir);
}

// Reads the file and its last good copy, then takes one of four ways: restore a missing file from
// the copy, create a new one, use a good file, or report an unreadable one and leave it untouched.
// An empty fault is what marks the file as usable from step to step, and only the paths with a
// usable or new file reach the identity and the copy at the end.
SettingsLoad load_settings_file(const fs::path& data_dir) {
  const fs::path file = data_dir / SETTINGS_FILE;
  SettingsLoad load;
  load.settings = default_settings();
  bool missing = false;
  std::string text;
  try {
    text = read_whole_file(file);
  } catch (const std::system_error& e) {
    missing = e.code() == std::errc::no_such_file_or_directory;
    load.fault = e.code().message();
  } catch (const std::exception& e) {
    load.fault = e.what();
  }
  // Read whatever the state of the file: it is needed to restore a missing file, to notice a cut
  // key and to stand in for a damaged file.
  const LastGood copy = read_last_good(data_dir);

  if (missing && copy.settings) {
    // Deleted, or lost with a crash: the copy brings the settings and the identity back.
    load.outcome = SettingsLoad::Outcome::restored;
    load.settings = *copy.settings;
    try {
      save_settings(load.settings, data_dir);
    } catch (const std::exception&) {
      // the settings stand; the next load tries again
    }
    return load;
  }
  // A new file is made only when the copy does not exist either. If a copy is there but unusable,
  // the fault of the missing file stays set and the load ends as unreadable, so no new identity is
  // written over one that might still be recovered.
  if (missing && copy.absent) {
    load.outcome = SettingsLoad::Outcome::created;
    // Clearing the fault lets the new settings pass the test below and go on to get their
    // identity.
    load.fault.clear();
  } else if (load.fault.empty()) {
    if (!valid_utf8(text)) {
      load.fault = "UTF-8 metin değil";
    } else {
      const IniRead ini = read_ini(text);
      load.fault = whole_file_fault(text, ini);
      if (load.fault.empty()) load.settings = settings_from_map(ini.map);
      // Needs the parsed settings and a usable copy; without a copy a shortened key cannot be told
      // from a whole one.
      if (load.fault.empty() && copy.settings && key_cut_short(text, load.settings, *copy.settings)) {
        load.fault = "yarım kalmış dosya: [identity] key, son iyi okunan kopyadakinin başı";
      }
    }
  }

  // Nothing is written from here, neither file nor copy, so a damaged file can still be mended by
  // hand.
  if (!load.fault.empty()) {
    load.outcome = SettingsLoad::Outcome::unreadable;
    if (copy.settings) {
      // Also replaces settings already taken from a file whose key was cut short.
      load.settings = *copy.settings;
      load.from_last_good = true;
      return load;
    }
    // An absent copy is normal and not reported; one that exists but fails is.
    if (!copy.absent) load.last_good_fault = copy.fault;
    load.settings = default_settings();
    // This identity lasts for the present run only, as it is not saved.
    load.settings.identity_id = random_hex(12);
    load.settings.identity_key = random_hex(24);
    return load;
  }

  // The first start, or an identity cleared by hand.
  bool made = false;
  if (load.settings.identity_id.empty()) {
    load.settings.identity_id = random_hex(12);
    made = true;
  }
  if (load.settings.identity_key.empty()) {
    load.settings.identity_key = random_hex(24);
    made = true;
  }
  // A file that already has both values is not rewritten, so the user's own layout and notes stay
  // in it.
  if (made) {
    try {
      save_settings(load.settings, data_dir);
    } catch (const std::exception&) {
      // the settings of this run stand; the next load tries again
    }
  }
  // Stores the rendered settings, not the text read, so the copy has a filled identity and the
  // complete form that read_last_good asks for. It comes after the identity is made; earlier, a
  // cleared identity could have been stored. It also runs when the save above failed, so after a
  // first start the next load can restore the same identity from the copy.
  keep_last_good(data_dir, render_settings(load.settings));
  return load;
}

// Adds the log lines to load_settings_file and passes on just the settings. An ordinary load or a
// newly created file logs nothing, and the log is opened only in the branches that write to it.
IniSettings load_or_create_settings(const fs::path& data_dir) {
  SettingsLoad load = load_settings_file(data_dir);
  const std::string file = (data_dir / SETTINGS_FILE).string();
  const std::string copy = (data_dir / SETTINGS_LAST_GOOD_FILE).string();
  if (load.outcome == SettingsLoad::Outcome::unreadable) {
    OpsLog log(data_dir / LOG_FILE);
    if (load.from_last_good) {
      append_log(log, "Ayar dosyası okunamadı, dosyaya dokunulmadı; son iyi okunan ayarlar kullanılıyor: " + file +
                          " (" + load.fault + "), " + copy);
    } else {
      // Names the copy only when it exists and failed, so the line gives both reasons why the
      // defaults are in use.
      append_log(log, "Ayar dosyası okunamadı, dosyaya dokunulmadı; bu çalıştırmada varsayılan ayarlar kullanılıyor: " +
                          file + " (" + load.fault + ")" +
                          (load.last_good_fault.empty() ? "" : ", " + copy + " (" + load.last_good_fault + ")"));
    }
  } else if (load.outcome == SettingsLoad::Outcome::restored) {
    OpsLog log(data_dir / LOG_FILE);
    append_log(log, "Ayar dosyası yoktu; son iyi okunan kopyasından yeniden yazıldı: " + file + " (" + copy + ")");
  }
  // A member of a local object is not moved on return by itself, so the move is written out to
  // avoid a copy.
  return std::move(load.settings);
}

}  // namespace kovra::ops
