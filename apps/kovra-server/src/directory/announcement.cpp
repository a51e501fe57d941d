// Announcements to the directory: the body's fields, the announced origin, and the identity
// check that asks the announced server for its id.
#include "directory/announcement.h"

#include "accounts/codec.h"
#include "core/body.h"
#include "core/js.h"
#include "core/trim.h"
#include "httpclient/httpclient.h"
#include "log/log.h"
#include "net/address.h"
#include "text/strings.h"
#include "text/time.h"
#include "text/utf8.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

namespace kovra {
namespace json = platform::json;
namespace httpclient = platform::httpclient;

namespace {

constexpr std::size_t INSTANCE_MAX_BYTES = 1024 * 1024;

// A DNS name of letters, digits and hyphens in non-empty labels; a name whose last label is
// numeric (as in "127.1" or "0x7f.1") is read as an IPv4 address by resolvers and must then be
// written canonically.
bool usable_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  std::string_view rest = host;
  for (;;) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (last.empty() || last.size() > 63) return false;
    for (char c : last) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const bool numeric = platform::text::ascii_digits(last) || last.starts_with("0x") || last.starts_with("0X");
  return !numeric || platform::text::canonical_ipv4(host);
}

}  // namespace

DirectoryRemoval DirectoryRemoval::read(const json::Value& body) {
  return {std::string(body_str(body, "id")), std::string(body_str(body, "key"))};
}

DirectoryJoin DirectoryJoin::read(const json::Value& body) { return {std::string(body_str(body, "code"))}; }

std::optional<Announcement> read_announcement(const json::Value& body) {
  // The text fields: trimmed or not, cut to a number of characters (0: not cut), and what a
  // missing one (or one of another type) becomes.
  struct TextRule {
    const char* key;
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
    std::string_view text = v->get_ref<const std::string&>();
    if (rule.trim) text = trim_unicode_ws(text);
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
  card.access =
      access && access->is_string() && access->get_ref<const std::string&>() == "private" ? "private" : "public";
  const json::Value* code_hash = find_member(body, "codeHash");
  if (code_hash && code_hash->is_string() && code_hash->get_ref<const std::string&>().size() == 64) {
    card.codeHash = code_hash->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"members", &Entry::members}, std::pair{"online", &Entry::online}}) {
    const json::Value* v = find_member(body, key);
    const auto n = v ? json::int64_of(*v) : std::nullopt;
    card.*field = n && *n > 0 ? *n : 0;
  }
  const json::Value* icon = find_member(body, "icon");
  if (icon && icon->is_string()) {
    const auto& text = icon->get_ref<const std::string&>();
    if (text.size() <= ANNOUNCED_ICON_MAX_BYTES &&
        account_codec::b64_decode(text, account_codec::B64_STD, account_codec::B64Padding::required)) {
      card.icon = text;
    }
  }
  const json::Value* icon_type = find_member(body, "iconType");
  if (icon_type && icon_type->is_string()) {
    const auto& type = icon_type->get_ref<const std::string&>();
    if (type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "image/gif")
      card.iconType = type;
  }
  return a;
}

bool instance_answer_confirms(const httpclient::Response& answer, std::string_view id) {
  if (answer.status < 200 || answer.status > 299) return false;
  const auto value = json::parse(answer.body);
  if (!value || !value->is_object()) return false;
  const auto it = value->find("id");
  return it != value->end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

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
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    unsigned char bytes[16];
    if (host.empty() || host.size() > 45 ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
        inet_pton(AF_INET6, std::string(host).c_str(), bytes) != 1) {
      return std::nullopt;
    }
  } else {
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
    // At most five digits, leading zeros among them.
    const auto n = port.size() > 5 ? std::nullopt : platform::text::parse_decimal(port, 65535);
    if (!n || *n < 1) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(*n);
  }
  origin.host = std::string(host);
  return origin;
}

void verify_directory_entry(const std::string& url, const std::string& id, const std::shared_ptr<DirectoryStore>& store,
                            bool allow_private_addresses) {
  bool confirmed = false;
  try {
    // The host is resolved once, here: every address it gives must be one the check may
    // contact, and the request goes to the first of them, not to a second resolution.
    const auto origin = parse_directory_origin(url);
    const auto addresses =
        origin ? platform::net::resolve_host(origin->host, origin->port) : std::vector<std::string>{};
    const bool allowed = !addresses.empty() &&
                         (allow_private_addresses || std::all_of(addresses.begin(), addresses.end(), [](const auto& a) {
                            return platform::net::is_public_address(a);
                          }));
    if (allowed) {
      httpclient::Request request;
      request.method = "GET";
      request.url = url + "/instance";
      request.timeout = std::chrono::seconds(10);
      request.follow_redirects = false;
      request.max_body_bytes = INSTANCE_MAX_BYTES;
      request.connect_address = addresses.front();
      confirmed = instance_answer_confirms(httpclient::send(request), id);
    }
  } catch (const std::exception&) {
    confirmed = false;
  }
  change_directory_store(*store, [&] {
    const auto it = store->entries.find(id);
    if (it != store->entries.end() && it->second.url == url) {
      directory_entry_changed(*store, id);
      it->second.verified = confirmed;
      it->second.verifiedAt = platform::text::now_seconds();
      it->second.verifiedUrl = url;
      save_directory_store(*store);
    }
  });
  if (!confirmed) {
    platform::log::warn(DIRECTORY_LOG_TARGET, "dizin: " + platform::log::escaped(url) + " doğrulanamadı (kimlik " +
                                                  platform::log::escaped(id) + ")");
  }
}

}  // namespace kovra
