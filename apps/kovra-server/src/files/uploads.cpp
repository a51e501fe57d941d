#include "files/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <system_error>
#include <vector>

#include "accounts/ctx.h"
#include "core/body.h"
#include "core/body_in_place.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/js.h"
#include "core/routes.h"
#include "core/validate.h"
#include "files/upload_download.h"
#include "json/json.h"
#include "lib.h"
#include "log/log.h"
#include "os/system.h"

namespace kovra {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_UPLOAD_BYTES = 262144000;
constexpr std::size_t MAX_NAME_UNITS = 180;
constexpr std::size_t MAX_DECLARED_UNITS = 120;

// Where the Base64 text of a data URL begins: "data:", a media type without ";", ";base64," and
// at least one character. The Base64 text must also lie on one line, which the decoder checks.
std::optional<std::size_t> data_url_base64_start(std::string_view text) {
  constexpr std::string_view SCHEME = "data:";
  constexpr std::string_view BASE64 = ";base64,";
  if (!text.starts_with(SCHEME)) return std::nullopt;
  const std::size_t semicolon = text.find(';', SCHEME.size());
  if (semicolon == std::string_view::npos || text.compare(semicolon, BASE64.size(), BASE64) != 0) return std::nullopt;
  const std::size_t start = semicolon + BASE64.size();
  if (start >= text.size()) return std::nullopt;
  return start;
}

// The client's file name with control characters and the nine characters that no file name may
// hold replaced by "_", cut to 180 UTF-16 units; "dosya" when nothing is left.
std::string display_name(const json::Value* name) {
  std::string text = js_string_or(name, "dosya");
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  text = truncate_utf16(text, MAX_NAME_UNITS);
  return text.empty() ? std::string("dosya") : text;
}

// Writes all of `data` to a file opened with `flags`; throws std::system_error naming the file.
// A file that could not be written whole is removed: a partial file would keep the space it took
// (on a full disk, the space that the next upload needs), and nothing ever offers it.
void write_file(const fs::path& file, std::string_view data, int flags) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
  int error = 0;
  std::size_t done = 0;
  while (done < data.size()) {
    const ::ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(file.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
  }
}

http::Response create_upload(http::Request& request, AppState& state) {
  const AuthUser caller = auth_extractor(request, state);
  // The data text is the largest part of the body: a string without escapes is taken where it
  // lies in the body, and every data text is decoded in place, so the stored bytes take over the
  // buffer that held it.
  std::string text;
  json::StringInPlace in_text{"data"};
  json::Value body = read_json_body_in_place(request, text, in_text);

  const std::string name = display_name(find_member(body, "name"));
  const std::string declared = truncate_utf16(js_string_or(find_member(body, "type"), "application/octet-stream"),
                                              MAX_DECLARED_UNITS);
  std::string* holder = &text;
  std::string_view data_text;
  std::string converted;
  if (in_text.found) {
    data_text = std::string_view(text).substr(in_text.offset, in_text.length);
  } else {
    text = std::string();
    const json::Value* data = find_member(body, "data");
    if (data && data->is_string()) {
      holder = &const_cast<json::Value*>(data)->get_ref<std::string&>();
    } else {
      converted = js_string_or(data, "");
      holder = &converted;
    }
    data_text = *holder;
  }
  const auto base64 = data_url_base64_start(data_text);
  if (!base64) throw api_error(400, "INVALID_FILE", "Dosya verisi geçersiz.");
  bool line_break = false;
  const std::size_t size = decode_base64_lenient_into(data_text.substr(*base64), holder->data(), &line_break);
  if (line_break) throw api_error(400, "INVALID_FILE", "Dosya verisi geçersiz.");
  if (size == 0 || size > MAX_UPLOAD_BYTES) throw api_error(400, "FILE_SIZE", "Dosya 250 MB sınırını aşıyor.");
  holder->resize(size);
  auto bytes = std::make_shared<const std::string>(std::move(*holder));
  UploadMeta meta{name, detect_content_type(*bytes, name, declared), declared, bytes->size(), caller.sub};

  // The files are written on the blocking pool; a failure there is logged and answered with the
  // internal error.
  return answer_after_blocking<std::string>(
      [bytes, meta] {
        const fs::path folder = upload_dir();
        fs::create_directories(folder);
        std::string stored = random_uuid_v4() + stored_extension(meta.name);
        write_file(folder / stored, *bytes, O_CREAT | O_EXCL);
        try {
          write_file(folder / (stored + ".json"), upload_meta_json(meta), O_CREAT | O_TRUNC);
        } catch (const std::exception&) {
          // Without its metadata the stored file is never offered: it goes too.
          ::unlink((folder / stored).c_str());
          throw;
        }
        return stored;
      },
      [meta](std::string stored) {
        json::Value answer = json::Value::object();
        json::append_member(answer, "name", meta.name);
        json::append_member(answer, "type", meta.type);
        json::append_member(answer, "size", meta.size);
        json::append_member(answer, "url", "/uploads/" + stored);
        return json_response(201, answer);
      });
}

}  // namespace

