// The Date header's text, the split of a request target, the opening of an answer's file and the
// room for a request body, shared by HTTP/1.1 and HTTP/2.
#include "http/wire.h"

#include "http/file_stream.h"
#include "log/log.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace platform::http {

// Holds the small steps around one exchange: dating an answer, taking a request target apart,
// opening an answer's file and making room for a body. The functions work on the Request, Response
// or string of their caller and do not call one another. Only http_date keeps state, one text per
// thread, so it needs no lock; the reference it returns shows a new text after a later call on
// that thread.
const std::string& http_date() {
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    cached = now;
  }
  return text;
}

bool no_body_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

void split_target(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
      std::size_t start = rest.find_first_of("/?");
      rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    } else {
      r.path = rest == "*" ? "*" : "/";  // asterisk form or authority form
      return;
    }
  }
  std::size_t q = rest.find('?');
  r.path = std::string(rest.substr(0, q));
  if (r.path.empty()) r.path = "/";
  if (q != std::string_view::npos) {
    // Set even when nothing follows the '?', which keeps "/a?" distinct from "/a".
    r.has_query = true;
    r.query = std::string(rest.substr(q + 1));
  }
}

namespace {

// `r` replaced with `answer`, which takes the CORS headers of `r` on.
void replace_keeping_cors(Response& r, Response answer) {
  // The headers must be copied before the assignment below overwrites r.
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "vary") || iequals(name, "access-control-allow-origin")) answer.headers.add(name, value);
  }
  r = std::move(answer);
}

}  // namespace

AnswerFile open_answer_file(Response& r, const std::string& log_target, const Response& busy) {
  FileBody& file = *r.file;
  if (file.opened) return AnswerFile::opened;
  try {
    file = open_file_range_stream(file.path, file.offset, file.length, file.block_size);
    return AnswerFile::opened;
  } catch (const AnswerFilesBusy&) {
    // The shared busy answer is passed by value, so it is copied and can serve again.
    replace_keeping_cors(r, busy);
    return AnswerFile::busy;
  } catch (const std::system_error& e) {
    log::error(log_target, std::string("cannot open response file: ") + e.what());
  }
  replace_keeping_cors(r, Response::empty(500));
  return AnswerFile::failed;
}

void reserve_body(std::string& body, std::size_t length) {
  body.reserve(length);
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // From 4 MiB on, the room holds at least one whole aligned 2 MiB page wherever it begins.
  if (body.capacity() < 2 * kHuge) return;
  // The advice covers the whole huge pages within the room.
  const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
  // Start rounds up and end rounds down, so memory beside the buffer is not advised: 4 MiB
  // starting at 3 MiB gives the range from 4 to 6 MiB.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + body.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace platform::http
