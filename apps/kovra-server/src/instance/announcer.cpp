// The directory announcer: this server's public card sent to a server directory, and its removal.
#include "core/body.h"
#include "core/trim.h"
#include "httpclient/httpclient.h"
#include "image/image.h"
#include "instance/instance.h"
#include "instance/instance_store.h"
#include "log/log.h"
#include "stream/presence.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <fstream>
#include <mutex>
#include <thread>

#include <unicode/ucnv.h>

namespace kovra {

namespace httpclient = platform::httpclient;
namespace image = platform::image;

namespace {

constexpr std::string_view ANNOUNCER_LOG_TARGET = "kovra_server::instance";
// Applies to a downloaded icon and to one read from a file alike.
constexpr std::size_t ICON_MAX_BYTES = 4194304;  // 4 MiB
// Limited apart from the byte size, because a small compressed file can unpack to a huge picture.
constexpr std::uint64_t ICON_MAX_PIXELS = 64'000'000;
constexpr std::uint32_t ICON_SIDE = 256;

}  // namespace

UserCounts count_users_and_online(const AppState& state) {
  UserCounts counts;
  counts.members = count_user_rows(state);
  // The installation's users (in cluster mode those of every server).
  counts.online = state.presence->online_users()->ids.size();
  return counts;
}

// The result is PNG whatever format came in, which is why the card can name "image/png" for every
// icon. An image already of the fitted size skips the resampling but is still encoded anew; one
// that does not decode gives nullopt.
std::optional<std::string> fit_icon_image(std::string_view bytes) {
  image::Decoded decoded = image::decode(bytes, ICON_MAX_PIXELS);
  if (decoded.status != image::DecodeStatus::ok) return std::nullopt;
  const image::Size size{decoded.image.width, decoded.image.height};
  const image::Size fitted = image::fit_inside(size, ICON_SIDE, ICON_SIDE);
  if (fitted == size) return image::encode_png(decoded.image);
  return image::encode_png(image::resize_lanczos3(decoded.image, fitted.width, fitted.height));
}

httpclient::Response DirectoryHttpClient::send(const std::string& method, const std::string& url,
                                               const std::optional<std::string>& json_body,
                                               std::size_t max_body) const {
  httpclient::Request request;
  request.method = method;
  request.url = url;
  request.headers.emplace_back("User-Agent", "Kovra-Server/1.0.9");
  if (json_body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = json_body;
  // Bounds how long an unresponsive server can hold up the announcer's loop.
  request.timeout = std::chrono::seconds(15);
  // A redirect comes back as the answer itself, so send_announcement reports a 3xx status as a
  // failure.
  request.follow_redirects = false;
  request.max_body_bytes = max_body;
  return httpclient::send(request);
}

const DirectoryHttpClient& directory_http_client() {
  static const DirectoryHttpClient client;
  return client;
}

namespace {

// The charset parameter of a Content-Type value, if any.
std::optional<std::string> charset_of(std::string_view content_type) {
  // For `text/html; charset="iso-8859-9"` the loop finds the semicolon, strips the space, matches
  // the first eight characters without regard to case and returns iso-8859-9 without its quotes.
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = content_type.substr(pos, content_type.find(';', pos) - pos);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    // A bare "charset=" has no value and is passed over, so the search goes on with the next
    // parameter.
    if (param.size() > 8 && platform::text::ascii_iequals(param.substr(0, 8), "charset=")) {
      std::string_view value = param.substr(8);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// The body as UTF-8 text, decoded by the charset the answer names (UTF-8 when it names none or
// one that is not known).
std::string body_text(const httpclient::Response& response) {
  const auto charset = charset_of(response.header("Content-Type").value_or(""));
  if (charset && !platform::text::ascii_iequals(*charset, "utf-8") && !response.body.empty()) {
    UErrorCode status = U_ZERO_ERROR;
    // The first call has no output buffer and just measures. U_BUFFER_OVERFLOW_ERROR is therefore
    // its normal result, with the needed length returned.
    const int32_t needed = ucnv_convert("UTF-8", charset->c_str(), nullptr, 0, response.body.data(),
                                        static_cast<int32_t>(response.body.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
      std::string out(static_cast<std::size_t>(needed), '\0');
      // Must be reset, because ICU functions do nothing when they are handed a failed status.
      status = U_ZERO_ERROR;
      ucnv_convert("UTF-8", charset->c_str(), out.data(), needed, response.body.data(),
                   static_cast<int32_t>(response.body.size()), &status);
      // The buffer has exactly the needed length and no room for a closing zero, so the
      // not-terminated warning is expected here.
      if (U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING) return out;
    }
  }
  // Also reached when the conversion failed, for example for an unknown charset; invalid bytes are
  // then replaced, not refused.
  return platform::text::utf8_lossy(response.body);
}

// The icon bytes the setting names: a download for a web address, else the file. None when they
// cannot be had or are over 4 MiB.
std::optional<std::string> icon_bytes(const ops::IniSettings& s, const std::filesystem::path& folder) {
  const std::string_view v = trim_unicode_ws(s.icon);
  if (v.starts_with("https://") || v.starts_with("http://")) {
    try {
      // An error status still carries a body; it is taken as it is and simply does not decode.
      return directory_http_client().send("GET", std::string(v), std::nullopt, ICON_MAX_BYTES).body;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const auto path = resolve_icon_path(s, folder);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit, so that a file that is too large shows itself: 4,194,305 bytes
  // read means over 4 MiB.
  std::string bytes(ICON_MAX_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  // Nothing read without reaching the end is a failed read. An empty file does reach the end and
  // passes as empty bytes.
  if (got > ICON_MAX_BYTES || (got == 0 && !in.eof())) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// Returns nullopt on success and the reason as text on failure. Trouble with the icon is not a
// failure: the card then goes out with a null icon and iconType.
std::optional<std::string> send_announcement(const AppState& state, const ops::IniSettings& s) {
  const UserCounts counts = count_users_and_online(state);
  std::optional<std::string> icon;
  if (auto bytes = icon_bytes(s, state.settings->folder)) {
    if (auto png = fit_icon_image(*bytes)) icon = base64_standard(*png);
  }
  std::optional<std::string> code_hash;
  // The hash is sent just for a private server whose code is not blank; otherwise codeHash is
  // null. The code itself is not part of the card.
  if (s.access == ops::ServerAccess::private_access && !trim_unicode_ws(s.access_code).empty()) {
    code_hash = access_code_hash(s.identity_id, s.access_code);
  }
  const json::Value card =
      json_object({{"id", s.identity_id},
                   {"key", s.identity_key},
                   {"name", s.name},
                   {"description", s.description},
                   {"url", s.public_url},
                   {"access", s.access == ops::ServerAccess::private_access ? "private" : "public"},
                   {"codeHash", nullable(code_hash)},
                   {"version", state.config->version},
                   {"members", counts.members},
                   {"online", counts.online},
                   {"icon", nullable(icon)},
                   {"iconType", icon ? json::Value("image/png") : json::Value(nullptr)}});
  httpclient::Response answer;
  try {
    answer = directory_http_client().send("POST", s.directory_url + "/directory/announce", json::write(card));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Any 2xx status counts as listed. Other answers become a message with at most 200 characters of
  // the body, which keeps the log line short.
  if (answer.status >= 200 && answer.status <= 299) return std::nullopt;
  return "HTTP " + std::to_string(answer.status) + " " + std::string(httpclient::reason_phrase(answer.status)) + ": " +
         std::string(platform::text::first_code_points(body_text(answer), 200));
}

namespace {

// Asks the directory to drop the card; false when no answer came back.
bool send_removal(const ops::IniSettings& s) {
  // Any answer counts as done, an error status included; only an exception from the request gives
  // false.
  try {
    directory_http_client().send("POST", s.directory_url + "/directory/remove",
                                 json::write(json_object({{"id", s.identity_id}, {"key", s.identity_key}})));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void run_directory_announcer(AppState state) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Whether an announcement has succeeded in this run and has not been taken back since.
  bool listed = false;
  for (;;) {
    try {
      const ops::IniSettings s = settings_snapshot(state);
      // With listing switched off the removal is sent whatever `listed` says, since a card from an
      // earlier run may still be there.
      bool remove = !s.directory_list;
      if (s.directory_list) {
        if (!s.public_url.empty() && !s.directory_url.empty()) {
          if (auto error = send_announcement(state, s)) {
            platform::log::warn(ANNOUNCER_LOG_TARGET,
                                "sunucu tarayıcısına duyurulamadı (" + s.directory_url + "): " + *error);
          } else {
            listed = true;
          }
        } else {
          // Listing is on but an address is missing, so nothing can be announced; a removal is due
          // only if this run had listed the server.
          remove = listed;
        }
      }
      if (remove) {
        // Without a directory address there is nowhere to send the removal, so the listing is just
        // forgotten. If sending fails, `listed` keeps its value and the next pass can try again.
        if (s.directory_url.empty() || send_removal(s)) listed = false;
      }
    } catch (const std::exception& e) {
      platform::log::warn(ANNOUNCER_LOG_TARGET, std::string("sunucu tarayıcısı duyurusu yapılamadı: ") + e.what());
    }
    // Repeats after 300 seconds, or sooner when the settings are replaced. It stands outside the
    // try block, so a failed pass waits as well and does not retry at once.
    state.settings->wait_changed(std::chrono::seconds(300));
  }
}

}  // namespace kovra