fs::path upload_dir() {
  if (auto v = platform::os::env_nonempty_text("KOVRA_UPLOAD_DIR")) return fs::path(*v);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path(".kovra-data") / "uploads";
  return cwd / ".kovra-data" / "uploads";
}

std::size_t remove_upload_orphans(const fs::path& folder, fs::file_time_type written_before) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> orphans;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    const std::string name = file.filename().string();
    if (!is_stored_upload_name(name)) continue;
    std::error_code probe;
    if (!fs::is_regular_file(it->symlink_status(probe)) || probe) continue;
    // "<id>.json" is also the metadata of a stored file named "<id>" alone.
    if (name.ends_with(".json") && fs::exists(folder / name.substr(0, name.size() - 5), probe)) continue;
    if (fs::exists(folder / (name + ".json"), probe) || probe) continue;
    const auto written = fs::last_write_time(file, probe);
    if (probe || written >= written_before) continue;
    orphans.push_back(file);
  }
  std::size_t removed = 0;
  for (const auto& file : orphans) {
    std::error_code gone;
    if (fs::remove(file, gone)) ++removed;
  }
  return removed;
}

void sweep_upload_orphans() {
  const auto written_before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  runtime().spawn_blocking([folder = upload_dir(), written_before] {
    const std::size_t removed = remove_upload_orphans(folder, written_before);
    if (removed > 0) {
      platform::log::info("kovra_server::uploads",
                          "yüklemeler: üst verisi olmayan " + std::to_string(removed) + " dosya silindi");
    }
  });
}

