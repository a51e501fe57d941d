// The resumable download of one installer, and the pending folder of the cache around it.
#include "json/json.h"
#include "os/files.h"
#include "os/system.h"
#include "text/utf8.h"
#include "updater/hash.h"
#include "updater/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace kovra::updater {

namespace fs = std::filesystem;
namespace http = platform::httpclient;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

// Whole bytes per second, halves away from zero, within the 64-bit range.
std::uint64_t rate(double bytes, double seconds) {
  // The floor of one millisecond avoids a division by zero: 5 bytes in 2 seconds give 2.5, rounded
  // to 3.
  const double v = std::round(bytes / std::max(seconds, 0.001));
  // Written as a negation so that NaN gives 0 too.
  if (!(v > 0)) return 0;
  // The limit is tested before the cast, because converting a double outside the integer's range
  // is undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double seconds_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
}

// The received count also serves as the total, so the last report shows 100 percent even when no
// size was ever announced.
void emit_final_progress(UpdaterCore& core, std::uint64_t transferred, std::uint64_t delta, Clock::time_point start) {
  core.report(DownloadProgress{
      {transferred, delta, transferred, 100.0, rate(static_cast<double>(transferred), seconds_since(start))}});
}

// A header value made of visible ASCII and tabs.
bool visible(const std::string& v) {
  for (const unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Unlike a lenient number parser this refuses the whole text at the first character that is not a
// digit, and an empty text or a lone "+" as well.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a final 5 still
    // fits the 64-bit maximum, while a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Whether a Content-Range value says that the body starts at `offset`.
bool continues_at(const std::optional<std::string>& content_range, std::uint64_t offset) {
  // For "bytes 400-999/1000" the part between the unit and the dash is "400", which must equal the
  // offset asked for. A missing or malformed header counts as no match, and one_run then starts
  // over rather than append bytes from an unknown place.
  if (!content_range || !visible(*content_range) || content_range->rfind("bytes ", 0) != 0) return false;
  std::string_view first = std::string_view(*content_range).substr(6);
  first = first.substr(0, first.find('-'));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  const auto n = decimal(first);
  return n && *n == offset;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Writes all of `data`, repeating interrupted writes; 0 or an errno.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing is treated as an error, since repeating it could loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// restart tells download_with_resume that the partial file is gone and the next request must ask
// for the whole body.
enum class RunEnd { done, restart };

// One request of download_with_resume.
std::variant<RunEnd, UpdaterError> one_run(UpdaterCore& core, const ResolvedUpdateFile& file, const fs::path& temp,
                                           std::uint64_t offset) {
  const std::string& url = file.url.href;
  http::StreamRequest request = updater_request(core, url);
  request.receive_buffer = 262144;  // the body goes to the file in pieces of up to 256 KiB
  // An offset of 400 sends "bytes=400-", the rest of the file from its 401st byte. Without an
  // offset no Range is sent, and neither restart case below can arise.
  if (offset) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  std::optional<UpdaterError> failed;
  // The callbacks cannot return a result from one_run, so they leave it in these variables and
  // stop the stream; the code after the stream turns them into an answer.
  bool restart = false;
  int fd = -1;
  std::uint64_t start = 0, transferred = 0, delta = 0, total = 0;
  std::optional<std::uint64_t> content_length;
  Clock::time_point started, next_report;
  int write_error = 0;

  auto on_head = [&](const http::Head& head) {
    const int status = head.status;
    // The server cannot serve the range, so the partial file does not fit what it offers now.
    if (status == 416 && offset) {
      restart = true;
      return http::Next::stop;
    }
    if (status >= 400) {
      failed = make_error(ErrorKind::HttpStatus,
                          "Cannot download \"" + url + "\", status " + std::to_string(status) + ": " +
                              std::string(http::reason_phrase(status)),
                          static_cast<std::uint16_t>(status));
      return http::Next::stop;
    }
    if (status == 206 && offset) {
      if (!continues_at(head.header("Content-Range"), offset)) {
        restart = true;
        return http::Next::stop;
      }
      // No O_CREAT here: if the partial file has vanished, opening must fail, because a new file
      // would hold just the tail of the installer.
      fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        failed = io_error("Geçici dosya açılamadı", system_text(errno));
        return http::Next::stop;
      }
      start = offset;
    } else {
      // Reached also when the server ignores the Range and sends the whole body. O_TRUNC then
      // drops the old bytes, which would otherwise be mixed with the new ones.
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        failed = io_error("Geçici dosya oluşturulamadı", system_text(errno));
        return http::Next::stop;
      }
      start = 0;
    }
    if (const auto cl = head.header("Content-Length"); cl && visible(*cl)) content_length = decimal(*cl);
    // The feed's size comes first. Otherwise the Content-Length of a continued download covers
    // just the rest, so the start is added: 600 announced after an offset of 400 make a total of
    // 1000. With neither, total stays 0.
    if (file.info.size) {
      total = *file.info.size;
    } else if (content_length) {
      total = *content_length + start;
    }
    transferred = start;
    started = Clock::now();
    next_report = started + core.settings.progress_interval;
    return http::Next::go_on;
  };
  auto on_body = [&](std::string_view piece) {
    if (const int e = write_all(fd, piece); e != 0) {
      write_error = e;
      return http::Next::stop;
    }
    transferred += piece.size();
    delta += piece.size();
    const auto now = Clock::now();
    // The piece that completes the file is not reported here, since emit_final_progress does so
    // after the length check. Bytes not reported yet stay in delta for the next report.
    if (now >= next_report && transferred != total) {
      next_report = now + core.settings.progress_interval;
      const double percent = total ? static_cast<double>(transferred) / static_cast<double>(total) * 100.0 : 0.0;
      // The speed counts just what this request brought, without the bytes that were on disk
      // before.
      core.report(DownloadProgress{{total, delta, transferred, percent,
                                    rate(static_cast<double>(transferred - start), seconds_since(started))}});
      delta = 0;
    }
    return http::Next::go_on;
  };

  std::optional<http::Error> read_failure;
  try {
    (void)http::stream(request, {on_head, on_body});
  } catch (const http::Error& e) {
    // With no file open and no decision made by on_head, the request failed before any body
    // arrived. Later failures are kept and judged below, after the reasons that the callbacks
    // noted.
    if (fd < 0 && !failed && !restart) return net_error(e, url);
    read_failure = e;
  }
  // Flushes before closing, because a later attempt takes the file's length as the offset to
  // continue from.
  auto close_file = [&] {
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
      fd = -1;
    }
  };
  // The callbacks' own decisions come before read_failure, so that stopping the stream is not
  // mistaken for a broken connection.
  if (restart) {
    close_file();
    remove_quietly(temp);
    return RunEnd::restart;
  }
  if (failed) {
    close_file();
    return *failed;
  }
  if (write_error) {
    close_file();
    return io_error("Geçici dosyaya yazılamadı", system_text(write_error));
  }
  // A connection that ended before the announced length is a short body, judged below.
  if (read_failure && !(read_failure->kind() == http::Error::Kind::partial && content_length)) {
    close_file();
    const bool timeout = read_failure->kind() == http::Error::Kind::timeout;
    return make_error(ErrorKind::Network,
                      std::string(timeout ? "net::ERR_TIMED_OUT (ETIMEDOUT)" : "net::ERR_CONNECTION_RESET") + ": " +
                          url + ": " + read_failure->what());
  }
  close_file();
  // Compared with this request's share alone: with a start of 400, 600 announced and 900 on disk,
  // 500 arrived and 100 are lacking. The Network kind makes it retryable, and the partial file
  // stays to be continued.
  if (content_length && transferred - start < *content_length) {
    return make_error(ErrorKind::Network, "net::ERR_CONTENT_LENGTH_MISMATCH: " + url);
  }
  emit_final_progress(core, transferred, delta, started);
  return RunEnd::done;
}

