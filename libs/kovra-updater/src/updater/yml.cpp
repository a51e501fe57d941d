// Reading the channel file latest.yml, line by line, in the small subset of YAML the feed uses.
#include "updater/yml.h"

#include "text/utf8.h"

namespace kovra::updater {

namespace {

// Cuts the front alone: the distance between the start of the fully trimmed view and the start of
// s is the count of leading bytes to drop, so "  a " gives "a ". The empty case returns early,
// before any pointer arithmetic.
std::string_view trim_start(std::string_view s) {
  const std::string_view both = platform::text::trim_unicode_ws(s);
  if (both.empty()) return both;
  return s.substr(static_cast<std::size_t>(both.data() - s.data()));
}

// The value is a view into the line that was split, so a KeyValue must not outlive the text being
// parsed.
struct KeyValue {
  std::string key;
  std::optional<std::string_view> value;  // none when nothing follows the colon
};

std::optional<KeyValue> split_key_value(std::string_view content) {
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] != ':') continue;
    if (i + 1 == content.size() || content[i + 1] == ' ' || content[i + 1] == '\t') {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = platform::text::trim_unicode_ws(content.substr(0, colon));
  while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
  KeyValue kv{std::string(key), std::nullopt};
  const std::string_view value = platform::text::trim_unicode_ws(content.substr(colon + 1));
  if (!value.empty()) kv.value = value;
  return kv;
}

// Turns the raw text after the colon into its value. A quoted value ends at its closing quote and
// the rest of the line is ignored; without a closing quote it runs to the end.
std::string parse_scalar(std::string_view raw) {
  const std::string_view v = platform::text::trim_unicode_ws(raw);
  std::string out;
  if (v.empty()) return out;
  if (v.front() == '"') {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i >= v.size()) break;  // a backslash at the very end is dropped
      switch (v[i]) {
        case '0': out += '\0'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        // Any other escaped character stands for itself, which covers \" and \\.
        default: out += v[i];
      }
    }
    return out;
  }
  // Inside single quotes a doubled quote is one quote, so 'it''s' reads as it's; a lone one ends
  // the value. Backslashes have no special meaning here.
  if (v.front() == '\'') {
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] != '\'') {
        out += v[i];
      } else if (i + 1 < v.size() && v[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else {
        break;
      }
    }
    return out;
  }
  std::string_view plain = v;
  // A comment needs a blank before the hash: "1.2 # x" gives "1.2", while "a#b" stays whole.
  if (const auto hash = plain.find(" #"); hash != std::string_view::npos)
    plain = platform::text::trim_unicode_ws(plain.substr(0, hash));
  // Only the unquoted words mean null; a quoted "null" has returned above as ordinary text.
  if (plain == "~" || plain == "null") return out;
  return std::string(plain);
}

std::optional<std::string> optional_text(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // digit 5 still fits and gives UINT64_MAX, while a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Unknown keys are dropped without an error, so a feed may carry more than is read here. A
// repeated key overwrites the earlier value, and an empty one resets an optional field to none.
void store_top(UpdateInfo& info, const std::string& key, std::string value) {
  if (key == "version") {
    info.version = std::move(value);
    return;
  }
  std::optional<std::string>* field = nullptr;
  if (key == "path")
    field = &info.path;
  else if (key == "sha512")
    field = &info.sha512;
  else if (key == "sha2")
    field = &info.sha2;
  else if (key == "releaseDate")
    field = &info.releaseDate;
  else if (key == "releaseName")
    field = &info.releaseName;
  else if (key == "stagingPercentage")
    field = &info.stagingPercentage;
  else if (key == "minimumSystemVersion")
    field = &info.minimumSystemVersion;
  if (field) *field = optional_text(std::move(value));
}

// A size that is no valid number becomes none instead of failing the whole file, and the rights
// flag is set by the exact text "true" alone.
void store_entry(UpdateFileInfo& entry, const std::string& key, std::string value) {
  if (key == "url")
    entry.url = std::move(value);
  else if (key == "sha512")
    entry.sha512 = optional_text(std::move(value));
  else if (key == "sha2")
    entry.sha2 = optional_text(std::move(value));
  else if (key == "size")
    entry.size = parse_u64(value);
  else if (key == "blockMapSize")
    entry.blockMapSize = parse_u64(value);
  else if (key == "isAdminRightsRequired")
    entry.isAdminRightsRequired = value == "true";
}

UpdaterError parse_error(std::string_view detail) {
  return make_error(ErrorKind::Parse, "Cannot parse update info from latest.yml: " + std::string(detail));
}

}  // namespace

std::variant<UpdateInfo, UpdaterError> parse_latest_yml(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());

  UpdateInfo info;
  bool in_files = false;  // the last top-level line opened the section "files"
  // The list entry being gathered; it joins info.files when the next dash, a top-level line or the
  // end of the text closes it.
  std::optional<UpdateFileInfo> pending;
  bool top_level_seen = false;
  auto close_entry = [&] {
    if (pending) info.files.push_back(std::move(*pending));
    // Moving the content out leaves the optional engaged, so without the reset the entry would be
    // pushed again at the next close.
    pending.reset();
  };

  std::size_t pos = 0;
  // The position may equal the size, so that a last line without a newline is still read; size + 1
  // is what ends the loop.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::text::trim_unicode_ws_end(line);
    const std::string_view content = trim_start(line);
    if (content.empty() || content.front() == '#' || content == "---") continue;

    // The end of the line is already trimmed, so equal lengths mean that nothing was cut in front:
    // the line is not indented. The depth of an indent is not measured.
    if (content.size() == line.size()) {  // top level
      close_entry();
      const auto kv = split_key_value(content);
      if (!kv) return parse_error("geçersiz satır: " + std::string(platform::text::trim_unicode_ws(content)));
      in_files = false;
      // No value, or a block mark, opens a nested section. Only "files" is read further; the
      // indented lines of other sections, such as a multi-line text, are skipped below.
      if (!kv->value || kv->value->front() == '>' || kv->value->front() == '|') {
        in_files = kv->key == "files";
      } else {
        store_top(info, kv->key, parse_scalar(*kv->value));
      }
      top_level_seen = true;
      continue;
    }

    if (!in_files) continue;
    std::string_view entry_line = content;
    // A dash starts a new entry, and the rest of its line may already hold the first key, as in "-
    // url: a.bin". Indented lines before the first dash belong to no entry and are skipped.
    if (content == "-" || content.substr(0, 2) == "- ") {
      close_entry();
      pending.emplace();
      entry_line = trim_start(content.substr(1));
      if (entry_line.empty()) continue;
    } else if (!pending) {
      continue;
    }
    const auto kv = split_key_value(entry_line);
    if (!kv || !kv->value) continue;
    store_entry(*pending, kv->key, parse_scalar(*kv->value));
  }
  // The last entry has no following line that would close it.
  close_entry();
  if (!top_level_seen) return parse_error("boş içerik");
  return info;
}

// The list wins over the top-level path. The entry built from the path has no size and keeps the
// default of no administrator rights.
std::variant<std::vector<UpdateFileInfo>, UpdaterError> update_file_list(const UpdateInfo& info) {
  if (!info.files.empty()) return info.files;
  if (info.path) {
    UpdateFileInfo one;
    one.url = *info.path;
    one.sha512 = info.sha512;
    one.sha2 = info.sha2;
    return std::vector<UpdateFileInfo>{one};
  }
  return make_error(ErrorKind::NoFiles, "No files provided: {\"version\":\"" + info.version + "\"}");
}

}  // namespace kovra::updater