std::optional<std::string> read_upload_meta(std::string_view name) {
  try {
    return ops::read_whole_file(upload_dir() / fs::path(std::string(name) + ".json"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string upload_meta_json(const UploadMeta& meta) {
  json::Value object = json::Value::object();
  json::append_member(object, "name", meta.name);
  json::append_member(object, "type", meta.type);
  json::append_member(object, "declaredType", meta.declared_type);
  json::append_member(object, "size", meta.size);
  json::append_member(object, "userId", meta.user_id);
  return json::write(object);
}

std::string js_string_or(const json::Value* value, std::string_view fallback) {
  if (!js_truthy(value)) return std::string(fallback);
  return js_string(*value);
}

namespace {

// The digit of each byte; the other bytes are skipped, except for these.
constexpr signed char SKIP = -1, END = -2, BREAK = -3, WIDE = -4;
constexpr std::array<signed char, 256> DIGITS = [] {
  std::array<signed char, 256> table{};
  table.fill(SKIP);
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<signed char>(i);
    table['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(52 + i);
  table['+'] = table['-'] = 62;
  table['/'] = table['_'] = 63;
  table['='] = END;
  table['\n'] = table['\r'] = BREAK;
  table[0xE2] = WIDE;  // the first byte of U+2028 and U+2029
  return table;
}();

// For the run of whole groups: the digit of each byte already moved to its place in a group of
// four (the first digit to bits 18..23, the last to 0..5), and NOT_DIGIT for every byte that is
// none, so that one test of a group's bits finds any of them.
constexpr std::uint32_t NOT_DIGIT = 1u << 24;
using PlacedDigits = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr PlacedDigits PLACED = [] {
  PlacedDigits tables{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const signed char digit = DIGITS[static_cast<std::size_t>(c)];
      tables[place][c] = digit < 0 ? NOT_DIGIT : static_cast<std::uint32_t>(digit) << (6 * (3 - place));
    }
  }
  return tables;
}();

inline std::uint32_t group_of(const unsigned char* in) {
  return PLACED[0][in[0]] | PLACED[1][in[1]] | PLACED[2][in[2]] | PLACED[3][in[3]];
}

inline void put_group(char* out, std::uint32_t group) {
  out[0] = static_cast<char>(group >> 16);
  out[1] = static_cast<char>(group >> 8);
  out[2] = static_cast<char>(group);
}

// The six bytes of two groups, stored at once.
inline void put_two_groups(char* out, std::uint32_t first, std::uint32_t second) {
  std::uint64_t both = (static_cast<std::uint64_t>(first) << 40) | (static_cast<std::uint64_t>(second) << 16);
  if constexpr (std::endian::native == std::endian::little) both = __builtin_bswap64(both);
  std::memcpy(out, &both, 6);
}

}  // namespace

std::size_t decode_base64_lenient_into(std::string_view text, char* out, bool* line_break) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Each step of the run reads eight digits before it writes their six bytes, so the output never
  // overtakes the input even where both are the same buffer. A byte that is no digit ends the
  // run; the byte-wise reading below takes it, and the run starts again after the next whole
  // group.
  std::size_t i = 0, w = 0;
  std::uint32_t bits = 0;
  int count = 0;
  auto breaks_line = [&](std::size_t at) {
    if (in[at] == '\n' || in[at] == '\r') return true;
    return in[at] == 0xE2 && at + 2 < n && in[at + 1] == 0x80 && (in[at + 2] == 0xA8 || in[at + 2] == 0xA9);
  };
  while (i < n) {
    if (count == 0) {
      while (i + 8 <= n) {
        const std::uint32_t first = group_of(in + i), second = group_of(in + i + 4);
        if ((first | second) & NOT_DIGIT) break;
        put_two_groups(out + w, first, second);
        w += 6;
        i += 8;
      }
      if (i + 4 <= n) {
        if (const std::uint32_t group = group_of(in + i); !(group & NOT_DIGIT)) {
          put_group(out + w, group);
          w += 3;
          i += 4;
          continue;
        }
      }
      if (i >= n) break;
    }
    const signed char digit = DIGITS[in[i]];
    if (digit == END) break;
    if (digit < 0) {
      if (line_break && (digit == BREAK || digit == WIDE) && breaks_line(i)) *line_break = true;
      ++i;
      continue;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[w++] = static_cast<char>((bits >> count) & 0xFF);
    }
    ++i;
  }
  // What follows the "=" is not decoded, but it is part of the text that must lie on one line.
  if (line_break) {
    for (; i < n && !*line_break; ++i) {
      if (breaks_line(i)) *line_break = true;
    }
  }
  return w;
}

std::string decode_base64_lenient(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  out.resize(decode_base64_lenient_into(text, out.data()));
  return out;
}

void check_image_upload(std::string_view url, std::uint64_t max_bytes) {
  constexpr std::string_view PREFIX = "/uploads/";
  if (url.size() < PREFIX.size() || url.substr(0, PREFIX.size()) != PREFIX) return;
  const std::string_view name = url.substr(PREFIX.size());
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return;
  }
  // A name with a NUL byte cannot name a file.
  if (name.find('\0') != std::string_view::npos) return;

  const fs::path folder = upload_dir();
  const fs::path file = folder / fs::path(std::string(name));
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return;
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(file, ec) : 0;
  if (ec) return;
  if (size > max_bytes) {
    throw api_error(400, "IMAGE_TOO_LARGE",
                    "Görsel " + std::to_string(max_bytes / 1048576) + " MB sınırını aşıyor.");
  }

  auto text = read_upload_meta(name);
  if (!text) return;
  auto meta = platform::json::parse(*text);
  if (!meta || !meta->is_object()) return;
  auto it = meta->find("type");
  if (it == meta->end() || !it->is_string()) return;
  const std::string& type = it->get_ref<const std::string&>();
  if (type.size() < 6 || type.compare(0, 6, "image/") != 0) {
    throw api_error(400, "IMAGE_INVALID", "Yalnız görsel dosyaları kullanılabilir.");
  }
}

platform::http::Router uploads_router(const AppState& state) {
  RouteTable routes(state);
  routes.post("/uploads", "create_upload", create_upload);
  routes.get("/uploads/{id}", "get_upload", [](http::Request& request, AppState&) {
    return serve_upload(request.param("id").value_or(""), request.headers, false);
  });
  routes.head("/uploads/{id}", "head_upload", [](http::Request& request, AppState&) {
    return serve_upload(request.param("id").value_or(""), request.headers, true);
  });
  return routes.build();
}

}  // namespace kovra
