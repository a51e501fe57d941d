// The updater core: the feed's text read in its charset, the check of the offered version, the
// channel file fetched and read, and the download of the update into the cache.
#include "updater/updater.h"

#include "text/ascii.h"
#include "text/utf8.h"
#include "updater/internal.h"

#include <pthread.h>

#include <thread>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace kovra::updater {

namespace http = platform::httpclient;

namespace {

// The charset parameter of a Content-Type value, in lower case; empty when none is named.
std::string charset_of(std::string_view content_type) {
  // Lower-casing the whole value first makes both the parameter name and the label
  // case-insensitive. For example, text/yaml; Charset="UTF-8"; x=1 is cut after "charset=" and
  // before the next semicolon, then loses its quotes, which leaves utf-8.
  const std::string ct = platform::text::ascii_lower(content_type);
  const auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view v = std::string_view(ct).substr(at + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// ICU's converter name for an encoding label; empty for UTF-8 (and for labels nobody knows).
std::string converter_for(const std::string& label) {
  // These labels are matched before ICU is asked, because ICU's own "utf-16" converter takes text
  // without a byte-order mark as big-endian, while here it is read as little-endian.
  for (const char* l : {"utf-16le", "utf-16", "ucs-2", "unicode", "csunicode", "iso-10646-ucs-2", "unicodefeff"}) {
    if (label == l) return "UTF-16LE";
  }
  if (label == "utf-16be" || label == "unicodefffe") return "UTF-16BE";
  // Latin-1 and ASCII labels are read as windows-1252, which has printable characters where
  // Latin-1 has control codes: byte 0x80 becomes the euro sign.
  for (const char* l : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "ascii", "us-ascii", "cp1252",
                        "windows-1252", "x-cp1252", "cp819", "ibm819", "csisolatin1", "iso-ir-100", "ansi_x3.4-1968"}) {
    if (label == l) return "windows-1252";
  }
  // An empty name sends decode_body to utf8_lossy, so UTF-8 text never goes through an ICU
  // converter.
  if (label.empty() || label.find("utf-8") != std::string::npos || label == "utf8") return {};
  UErrorCode status = U_ZERO_ERROR;
  // Opened only to learn whether ICU knows the label; convert_to_utf8 opens its own converter by
  // the returned name. An unknown label falls back to UTF-8 instead of failing the check.
  UConverter* probe = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || !probe) return {};
  ucnv_close(probe);
  return label;
}

// Goes from the source encoding to UTF-16 and from there to UTF-8. If the converter can't be
// opened or the first step fails, the bytes are read as UTF-8 with replacements, so the caller
// gets text in either case.
std::string convert_to_utf8(std::string_view bytes, const std::string& converter) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter.c_str(), &status);
  if (U_FAILURE(status) || !conv) return platform::text::utf8_lossy(bytes);
  std::u16string units(bytes.size() * 2 + 2, u'\0');
  const int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return platform::text::utf8_lossy(bytes);
  // One UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair takes 4 bytes for its 2
  // units, so n * 3 always suffices; the extra byte leaves room for the terminator. The string is
  // cut to the written length afterwards.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  // An unpaired surrogate is replaced by U+FFFD instead of making the conversion fail.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, reinterpret_cast<UChar*>(units.data()), n,
                     0xFFFD, nullptr, &status);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A body read as text: a byte-order mark chooses the encoding and goes, else the charset of the
// answer, else UTF-8; malformed sequences become U+FFFD.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return platform::text::utf8_lossy(bytes.substr(3));
  // The mark outranks the header: a body starting with FF FE is read as UTF-16LE even when
  // Content-Type says utf-8. It is cut off so that it does not reach the YAML parser as a
  // character.
  if (bytes.substr(0, 2) == "\xFF\xFE") return convert_to_utf8(bytes.substr(2), "UTF-16LE");
  if (bytes.substr(0, 2) == "\xFE\xFF") return convert_to_utf8(bytes.substr(2), "UTF-16BE");
  const std::string converter = converter_for(charset_of(content_type.value_or("")));
  if (converter.empty()) return platform::text::utf8_lossy(bytes);
  return convert_to_utf8(bytes, converter);
}

