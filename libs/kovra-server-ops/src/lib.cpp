/*
 * Gives the operations library a background task queue and the text, random and file helpers it
 * builds on. Tasks posted to the process-wide runtime go through one mutex-guarded queue to
 * detached worker threads, and a thread-local flag lets code tell whether it runs on such a
 * worker. The text half rests on one UTF-8 check: validation, repair and decoding ask it for the
 * length of the sequence at an offset, and trimming and cutting walk the text through the decoder.
 * Decoding tolerates ill-formed input by yielding U+FFFD instead of failing, while file reading
 * reports errors by throwing.
 */
#include "lib.h"

#include "os/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace kovra::ops {

// ---------------------------------------------------------------------------------------------
// Runtime

namespace {

// Set once at the start of each worker's loop and never cleared; other threads keep false.
thread_local bool t_is_ops_worker = false;

class QueueRuntime final : public OpsRuntime {
 public:
  explicit QueueRuntime(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { run(); });
      // Naming has to come before detach, which gives up the handle.
      pthread_setname_np(threads_.back().native_handle(), "kovra-ops");
      // The detached entries stay in the vector, so its size still gives the worker count.
      threads_.back().detach();
    }
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    // Notifying after the lock is released lets the woken worker take the mutex at once.
    ready_.notify_one();
  }

  bool on_worker_thread() const override { return t_is_ops_worker; }
  std::size_t worker_count() const override { return threads_.size(); }

 private:
  void run() {
    t_is_ops_worker = true;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and tasks posted before this worker began to wait.
        ready_.wait(lock, [this] { return !queue_.empty(); });
        // The task is moved out and the lock dropped before it runs, so a task may itself post,
        // and the other worker can take the next one meanwhile.
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A task reports through its own channel; a stray exception must not end the worker.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace

// A worker that waits for another posted task occupies one of the threads that could run it; with
// every worker waiting like that the queue would stand still. Throwing logic_error turns such a
// stall into a visible mistake.
void OpsRuntime::refuse_worker_thread() const {
  if (on_worker_thread()) {
    throw std::logic_error("a blocking operation was called on a thread of the operations runtime");
  }
}

OpsRuntime& ops_runtime() {
  // Built once, on first use, and never shut down: workers outlive every caller.
  static OpsRuntime* runtime = [] {
    try {
      return static_cast<OpsRuntime*>(new QueueRuntime(2));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the asynchronous runtime failed to start: %s\n", e.what());
      std::fflush(stderr);
      // _Exit runs no destructors and need not flush stdio, hence the explicit fflush before it.
      std::_Exit(1);
    }
  }();
  return *runtime;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Bounds of the second byte only; later bytes may be anything from 0x80 to 0xBF. The narrowed
  // cases refuse overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF
  // (after F4). So E0 80 80 gives 0, while E0 A0 80 gives 3.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80u) || d > (k == 1 ? hi : 0xBFu)) return 0;
  }
  return len;
}

// How many bytes of the ill-formed sequence at `i` make one replacement character (the maximal
// subpart of a well-formed prefix, at least one byte).
std::size_t bad_prefix_length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead byte plus the continuation bytes that still fit. For E2 82 41 it stops at 41
  // and returns 2, so utf8_lossy writes one U+FFFD and keeps the "A".
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80u) || d > (k == 1 ? hi : 0xBFu)) break;
  }
  return k;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad_prefix_length(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Decodes the character at `pos` and moves `pos` past it; `pos` must be below the size of the
// text. An ill-formed sequence advances by a single byte, so a truncated E2 82 yields U+FFFD twice
// here but once in utf8_lossy.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  std::size_t n = sequence_length(text, pos);
  if (n == 0) {
    pos += 1;
    return 0xFFFD;
  }
  char32_t cp = 0;
  if (n == 1) {
    cp = c;
  } else if (n == 2) {
    cp = c & 0x1Fu;
  } else if (n == 3) {
    cp = c & 0x0Fu;
  } else {
    cp = c & 0x07u;
  }
  // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3Fu);
  pos += n;
  return cp;
}

// Picks the shortest form by range. Surrogates and values above U+10FFFF are not checked for, so
// the caller must pass a valid scalar value.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Zero-width U+200B lies just past the range in the default branch and U+FEFF is not listed, so
// trimming keeps both.
bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim_unicode_end(std::string_view text) {
  std::size_t end = 0;  // byte offset just past the last non-space character
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    // By now `i` is past the character, so spaces inside the text survive: "a b " ends with 3.
    // Text of spaces alone leaves 0 and gives an empty string.
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(text.substr(0, end));
}

std::string trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_unicode_space(next_code_point(text, next))) break;
    start = next;
  }
  return trim_unicode_end(text.substr(start));
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII skips ICU altogether.
  if (ascii) return ascii_lower(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string source = utf8_lossy(text);
  std::string out(source.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                                   static_cast<int32_t>(source.size()), &status);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of exactly that
  // size. The status must be reset first, since ICU functions do nothing when handed a failure
  // code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                             static_cast<int32_t>(source.size()), &status);
  }
  ucasemap_close(map);
  // A failed mapping returns the repaired text with its case unchanged.
  if (U_FAILURE(status)) return source;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string cut_utf16_units(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t cp = next_code_point(text, next);
    const std::size_t w = cp >= 0x10000 ? 2 : 1;
    // A character outside the BMP counts two units and is never split: "a😀b" cut to 2 units gives
    // "a", cut to 3 gives "a😀".
    if (units + w > max_units) break;
    units += w;
    i = next;
  }
  return std::string(text.substr(0, i));
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // Takes `n` random bytes, so the result has 2n digits; zero skips the call, as the vector's data
  // may then be null.
  if (n) platform::os::random_bytes(bytes.data(), n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string read_whole_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // End of file is found by reading, not from a size asked beforehand, so a file that grows
      // meanwhile is still read to its end.
      break;
    } else if (errno != EINTR) {
      // Saved because close may overwrite errno. An interrupted read (EINTR) simply goes round the
      // loop again.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> env_text(const char* name) {
  auto v = platform::os::env(name);
  // A value that is not valid UTF-8 is treated like an unset variable; an empty one passes the
  // check.
  if (!v || !valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace kovra::ops