std::optional<std::string> read_text_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Turns a file error into false, for callers that can go on without the file.
bool write_text_file(const fs::path& p, std::string_view text) {
  try {
    platform::os::write_private_file(p, text);
    return true;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

json::Value optional_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The object of a state file with its keys read by `take`; none when the text is not one JSON
// object, a key comes twice, or `take` refuses a value.
template <class Take>
bool read_object(std::string_view text, Take take) {
  json::ParseOptions options;
  // A repeated key makes the text invalid, so that it is never a matter of order which value
  // counts.
  options.reject_duplicate_keys = true;
  const auto value = json::parse(text, nullptr, options);
  if (!value || !value->is_object()) return false;
  for (const auto& [key, v] : value->items()) {
    if (!take(key, v)) return false;
  }
  return true;
}

// JSON null and a missing key both mean no value; a number, list or other kind makes the whole
// state file unreadable.
bool take_optional_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

fs::path pending_dir(const UpdaterCore& core) { return core.settings.cache_dir / "pending"; }

// A 503 or a lost connection may pass and is worth another attempt; a 404 is not. The same answer
// decides whether the partial file is kept.
bool retryable(const UpdaterError& e) {
  return e.kind == ErrorKind::Network || (e.kind == ErrorKind::HttpStatus && e.status >= 500 && e.status <= 599);
}

}  // namespace

std::string write_cached_info(const CachedInfo& info) {
  json::Value v = json::Value::object();
  json::append_member(v, "fileName", optional_json(info.fileName));
  json::append_member(v, "sha512", optional_json(info.sha512));
  json::append_member(v, "isAdminRightsRequired", info.isAdminRightsRequired);
  return json::write(v);
}

std::optional<CachedInfo> read_cached_info(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  // Missing keys keep their defaults and unknown ones are passed over, so "{}" reads well but has
  // no fileName, which download_update_files then refuses.
  CachedInfo info;
  const bool ok = read_object(text, [&](const std::string& key, const json::Value& v) {
    if (key == "fileName") return take_optional_text(v, info.fileName);
    if (key == "sha512") return take_optional_text(v, info.sha512);
    if (key == "isAdminRightsRequired") {
      if (!v.is_boolean()) return false;
      info.isAdminRightsRequired = v.get<bool>();
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return info;
}

std::string write_partial_marker(const PartialMarker& marker) {
  json::Value v = json::Value::object();
  json::append_member(v, "url", marker.url);
  json::append_member(v, "sha512", optional_json(marker.sha512));
  json::append_member(v, "sha2", optional_json(marker.sha2));
  return json::write(v);
}

std::optional<PartialMarker> read_partial_marker(std::string_view text) {
  PartialMarker marker;
  // The url is the one key a marker must have, and only as a string; the checksums may be null or
  // missing.
  bool has_url = false;
  const bool ok = read_object(text, [&](const std::string& key, const json::Value& v) {
    if (key == "url") {
      if (!v.is_string()) return false;
      marker.url = v.get<std::string>();
      has_url = true;
      return true;
    }
    if (key == "sha512") return take_optional_text(v, marker.sha512);
    if (key == "sha2") return take_optional_text(v, marker.sha2);
    return true;
  });
  if (!ok || !has_url) return std::nullopt;
  return marker;
}

// Makes the file at temp complete, from offset on, or answers the error. It does not check the
// contents; download_update_files verifies the checksum afterwards. The loop repeats at most once
// for a restart, because one_run gives that answer only for an offset other than 0.
std::optional<UpdaterError> download_with_resume(UpdaterCore& core, const ResolvedUpdateFile& file,
                                                 const fs::path& temp, std::uint64_t offset) {
  for (;;) {
    // With a known size of 1000, a partial file of 1200 bytes cannot belong to it and is dropped,
    // while one of exactly 1000 needs no request at all. Asking for a range that starts at the end
    // would just bring a 416.
    if (file.info.size && offset && offset >= *file.info.size) {
      if (offset > *file.info.size) {
        remove_quietly(temp);
        offset = 0;
        continue;
      }
      const auto now = Clock::now();
      core.report(DownloadProgress{{offset, 0, offset, 100.0, rate(static_cast<double>(offset), seconds_since(now))}});
      return std::nullopt;
    }
    auto run = one_run(core, file, temp, offset);
    if (auto* e = std::get_if<UpdaterError>(&run)) return *e;
    if (std::get<RunEnd>(run) == RunEnd::done) return std::nullopt;
    offset = 0;
  }
}

// Returns a copy taken under state_mutex, so the caller can use it without the lock.
std::optional<UpdateInfo> current_update_info(UpdaterCore& core) {
  std::lock_guard lock(core.state_mutex);
  return core.state.update_info;
}

DownloadedUpdate write_update_info(UpdaterCore& core, DownloadedUpdate downloaded, const ResolvedUpdateFile& entry,
                                   bool write) {
  if (write) {
    // Only the file's name is stored, not its folder; download_update_files joins it with the
    // pending folder again when it reads the record. A failed write is tolerated: the update stays
    // usable from core.state, and just the reuse through the record is lost.
    CachedInfo info;
    if (downloaded.file.has_filename()) info.fileName = downloaded.file.filename().string();
    info.sha512 = downloaded.sha512;
    info.isAdminRightsRequired = downloaded.is_admin_rights_required;
    (void)write_text_file(pending_dir(core) / "update-info.json", write_cached_info(info));
  }
  {
    // The update and its feed entry change under one lock, because the reuse check in
    // download_update_files compares both. The lock ends before the report, so a listener may take
    // state_mutex itself.
    std::lock_guard lock(core.state_mutex);
    core.state.downloaded = downloaded;
    core.state.downloaded_file = entry;
  }
  core.report(UpdateDownloaded{downloaded});
  return downloaded;
}

// Tries the cheapest way first: an installer known in memory, then one recorded on disk, then a
// partial file to continue, and last a full download. The installer gets its final name only after
// its checksum has matched.
std::variant<DownloadedUpdate, UpdaterError> download_update_files(UpdaterCore& core, const UpdateInfo& info) {
  // 1. The installer among the feed's files; what runs is always an ".exe" entry.
  auto resolved = resolve_files(info, core.feed_base_url);
  if (auto* e = std::get_if<UpdaterError>(&resolved)) return *e;
  const auto chosen = find_file(std::get<0>(resolved), "exe");
  // The extension is tested on the chosen entry itself, so an answer of another type from
  // find_file is refused here.
  if (!chosen || !has_extension(*chosen, "exe")) return make_error(ErrorKind::NoFiles, "No files provided");
  const ResolvedUpdateFile& entry = *chosen;

  // 2, 3. The pending folder and the installer's name in it.
  const fs::path pending = pending_dir(core);
  try {
    platform::os::create_private_directories(pending);
  } catch (const fs::filesystem_error& e) {
    return io_error("Önbellek klasörü oluşturulamadı", e.code().message());
  }
  const std::string name = cache_update_file_name(entry, "exe");
  const fs::path final_path = pending / name;

  // 4, 5. A finished installer of the same offer is reused.
  {
    // The lock is held through the file checks and released by hand before write_update_info,
    // which locks state_mutex itself.
    std::unique_lock lock(core.state_mutex);
    if (core.state.downloaded && core.state.downloaded->file == final_path) {
      std::error_code ec;
      // The path alone is not enough, since two offers can share a file name: the offer and its
      // feed entry must be equal too, and the file must still be there. Otherwise the download
      // goes on below.
      const bool same = core.state.downloaded->update_info == info && core.state.downloaded_file &&
                        core.state.downloaded_file->info == entry.info &&
                        fs::exists(fs::symlink_status(final_path, ec));
      if (same) {
        DownloadedUpdate again = *core.state.downloaded;
        // These describe the present call, not the earlier one: nothing was resumed now, and the
        // file came from the cache.
        again.resumed_from = 0;
        again.from_cache = true;
        lock.unlock();
        return write_update_info(core, std::move(again), entry, false);
      }
    } else if (const auto text = read_text_file(pending / "update-info.json");
               text && platform::text::valid_utf8(*text)) {
      const auto cached = read_cached_info(*text);
      // A record for another checksum belongs to an older or different offer, so the whole folder
      // is emptied, partial downloads included.
      if (!cached || !cached->fileName || cached->fileName->empty() || cached->sha512 != entry.info.sha512) {
        empty_dir(pending);
      } else if (const fs::path leaf = fs::path(*cached->fileName).filename(); !leaf.empty()) {
        const fs::path candidate = pending / leaf;
        std::error_code ec;
        // symlink_status makes this true for a real file only, not for a link to one.
        if (fs::is_regular_file(fs::symlink_status(candidate, ec))) {
          // verify_checksum answers an error, so an empty result means a match. On a mismatch the
          // folder is emptied and the download starts afresh.
          if (!verify_checksum(candidate, entry.info.sha512, entry.info.sha2)) {
            DownloadedUpdate reused{info, candidate, entry.info.sha512, 0, cached->isAdminRightsRequired, true};
            lock.unlock();
            // The record on disk already describes this file, so it is not written again.
            return write_update_info(core, std::move(reused), entry, false);
          }
          empty_dir(pending);
        }
      }
    }
  }

  // 6. The temporary file belongs to this entry, or goes.
  const fs::path temp = pending / ("temp-" + name);
  const fs::path marker_path = pending / ("temp-" + name + ".json");
  const PartialMarker marker{entry.info.url, entry.info.sha512, entry.info.sha2};
  const auto marker_text = read_text_file(marker_path);
  const auto old_marker =
      marker_text && platform::text::valid_utf8(*marker_text) ? read_partial_marker(*marker_text) : std::nullopt;
  // The marker says which url and checksums the partial bytes belong to; a missing or unreadable
  // one counts as different. The old bytes go before the new marker is written, so a crash in
  // between cannot leave them under the wrong marker.
  if (old_marker != marker) {
    remove_quietly(temp);
    try {
      platform::os::write_private_file(marker_path, write_partial_marker(marker));
    } catch (const fs::filesystem_error& e) {
      return io_error("Geçici dosya yazılamadı", e.code().message());
    }
  }

  // 7. The attempts.
  const std::uint32_t count = std::max<std::uint32_t>(core.settings.download_attempts, 1);
  std::uint64_t resumed_from = 0;
  std::optional<UpdaterError> failure;
  for (std::uint32_t k = 1; k <= count; ++k) {
    std::error_code ec;
    // Asked again before each attempt, so a retry goes on after the bytes that the last one saved.
    // A missing file sets ec and gives offset 0.
    const auto length = fs::file_size(temp, ec);
    const std::uint64_t offset = ec ? 0 : length;
    // Keeps the length found when this call began. If 400 bytes were there and the second attempt
    // goes on from 900, resumed_from remains 400.
    if (k == 1) resumed_from = offset;
    failure = download_with_resume(core, entry, temp, offset);
    if (!failure) break;
    if (k < count && retryable(*failure)) {
      // The wait grows with the attempt: with three attempts, 1 second after the first failure and
      // 2 after the second. The last failure is answered without waiting.
      std::this_thread::sleep_for(std::chrono::seconds(k));
      continue;
    }
    break;
  }

  // 9. A refused or broken download leaves nothing behind; an interrupted one stays for later.
  if (failure) {
    if (!retryable(*failure)) {
      remove_quietly(temp);
      remove_quietly(marker_path);
    }
    return *failure;
  }

  // 8. Verified, then under its final name.
  if (auto bad = verify_checksum(temp, entry.info.sha512, entry.info.sha2)) {
    remove_quietly(temp);
    remove_quietly(marker_path);
    return *bad;
  }
  // When the rename fails, the verified file and its marker stay in place, so a later call can
  // take them up again.
  if (auto e = rename_temp_to_final(temp, final_path)) return *e;
  remove_quietly(marker_path);
  DownloadedUpdate done{info, final_path, entry.info.sha512, resumed_from, entry.info.isAdminRightsRequired, false};
  // The record is written only now that the installer has its final name, so it does not point to
  // an unfinished download.
  return write_update_info(core, std::move(done), entry, true);
}

// Another program may hold the file for a moment, so permission and busy errors are tried up to 60
// times, with 59 waits of half a second, about 30 seconds in all. Other errors, such as a missing
// file, are answered at once.
std::optional<UpdaterError> rename_temp_to_final(const fs::path& temp, const fs::path& final_path) {
  for (int attempt = 1;; ++attempt) {
    if (::rename(temp.c_str(), final_path.c_str()) == 0) return std::nullopt;
    const int e = errno;
    const bool busy = e == EACCES || e == EPERM || e == EBUSY || e == ETXTBSY;
    if (!busy || attempt >= 60) return io_error("Cannot rename temp file to final file", system_text(e));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Empties the folder but keeps it. An entry that cannot be removed is passed over, while an error
// in the listing itself ends the loop; neither is reported to the caller.
void empty_dir(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code e;
    // symlink_status: a link to a folder is a link, removed itself.
    if (fs::is_directory(entry.symlink_status(e))) {
      fs::remove_all(entry.path(), e);
    } else {
      fs::remove(entry.path(), e);
    }
  }
}

std::filesystem::path resolve_updater_cache_dir() {
  return platform::os::known_folder(platform::os::KnownFolder::local_data) / "kovra-desktop-updater";
}

}  // namespace kovra::updater
