// The instance: the running kovra-server.ini and its watcher, the instance settings, the icon file
// and the access codes.
#include "instance/instance.h"

#include "core/clock.h"
#include "core/sql.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "log/log.h"
#include "text/strings.h"
#include "text/utf8.h"

#include <array>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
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

namespace {

void log_restored(const std::filesystem::path& data_dir) {
  platform::log::warn(LOG_TARGET, "kovra-server.ini yoktu; son iyi okunan kopyasından (" +
                                      (data_dir / ops::SETTINGS_LAST_GOOD_FILE).string() +
                                      ") yeniden yazıldı: " + (data_dir / ops::SETTINGS_FILE).string());
}

}  // namespace

std::shared_ptr<LiveSettings> load_live_settings(const std::filesystem::path& data_dir) {
  ops::SettingsLoad load = ops::load_settings_file(data_dir);
  if (load.outcome == ops::SettingsLoad::Outcome::unreadable) {
    const std::string file = (data_dir / ops::SETTINGS_FILE).string();
    const std::string copy = (data_dir / ops::SETTINGS_LAST_GOOD_FILE).string();
    // Serving the defaults would open a private server to everyone under a new identity.
    if (!load.from_last_good) {
      const std::string why = load.last_good_fault.empty() ? ") yok" : ") da okunamadı (" + load.last_good_fault + ")";
      throw std::runtime_error("kovra-server.ini okunamadı ve son iyi okunan kopyası (" + copy + why +
                               "; sunucu başlatılmadı: " + file + " (" + load.fault + ")");
    }
    platform::log::error(LOG_TARGET, "kovra-server.ini okunamadı, dosyaya dokunulmadı; son iyi okunan ayarlarla (" +
                                         copy + ") başlatılıyor: " + file + " (" + load.fault + ")");
  } else if (load.outcome == ops::SettingsLoad::Outcome::restored) {
    log_restored(data_dir);
  }
  return std::make_shared<LiveSettings>(data_dir, std::move(load.settings));
}

ops::IniSettings settings_snapshot(const AppState& state) { return state.settings->snapshot(); }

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
  // A file found unreadable is read once more at the next pass even with the same time: a writer
  // that truncates and then writes may leave both steps within one tick of the clock, and the
  // first look may have come between them.
  const bool again = recheck_ && now == last_;
  if (now == last_ && !force && !again) return false;
  recheck_ = false;
  last_ = now;
  ops::SettingsLoad load = ops::load_settings_file(settings_->folder);
  if (load.outcome == ops::SettingsLoad::Outcome::unreadable) {
    // A file that cannot be read is a mistake of the moment (another code page, a folder in its
    // place, a text cut short or emptied by a crash): the settings in force, the identity among
    // them, stay until it reads again.
    if (!again) {
      platform::log::error(LOG_TARGET, "kovra-server.ini okunamadı; geçerli ayarlar korunuyor: " + file_.string() +
                                           " (" + load.fault + ")");
      recheck_ = true;
    }
    return false;
  }
  if (load.outcome == ops::SettingsLoad::Outcome::restored) log_restored(settings_->folder);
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

bool is_web_address(std::string_view v) { return v.starts_with("https://") || v.starts_with("http://"); }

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

}  // namespace kovra