// A code without a known reason phrase still gives a complete message, such as "599 <unknown
// status code>".
std::string status_text(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

UpdaterError invalid_offer(std::string_view text) {
  return make_error(ErrorKind::InvalidVersion,
                    "This file could not be downloaded, or the latest version (from update server) does not have a "
                    "valid semver version: \"" +
                        std::string(text) + "\"");
}

}  // namespace

http::StreamRequest updater_request(const UpdaterCore& core, const std::string& url) {
  http::StreamRequest request;
  request.url = url;
  request.headers = {{"User-Agent", USER_AGENT}};
  request.connect_timeout = core.settings.connect_timeout;
  request.stall_timeout = core.settings.request_timeout;
  return request;
}

// Both the running version and the feed address are checked before a core exists, so the other
// functions can use app_version and feed_base_url without checking them again. Both are derived
// from settings before it is moved into the core.
std::variant<std::shared_ptr<UpdaterCore>, UpdaterError> create_updater(UpdaterSettings settings, Listener listener) {
  auto version = version_from_text(settings.current_version);
  if (!version) {
    return make_error(ErrorKind::InvalidVersion,
                      "App version is not a valid semver version: \"" + settings.current_version + "\"");
  }
  auto base = new_base_url(settings.feed_url);
  if (auto* e = std::get_if<UpdaterError>(&base)) return *e;
  return std::make_shared<UpdaterCore>(std::move(settings), std::move(*version), std::get<Url>(std::move(base)),
                                       std::move(listener));
}

std::variant<bool, UpdaterError> is_update_available(const Version& current, std::string_view offered) {
  const auto v = version_from_text(offered);
  if (!v) return invalid_offer(offered);
  // Only a strictly higher precedence counts. Against a running 1.3.0, an offered 1.3.0+7 compares
  // equal and 1.3.0-beta.1 compares lower, so neither is an update.
  return compare_versions(*v, current) > 0;
}

// Fetches and parses the channel file without reporting events; fetch_update_info turns its error
// into one. A failure comes back as a network, HTTP status or parse error that names the address.
std::variant<UpdateInfo, UpdaterError> fetch_channel_info(UpdaterCore& core) {
  const std::string file = core.settings.channel + ".yml";
  auto made = new_url_from_base(file, core.feed_base_url, core.settings.add_no_cache_query);
  if (auto* e = std::get_if<UpdaterError>(&made)) return *e;
  const std::string url = std::get<Url>(made).href;

  const http::StreamRequest request = updater_request(core, url);
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
  // A channel file is a few hundred bytes; a body beyond the HTTP client's usual cap is no feed.
  constexpr std::size_t max_body = 64u * 1024 * 1024;
  bool too_large = false;
  // Up to four attempts. The waits before the repeats are 0, 1 and 2 seconds, taken from the
  // number of the attempt that failed; a failure with retry at 3 is returned.
  for (int retry = 0;; ++retry) {
    bool answered = false;
    // Each attempt starts with an empty body, so pieces of two answers can't be joined.
    body.clear();
    try {
      http::stream(request, {[&](const http::Head& head) {
                               answered = true;
                               status = head.status;
                               content_type = head.header("Content-Type");
                               // For an error status the body is not needed: the messages below
                               // are built from the status and the address alone.
                               return status >= 400 ? http::Next::stop : http::Next::go_on;
                             },
                             [&](std::string_view piece) {
                               // Tested before appending, so the buffer never holds more than 64
                               // MiB; a body of exactly that size still passes. The flag outlives
                               // the callback because a stopped stream otherwise looks like a
                               // finished one.
                               if (body.size() + piece.size() > max_body) {
                                 too_large = true;
                                 return http::Next::stop;
                               }
                               body.append(piece);
                               return http::Next::go_on;
                             }});
      break;
    } catch (const http::Error& failure) {
      // Repeated only if no connection was made and no answer head arrived. Once the server has
      // been reached, the failure is returned at once.
      if (!answered && !failure.connected() && retry < 3) {
        std::this_thread::sleep_for(std::chrono::seconds(retry));
        continue;
      }
      return net_error(failure, url);
    }
  }
  if (too_large) return make_error(ErrorKind::Network, "net::ERR_FAILED: " + url + ": answer body too large");
  if (status == 404) {
    return make_error(ErrorKind::HttpStatus,
                      "Cannot find channel \"" + file + "\" update info: HttpError: 404 Not Found (" + url + ")", 404);
  }
  if (status >= 400) {
    return make_error(ErrorKind::HttpStatus, "HttpError: " + status_text(status) + " (" + url + ")",
                      static_cast<std::uint16_t>(status));
  }
  auto parsed = parse_latest_yml(decode_body(body, content_type));
  if (auto* e = std::get_if<UpdaterError>(&parsed)) {
    // The parser knows only the text, so the address is added here, in place, before the error is
    // copied out.
    e->message += " (" + url + ")";
    return *e;
  }
  return parsed;
}

