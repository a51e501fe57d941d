// Semantic versions and their precedence, the feed folder's address with its anti-cache token, file
// entries resolved inside that folder, and the choice and cache name of the installer.
#include "updater/feed.h"

#include "http/url.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace kovra::updater {

namespace {

// Parses and compares versions, and turns the file entries of an update into addresses below the
// feed folder. new_base_url gives the folder a closing slash, on which both the joining in
// new_url_from_base and the prefix test in inside_folder rely. resolve_files joins each entry to
// that base and refuses those that leave it; find_file then picks the installer and
// cache_update_file_name derives its local name. The functions share no state, so they can be
// called in any order that has their inputs.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number_part(std::string_view s) {
  // A leading zero is refused, so "0" passes and "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 a next
    // digit of 5 still fits, giving the largest 64-bit value, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // An empty part fails here, which covers an empty text, "a..b" and a closing dot as in "a.".
    if (!is_identifier(part)) return std::nullopt;
    // Only numeric pre-release identifiers are held to the leading-zero rule: "rc.01" is refused,
    // while "01" passes as build data and "0a" passes in both.
    if (pre_release && is_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger, so "9" sorts below "10" and numbers
    // too long for 64 bits compare correctly too.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below one with letters, so "1" comes before "alpha".
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Url from_boost(const boost::urls::url& u) {
  Url out;
  out.href = std::string(u.buffer());
  out.scheme = std::string(u.scheme());
  out.host = std::string(u.encoded_host());
  out.port = std::string(u.port());
  out.path = std::string(u.encoded_path());
  // The query stays unset when there is no question mark, which keeps it apart from a present but
  // empty one.
  if (u.has_query()) out.query = std::string(u.encoded_query());
  return out;
}

bool special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The WHATWG serialisation of the parts Boost keeps as written: scheme and host in lower case,
// no default port, "/" for an empty path of http and https.
void normalise(boost::urls::url& u) {
  u.set_scheme(platform::text::ascii_lower(u.scheme()));
  if (u.has_authority()) u.set_encoded_host(platform::text::ascii_lower(u.encoded_host()));
  // Dropping the default port makes an address with ":80" equal to one without it under http,
  // which the port comparison in inside_folder needs.
  if ((u.scheme() == "http" && u.port() == "80") || (u.scheme() == "https" && u.port() == "443") ||
      (u.has_port() && u.port().empty())) {
    u.remove_port();
  }
  if (special(u.scheme()) && u.encoded_path().empty()) u.set_encoded_path("/");
}

// A relative text as the WHATWG parser sees it before the RFC 3986 grammar: no leading or
// trailing C0 controls and blanks, no tabs or line breaks, backslashes as slashes, and the bytes
// outside the path set percent-encoded ahead of the query.
std::string prepare_reference(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  bool in_query = false, in_fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '\\' && !in_query && !in_fragment) {
      out += '/';
      continue;
    }
    // A percent sign counts as an escape only with two hex digits after it. "a%20b" stays as it
    // is, while "100%.exe" becomes "100%25.exe".
    const bool valid_escape = c == '%' && i + 2 < text.size() && platform::text::hex_digit_value(text[i + 1]) >= 0 &&
                              platform::text::hex_digit_value(text[i + 2]) >= 0;
    const bool encode = c < 0x21 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
                        c == '|' || c == '^' || c == '[' || c == ']' || (c == '%' && !valid_escape) ||
                        (c == '#' && in_fragment);
    // The flag changes after encode was worked out, so the first "#" stays a delimiter and later
    // ones become "%23".
    if (c == '#') in_fragment = true;
    if (c == '?' && !in_fragment) in_query = true;
    if (encode) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Path segments that the URL Standard takes for "." and ".." even when percent-encoded.
std::string decode_dot_segments(const std::string& reference) {
  // When neither mark occurs, both searches give npos and the whole text is the path. Query and
  // fragment are put back unchanged at the end.
  const std::size_t path_end = std::min(reference.find('?'), reference.find('#'));
  const std::string path = reference.substr(0, path_end);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string segment =
        platform::text::ascii_lower(path.substr(start, slash == std::string::npos ? slash : slash - start));
    // Only a whole segment is replaced: "a/%2E%2e/b" becomes "a/../b", which remove_dot_segments
    // can then resolve, while "%2ename" is kept as written.
    if (segment == "%2e") {
      out += '.';
    } else if (segment == "%2e%2e" || segment == ".%2e" || segment == "%2e.") {
      out += "..";
    } else {
      out += path.substr(start, slash == std::string::npos ? slash : slash - start);
    }
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out + (path_end == std::string::npos ? std::string() : reference.substr(path_end));
}

// RFC 3986 "remove_dot_segments".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  // Each turn takes one piece off the front of the input. For "/a/b/../c" the output grows to
  // "/a/b", the "/.." cuts it back to "/a", and "/c" makes it "/a/c".
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      // With nothing left to remove the output just stays empty, so "/../x" gives "/x" and cannot
      // climb above the root.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to step over the segment's own leading slash, which is copied along
      // with it.
      const auto next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// RFC 3986 section 5.2 resolution, keeping every percent-escape as written (as the URL Standard
// does), serialised as text.
std::string resolve_reference(const boost::urls::url_view& base, const boost::urls::url_view& ref) {
  std::string scheme(base.scheme()), authority, path, query;
  bool has_authority = base.has_authority(), has_query = false;
  // A reference with its own scheme ignores the base altogether, so the result may point to
  // another host; resolve_files tests for that afterwards with inside_folder.
  if (ref.has_scheme()) {
    scheme = std::string(ref.scheme());
    has_authority = ref.has_authority();
    authority = std::string(ref.encoded_authority());
    path = remove_dot_segments(ref.encoded_path());
    has_query = ref.has_query();
    query = std::string(ref.encoded_query());
  } else if (ref.has_authority()) {
    has_authority = true;
    authority = std::string(ref.encoded_authority());
    path = remove_dot_segments(ref.encoded_path());
    has_query = ref.has_query();
    query = std::string(ref.encoded_query());
  } else {
    authority = std::string(base.encoded_authority());
    const std::string_view ref_path = ref.encoded_path();
    // An empty reference path means the base document itself, so the base's query is kept unless
    // the reference brings its own.
    if (ref_path.empty()) {
      path = std::string(base.encoded_path());
      has_query = ref.has_query() || base.has_query();
      query = std::string(ref.has_query() ? ref.encoded_query() : base.encoded_query());
    } else {
      if (ref_path.front() == '/') {
        path = remove_dot_segments(ref_path);
      } else {
        const std::string_view base_path = base.encoded_path();
        const auto slash = base_path.rfind('/');
        std::string merged;
        if (has_authority && base_path.empty()) {
          merged = "/";
        } else if (slash != std::string_view::npos) {
          // Everything after the base's last slash is dropped before joining: "/updates/server/"
          // with "app.exe" gives "/updates/server/app.exe".
          merged = std::string(base_path.substr(0, slash + 1));
        }
        path = remove_dot_segments(merged + std::string(ref_path));
      }
      has_query = ref.has_query();
      query = std::string(ref.encoded_query());
    }
  }
  std::string out = scheme + ":";
  if (has_authority) out += "//" + authority;
  out += path;
  if (has_query) out += "?" + query;
  // The fragment comes from the reference alone; one in the base is not carried over.
  if (ref.has_fragment()) out += "#" + std::string(ref.encoded_fragment());
  return out;
}

std::string_view outside_folder_reason() { return "besleme klasörünün dışında"; }

// Whether `url` lies in the folder `base`: same scheme, host and port, its path below the
// base's, with no dot segment in what follows (also when percent-encoded).
bool inside_folder(const Url& url, const Url& base) {
  if (url.scheme != base.scheme || url.host != base.host || url.port != base.port) return false;
  // The base path ends in a slash, so "/updates/server2/a" does not match "/updates/server/". The
  // folder's own address is refused too, because something must follow the prefix.
  if (url.path.size() <= base.path.size() || url.path.compare(0, base.path.size(), base.path) != 0) return false;
  // Decoding comes before splitting because an escaped slash hides segments from the earlier
  // steps: "a%2F..%2Fb" passes through them as one segment and shows its ".." only here.
  const std::string rest = platform::http::percent_decode(std::string_view(url.path).substr(base.path.size()));
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rest.find_first_of("/\\", start);
    const std::string_view segment = std::string_view(rest).substr(start, end == std::string::npos ? end : end - start);
    if (segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<Version> parse_semver(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // Build data is cut off before the dash is looked for because it may contain dashes itself:
  // "1.2.3+a-b" has no pre-release.
  const auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first dash opens the pre-release part; later ones belong to its identifiers, as in
  // "1.0.0-a-b".
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number_part(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::optional<Version> version_from_text(std::string_view text) {
  // The limit is in bytes and applies before trimming, so surrounding blanks count towards it.
  if (text.size() > 256) return std::nullopt;
  std::string_view t = platform::text::trim_unicode_ws(text);
  // One lower-case "v" is dropped: "v1.2.3" is read as 1.2.3, while "vv1.2.3" and "V1.2.3" fail in
  // parse_semver.
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  return parse_semver(t);
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its own pre-releases, so 1.0.0-beta is below 1.0.0. Build data is not
  // compared at all.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (const int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal the longer list wins: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

std::variant<Url, UpdaterError> new_base_url(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    return make_error(ErrorKind::Parse,
                      "Geçersiz güncelleme adresi " + std::string(address) + ": " + parsed.error().message());
  }
  boost::urls::url u(*parsed);
  normalise(u);
  // Without the closing slash, joining would replace the last folder: "/updates/server" with
  // "a.exe" would give "/updates/a.exe".
  if (u.encoded_path().empty() || u.encoded_path().back() != '/') {
    u.set_encoded_path(std::string(u.encoded_path()) + "/");
  }
  return from_boost(u);
}

std::variant<Url, UpdaterError> new_url_from_base(std::string_view relative, const Url& base, bool add_no_cache_query) {
  auto fail = [&](std::string reason) {
    return make_error(ErrorKind::Parse, "Geçersiz dosya yolu " + std::string(relative) + ": " + reason);
  };
  // Escapes and dot segments are put in order before parsing, as the strict grammar refuses blanks
  // and backslashes. The parsed reference is a view into this string, which must therefore outlive
  // the call to resolve_reference.
  const std::string prepared = decode_dot_segments(prepare_reference(relative));
  auto ref = boost::urls::parse_uri_reference(prepared);
  if (!ref) return fail(ref.error().message());
  auto base_view = boost::urls::parse_uri(base.href);
  if (!base_view) return fail(base_view.error().message());
  const std::string resolved = resolve_reference(*base_view, *ref);
  auto joined_text = boost::urls::parse_uri(resolved);
  if (!joined_text) return fail(joined_text.error().message());
  boost::urls::url joined(*joined_text);
  normalise(joined);
  // A query on the base replaces the one from the relative text and also rules out the token. With
  // neither a base query nor the token, the relative text's own query stays.
  if (base.query && !base.query->empty()) {
    joined.set_encoded_query(*base.query);
  } else if (add_no_cache_query) {
    joined.set_encoded_query("noCache=" + no_cache_token(std::chrono::system_clock::now()));
  }
  return from_boost(joined);
}

std::string no_cache_token(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Zero would leave the loop below with an empty text, and a time before the epoch would wrap to
  // a huge number.
  if (ms <= 0) return "0";
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  // Writes the milliseconds in base 32, lowest digit first and each put in front: 1000 is 31 * 32
  // + 8, which gives "v8".
  for (auto v = static_cast<std::uint64_t>(ms); v; v /= 32) out.insert(out.begin(), digits[v % 32]);
  return out;
}

std::variant<std::vector<ResolvedUpdateFile>, UpdaterError> resolve_files(const UpdateInfo& info, const Url& base) {
  auto entries = update_file_list(info);
  if (auto* e = std::get_if<UpdaterError>(&entries)) return *e;
  std::vector<ResolvedUpdateFile> out;
  for (const auto& entry : std::get<0>(entries)) {
    // One of the two digests is enough. The first unusable entry fails the whole list, even if
    // others would do.
    if (!entry.sha512 && !entry.sha2) {
      return make_error(ErrorKind::MissingChecksum,
                        "Update info doesn't contain nor sha256 neither sha512 checksum: " + entry.url);
    }
    // Files get no anti-cache token, though a query on the base is still passed on.
    auto url = new_url_from_base(entry.url, base, false);
    if (auto* e = std::get_if<UpdaterError>(&url)) return *e;
    if (!inside_folder(std::get<Url>(url), base)) {
      return make_error(ErrorKind::Parse,
                        "Geçersiz dosya yolu " + entry.url + ": " + std::string(outside_folder_reason()));
    }
    out.push_back({entry, std::get<Url>(std::move(url))});
  }
  return out;
}

bool has_extension(const ResolvedUpdateFile& file, std::string_view extension) {
  // Only the path is looked at, in lower case, so "Setup.EXE?x=1" has the extension "exe".
  return ends_with(platform::text::ascii_lower(file.url.path), "." + platform::text::ascii_lower(extension));
}

std::optional<ResolvedUpdateFile> find_file(const std::vector<ResolvedUpdateFile>& files, std::string_view extension) {
  const ResolvedUpdateFile* first = nullptr;
  for (const auto& f : files) {
    if (!has_extension(f, extension)) continue;
    // The first match that also contains "x64", in exactly that case, wins at once: of
    // "app-arm64.exe" and "app-x64.exe" the second is taken, whatever their order.
    if (f.url.path.find("x64") != std::string::npos || f.info.url.find("x64") != std::string::npos) return f;
    if (!first) first = &f;
  }
  if (first) return *first;
  // With no file of that extension the first entry is returned, so callers cannot take the
  // extension for granted; only an empty list gives none.
  if (files.empty()) return std::nullopt;
  return files.front();
}

std::string cache_update_file_name(const ResolvedUpdateFile& file, std::string_view extension) {
  // Decoding comes before the name is cut out, so an escaped slash separates folders as well and
  // cannot end up inside the name.
  const std::string decoded = platform::text::utf8_lossy(platform::http::percent_decode(file.url.path));
  const std::string source =
      ends_with(platform::text::ascii_lower(decoded), "." + platform::text::ascii_lower(extension)) ? decoded
                                                                                                    : file.info.url;
  const auto slash = source.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  // These names would stand for a folder rather than a file; with "exe" the result is
  // "update.exe".
  if (name.empty() || name == "." || name == "..") return "update." + std::string(extension);
  return name;
}

}  // namespace kovra::updater
