// The download of stored uploads: one byte range, the sniffed type and the uploaded file name.
#include "uploads/upload_download.h"

#include "core/body.h"
#include "core/header_text.h"
#include "core/js.h"
#include "core/pattern.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "http/file_stream.h"
#include "ops/read_file.h"
#include "text/utf8.h"
#include "uploads/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace fs = std::filesystem;
using platform::http::Headers;
using platform::http::Response;

namespace {

constexpr std::size_t SNIFF_BYTES = 8192;
constexpr std::size_t UPLOAD_BLOCK = 4096;

const CompiledPattern& stored_name_pattern() {
  static const CompiledPattern pattern(R"(^[a-f0-9-]{36}(\.[a-zA-Z0-9]{1,10})?$)", PatternOptions{.utf = false});
  return pattern;
}
const CompiledPattern& inline_pattern() {
  static const CompiledPattern pattern(
      R"(^(?:image/(?:png|jpeg|gif|webp|avif|bmp|x-icon)|audio/|video/|application/pdf|text/|application/(?:json|xml)))",
      PatternOptions{.utf = false});
  return pattern;
}

// Text types that a browser shows as text, never as a page.
constexpr std::array<std::string_view, 5> SAFE_TEXT_TYPES{"text/plain", "text/csv", "text/tab-separated-values",
                                                          "text/markdown", "text/yaml"};

Response not_found() { return Response::empty(404); }

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool range_bytes_usable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

struct RangeOutcome {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// One range of the "range" header: blanks around it are allowed, lists and other units are not.
RangeOutcome evaluate_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || header->empty() || !range_bytes_usable(*header)) return {};
  const auto captures = byte_range_pattern().match(trim_text(*header));
  if (!captures) return {RangeOutcome::unsatisfiable};
  const std::optional<double> first = capture_str(*captures, 1);
  const std::optional<double> last = capture_str(*captures, 2);
  const double total = static_cast<double>(size);
  double start = 0;
  double end = 0;
  if (!first) {
    if (!last || !(*last > 0) || *last == std::numeric_limits<double>::infinity()) return {RangeOutcome::unsatisfiable};
    start = std::max(total - *last, 0.0);
    end = total - 1;
    // A suffix of an empty file has no byte to name.
    if (size == 0) return {RangeOutcome::unsatisfiable};
  } else {
    start = *first;
    end = (!last || *last == std::numeric_limits<double>::infinity()) ? total - 1 : *last;
    if (start < 0 || start >= total || start > end) return {RangeOutcome::unsatisfiable};
    end = std::min(end, total - 1);
  }
  return {RangeOutcome::part, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)};
}

// The media type a browser is told. Uploads never run as pages of this origin: a text type other
// than the plain ones (a client may declare "text/html") is sent as plain text, and a type that a
// browser would read as a list (a comma) as bytes.
std::string served_type(const std::string& type) {
  if (type.rfind("text/", 0) == 0) {
    std::string media = unicode_lower(trim_text(std::string_view(type).substr(0, type.find(';'))));
    const bool safe = type.find(',') == std::string::npos &&
                      std::find(SAFE_TEXT_TYPES.begin(), SAFE_TEXT_TYPES.end(), media) != SAFE_TEXT_TYPES.end();
    return safe ? type : std::string("text/plain");
  }
  if (type.find(',') != std::string::npos) return "application/octet-stream";
  return type;
}

// XML may carry scripts (an XHTML document, a style sheet): it is never shown inline.
bool shown_inline(const std::string& type) {
  return inline_pattern().matches(type) && type.rfind("application/xml", 0) != 0;
}

// The UTF-8 bytes with everything but letters, digits and !'()*-._~ escaped as %XX.
std::string encode_download_name(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::string_view("!'()*-._~").find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[u >> 4]);
      out.push_back(HEX[u & 15]);
    }
  }
  return out;
}

// A metadata value counts when the metadata is an object holding it truthy.
const json::Value* present(const std::optional<json::Value>& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return nullptr;
  const json::Value* v = find_member(*meta, key);
  return js_truthy(v) ? v : nullptr;
}

// A descriptor closed with the object.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills `buffer` from the file's start until it is full or the file ends; false on a read error.
bool read_head(int fd, std::string& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ::ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool is_stored_upload_name(std::string_view name) { return stored_name_pattern().matches(name); }

Response serve_upload(const AppState& state, std::string_view id, const Headers& headers, bool head_only) {
  if (!is_stored_upload_name(id)) return not_found();
  const fs::path folder = upload_dir(state);
  const fs::path file = folder / std::string(id);

  struct ::stat info {};
  if (::stat(file.c_str(), &info) != 0) return not_found();
  const auto size = static_cast<std::uint64_t>(info.st_size);

  std::optional<json::Value> meta;
  try {
    const std::string text = ops::read_whole_file(folder / (std::string(id) + ".json"));
    if (!platform::text::valid_utf8(text)) return not_found();
    meta = json::parse(text);
  } catch (const std::exception&) {
    return not_found();
  }
  if (!meta) return not_found();

  Descriptor opened;
  opened.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened.fd < 0) return not_found();
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, SNIFF_BYTES)), '\0');
  if (!read_head(opened.fd, head)) return not_found();

  const json::Value* name = present(meta, "name");
  const std::string sniff_name = name ? js_string(*name) : std::string(id);
  const json::Value* type = present(meta, "type");
  const json::Value* declared_member = type ? type : present(meta, "declaredType");
  const std::string declared = declared_member ? js_string(*declared_member) : std::string();
  const std::string content_type = detect_content_type(head, sniff_name, declared);
  if (has_control_byte(content_type)) return not_found();

  const std::string media = served_type(content_type);
  const std::string header_type = media.rfind("text/", 0) == 0 ? media + "; charset=utf-8" : media;
  const std::string disposition = std::string(shown_inline(media) ? "inline" : "attachment") + "; filename*=UTF-8''" +
                                  encode_download_name(name ? js_string(*name) : "file");

  const RangeOutcome range = evaluate_range(headers.get("range"), size);
  Response r;
  r.headers.add("accept-ranges", "bytes");
  r.headers.add("content-type", header_type);
  r.headers.add("content-disposition", disposition);
  r.headers.add("x-content-type-options", "nosniff");
  r.headers.add("cache-control", "private, max-age=31536000, immutable");
  std::uint64_t start = 0;
  std::uint64_t length = size;
  switch (range.kind) {
    case RangeOutcome::whole:
      r.status = 200;
      r.headers.add("content-length", std::to_string(size));
      break;
    case RangeOutcome::part:
      r.status = 206;
      start = range.start;
      length = range.end - range.start + 1;
      r.headers.add("content-range", "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
                                         std::to_string(size));
      r.headers.add("content-length", std::to_string(length));
      break;
    case RangeOutcome::unsatisfiable:
      r.status = 416;
      r.headers.add("content-range", "bytes */" + std::to_string(size));
      return r;
  }
  if (head_only) return r;
  try {
    r.file = platform::http::open_file_range_stream(file.string(), start, length, UPLOAD_BLOCK);
  } catch (const std::system_error&) {
    return not_found();
  }
  return r;
}

}  // namespace kovra
