// The public instance routes: the instance's information and icon, the access-code check, and the
// ICE servers of calls.
#include "access/route_table.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/response.h"
#include "core/routes.h"
#include "core/trim.h"
#include "image/image.h"
#include "instance/instance.h"
#include "instance/instance_rules.h"
#include "log/log.h"
#include "text/time.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kovra {

namespace {

using platform::http::Response;

// The first bytes are enough to tell an image by its signature, or an SVG by its root element.
constexpr std::size_t SNIFF_BYTES = 64 * 1024;

constexpr std::string_view ROUTES_LOG_TARGET = "kovra_server::instance";

Response get_instance(Frame&, AppState& state) {
  const ops::IniSettings s = settings_snapshot(state);
  const UserCounts counts = count_users_and_online(state);
  return json_ok(
      json_object({{"id", s.identity_id},
                   {"name", s.name},
                   {"description", s.description},
                   {"iconUrl", trim_unicode_ws(s.icon).empty() ? json::Value(nullptr) : json::Value("/instance/icon")},
                   {"access", s.access == ops::ServerAccess::private_access ? "private" : "public"},
                   {"version", state.config->version},
                   {"members", counts.members},
                   {"online", counts.online},
                   {"publicUrl", s.public_url.empty() ? json::Value(nullptr) : json::Value(s.public_url)}}));
}

bool header_safe(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The icon file when its first bytes are an image: its size; none when it cannot be read or is
// not an image. Reads the disk: runs on the blocking pool.
std::optional<std::uint64_t> icon_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return std::nullopt;
  std::string head(static_cast<std::size_t>(std::min<std::uintmax_t>(size, SNIFF_BYTES)), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (static_cast<std::size_t>(in.gcount()) != head.size()) return std::nullopt;
  // Only an image is published under this address: a setting that names any other file (the
  // settings file itself, server.json) must not hand it to anyone who asks.
  if (platform::image::detect_format(head) == platform::image::Format::unknown) {
    platform::log::warn(ROUTES_LOG_TARGET, "sunucu simgesi bir resim değil, gönderilmedi: " + path.string());
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size);
}

Response get_instance_icon(Frame&, AppState& state) {
  const ops::IniSettings s = settings_snapshot(state);
  const std::string_view v = trim_unicode_ws(s.icon);
  if (is_web_address(v)) {
    if (!header_safe(v)) return Response::empty(500);
    Response r = Response::empty(307);
    r.headers.set("Location", std::string(v));
    return r;
  }
  const auto path = resolve_icon_path(s, state.settings->folder);
  if (!path) return Response::empty(404);
  return answer_after_blocking<std::optional<std::uint64_t>>(
      [file = *path] { return icon_file_size(file); },
      [file = *path](std::optional<std::uint64_t> size) {
        if (!size) return Response::empty(404);
        Response r;
        r.status = 200;
        r.headers.set("Content-Type", image_content_type_for_path(file));
        r.headers.set("Cache-Control", "public, max-age=300");
        r.file = platform::http::FileBody{file.string(), 0, *size};
        return r;
      });
}

Response check_access_code(Frame& f, const AppState& state) {
  const std::string& typed = f.checked<AccessCodeAttempt>().code;
  const ops::IniSettings s = settings_snapshot(state);
  const bool ok = s.access != ops::ServerAccess::private_access || access_code_matches(s, typed);
  if (ok) return json_ok(json_object({{"ok", true}}));
  // A wrong code is answered 400 ms after the decision, from a timer: the wait holds no thread.
  return answer_after(std::chrono::milliseconds(400), [] { return json_ok(json_object({{"ok", false}})); });
}

// The public STUN server handed out before the TURN relay.
constexpr const char* STUN_URL = "stun:stun.l.google.com:19302";

Response get_ice_servers(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const ops::IniSettings s = settings_snapshot(state);
  json::Value servers = json::Value::array();
  servers.push_back(json_object({{"urls", json::Value::array({STUN_URL})}}));
  if (!s.turn_urls.empty() && !s.turn_secret.empty()) {
    const std::int64_t seconds = platform::text::now_seconds();
    const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    // A ttl near the top of the range would wrap the expiry around to the past.
    const std::uint64_t expiry = s.turn_ttl > UINT64_MAX - now ? UINT64_MAX : now + s.turn_ttl;
    const std::string username = std::to_string(expiry) + ":" + caller.sub;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    HMAC(EVP_sha1(), s.turn_secret.data(), static_cast<int>(s.turn_secret.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &digest_len);
    json::Value urls = json::Value::array();
    for (const auto& url : s.turn_urls) urls.push_back(url);
    servers.push_back(json_object(
        {{"urls", std::move(urls)},
         {"username", username},
         {"credential", base64_standard(std::string_view(reinterpret_cast<const char*>(digest), digest_len))}}));
  }
  return json_ok(json_object({{"iceServers", std::move(servers)}, {"ttl", s.turn_ttl}}));
}

}  // namespace

platform::http::Router instance_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/instance", "get_instance", get_instance).public_route();
  routes.get("/instance/icon", "get_instance_icon", get_instance_icon).public_route();
  routes.post("/instance/check-code", "check_access_code", check_access_code)
      .public_route()
      .json_body<AccessCodeAttempt>()
      .limit(SMALL_BODY_LIMIT);
  routes.get("/calls/ice-servers", "get_ice_servers", get_ice_servers).bearer();
  return routes.build();
}

}  // namespace kovra
