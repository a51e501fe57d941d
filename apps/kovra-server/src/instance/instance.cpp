// The instance: the running kovra-server.ini and its watcher, the instance settings and the public
// instance routes.
#include "instance/instance.h"

#include "access/route_table.h"
#include "accounts/codec.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "image/image.h"
#include "log/log.h"
#include "text/strings.h"
#include "text/time.h"
#include "text/utf8.h"

#include <array>
#include <fstream>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace kovra {

namespace {
constexpr std::string_view LOG_TARGET = "kovra_server::instance";
}

ops::IniSettings LiveSettings::snapshot() const {
  std::shared_lock lock(mu_);
  return settings_;
}

void LiveSettings::replace(ops::IniSettings settings) {
  {
    std::unique_lock lock(mu_);
    settings_ = std::move(settings);
  }
  {
    std::lock_guard lock(changed_mu_);
    changed_ = true;
  }
  changed_cv_.notify_all();
}

bool LiveSettings::wait_changed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(changed_mu_);
  bool got = changed_cv_.wait_for(lock, timeout, [this] { return changed_; });
  changed_ = false;
  return got;
}

void LiveSettings::request_reload() {
  {
    std::lock_guard lock(reload_mu_);
    reload_ = true;
  }
  reload_cv_.notify_all();
}

bool LiveSettings::wait_reload(std::chrono::milliseconds timeout) {
  std::unique_lock lock(reload_mu_);
  const bool got = reload_cv_.wait_for(lock, timeout, [this] { return reload_; });
  reload_ = false;
  return got;
}

std::shared_ptr<LiveSettings> load_live_settings(const std::filesystem::path& data_dir) {
  return std::make_shared<LiveSettings>(data_dir, ops::load_or_create_settings(data_dir));
}

ops::IniSettings settings_snapshot(const AppState& state) { return state.settings->snapshot(); }

std::string get_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key,
                                 const std::string& fallback) {
  auto row =
      sql_call([&] { return db->fetch_optional(R"(SELECT "value" FROM "InstanceSetting" WHERE "key" = $1)", {key}); });
  if (!row) return fallback;
  return row->str(0);
}

std::string get_instance_setting(const AppState& state, const std::string& key, const std::string& fallback) {
  return get_instance_setting(state.db, key, fallback);
}

void set_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key, const std::string& value) {
  sql_call([&] {
    return db->exec(R"(INSERT INTO "InstanceSetting" ("key", "value", "updatedAt") VALUES ($1, $2, $3::TIMESTAMP(3))
                       ON CONFLICT ("key") DO UPDATE SET "value" = EXCLUDED."value", "updatedAt" = EXCLUDED."updatedAt")",
                    {key, value, sql_timestamp(now_millis())});
  });
}

// --- the settings file ---------------------------------------------------------------------------

namespace {

std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& file) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

SettingsWatcher::SettingsWatcher(std::shared_ptr<LiveSettings> settings)
    : settings_(std::move(settings)), file_(settings_->folder / ops::SETTINGS_FILE), last_(modified_time(file_)) {}

bool SettingsWatcher::check(bool force) {
  const auto now = modified_time(file_);
  if (now == last_ && !force) return false;
  last_ = now;
  ops::SettingsLoad load = ops::load_settings_file(settings_->folder);
  if (load.outcome == ops::SettingsLoad::Outcome::unreadable) {
    // A file that cannot be read is a mistake of the moment (another code page, a folder in its
    // place): the settings in force, the identity among them, stay until it reads again.
    platform::log::error(LOG_TARGET, "kovra-server.ini okunamadı; geçerli ayarlar korunuyor: " + file_.string() + " (" +
                                         load.fault + ")");
    return false;
  }
  if (load.settings == settings_->snapshot()) return false;
  platform::log::info(LOG_TARGET, "kovra-server.ini değişti; yeni ayarlar uygulandı");
  settings_->replace(std::move(load.settings));
  return true;
}

void watch_settings_file(std::shared_ptr<LiveSettings> settings) {
  watch_settings_file(std::move(settings), std::chrono::seconds(10), {});
}

void watch_settings_file(std::shared_ptr<LiveSettings> settings, std::chrono::milliseconds pause,
                         std::function<void()> swapped) {
  LiveSettings& live = *settings;
  SettingsWatcher watcher(std::move(settings));
  for (;;) {
    const bool requested = live.wait_reload(pause);
    try {
      if (watcher.check(requested) && swapped) swapped();
    } catch (const std::exception& e) {
      platform::log::error(LOG_TARGET, std::string("ayar dosyası izlenemedi: ") + e.what());
    }
  }
}

namespace {

bool is_web_address(std::string_view v) { return v.starts_with("https://") || v.starts_with("http://"); }

}  // namespace

std::optional<std::filesystem::path> resolve_icon_path(const ops::IniSettings& settings,
                                                       const std::filesystem::path& folder) {
  const std::string_view v = trim_unicode_ws(settings.icon);
  if (v.empty() || is_web_address(v)) return std::nullopt;
  std::filesystem::path path{std::string(v)};
  if (path.is_absolute()) return path;
  return folder / path;
}

std::string image_content_type_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "image/png";
  const std::string ext = name.substr(dot + 1);
  if (!platform::text::valid_utf8(ext)) return "image/png";
  const std::string lower = unicode_lower(ext);
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "webp") return "image/webp";
  if (lower == "gif") return "image/gif";
  if (lower == "svg") return "image/svg+xml";
  return "image/png";
}

// --- access codes ----------------------------------------------------------------------------

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

std::string base64_standard(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool access_code_matches(const ops::IniSettings& settings, std::string_view typed) {
  const std::string_view code = trim_unicode_ws(settings.access_code);
  if (code.empty()) return false;
  // Equal digests for equal texts; comparing digests of a fixed length tells nothing about where
  // two texts differ or how long the server's code is.
  const auto a = sha256(code);
  const auto b = sha256(trim_unicode_ws(typed));
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return platform::text::hex_lower(digest.data(), digest.size());
}

std::string access_code_hash(std::string_view identity_id, std::string_view code) {
  return sha256_hex(std::string(identity_id) + ":" + std::string(trim_unicode_ws(code)));
}

// --- routes ----------------------------------------------------------------------------------

namespace {

using platform::http::Response;

// The first bytes are enough to tell an image by its signature, or an SVG by its root element.
constexpr std::size_t SNIFF_BYTES = 64 * 1024;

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
    platform::log::warn(LOG_TARGET, "sunucu simgesi bir resim değil, gönderilmedi: " + path.string());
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

Response check_access_code(Frame& f, AppState& state) {
  const json::Value& body = f.body;
  const ops::IniSettings s = settings_snapshot(state);
  const json::Value* code = find_member(body, "code");
  const std::string_view typed =
      code && code->is_string() ? std::string_view(code->get_ref<const std::string&>()) : std::string_view();
  const bool ok = s.access != ops::ServerAccess::private_access || access_code_matches(s, typed);
  if (ok) return json_ok(json_object({{"ok", true}}));
  // A wrong code is answered 400 ms after the decision, from a timer: the wait holds no thread.
  return answer_after(std::chrono::milliseconds(400), [] { return json_ok(json_object({{"ok", false}})); });
}

// The public STUN server handed out before the TURN relay.
constexpr const char* STUN_URL = "stun:stun.l.google.com:19302";

Response get_ice_servers(Frame& f, AppState& state) {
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
      .json_body()
      .limit(SMALL_BODY_LIMIT);
  routes.get("/calls/ice-servers", "get_ice_servers", get_ice_servers).bearer();
  return routes.build();
}

}  // namespace kovra