// Runs one check and reports its course to the listener: first CheckingForUpdate, then exactly one
// of ErrorEvent, UpdateAvailable or UpdateNotAvailable. The returned result says the same as that
// last event.
std::variant<UpdateCheckResult, UpdaterError> fetch_update_info(UpdaterCore& core) {
  core.report(CheckingForUpdate{});
  auto fail = [&](UpdaterError e) -> std::variant<UpdateCheckResult, UpdaterError> {
    core.report(ErrorEvent{e});
    return e;
  };
  auto fetched = fetch_channel_info(core);
  if (auto* e = std::get_if<UpdaterError>(&fetched)) return fail(*e);
  UpdateInfo info = std::get<UpdateInfo>(std::move(fetched));
  const auto offered = version_from_text(info.version);
  if (!offered) return fail(invalid_offer(info.version));
  // An equal version skips the second comparison and goes straight to UpdateNotAvailable; an older
  // one gets there through is_update_available returning false.
  if (compare_versions(*offered, core.app_version) != 0) {
    auto available = is_update_available(core.app_version, info.version);
    if (auto* e = std::get_if<UpdaterError>(&available)) return fail(*e);
    if (std::get<bool>(available)) {
      {
        // The offer is stored before UpdateAvailable is reported, so a listener that reacts with a
        // download finds it. The lock ends before the report, so the listener runs without
        // state_mutex held.
        std::lock_guard lock(core.state_mutex);
        core.state.update_info = info;
      }
      core.report(UpdateAvailable{info});
      return UpdateCheckResult{std::move(info), true};
    }
  }
  core.report(UpdateNotAvailable{info});
  return UpdateCheckResult{std::move(info), false};
}

std::variant<DownloadedUpdate, UpdaterError> download_update(UpdaterCore& core) {
  // Held for the whole download, so a second call waits for the first to end instead of working on
  // the same cache beside it. It is also still held while an error is reported.
  std::lock_guard lock(core.download_mutex);
  // The offer comes from an earlier successful check; without one there is nothing to download,
  // and the caller gets an error that the listener sees too.
  const auto info = current_update_info(core);
  if (!info) {
    const UpdaterError e = make_error(ErrorKind::Install, "Please check update first");
    core.report(ErrorEvent{e});
    return e;
  }
  auto result = download_update_files(core, *info);
  if (auto* e = std::get_if<UpdaterError>(&result)) core.report(ErrorEvent{*e});
  return result;
}

// Returns false when the system can't start another thread; body has not run then. On success the
// thread is detached and can't be joined, so body must own or share whatever it uses, as it may
// outlive the caller. The name is cut to 15 characters because Linux allows 16 bytes with the
// terminator and refuses longer names.
bool start_named_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread t(std::move(body));
    (void)pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kovra::updater
