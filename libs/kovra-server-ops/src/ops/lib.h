// Library-wide pieces of the operations library: its own worker runtime, on which the blocking
// entry points run their database work, and the small text helpers every part shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "text/utf8.h"

namespace kovra::ops {

// ---------------------------------------------------------------------------------------------
// Operations runtime: two worker threads named "kovra-ops" with one task queue, made once per
// process on first use and never shut down. Callers block on it with run_blocking.

class OpsRuntime {
 public:
  virtual ~OpsRuntime() = default;

  // Queues a task; one of the workers runs it. Exceptions a task throws are its own affair.
  virtual void post(std::function<void()> task) = 0;

  // True when the calling thread is one of the runtime's workers.
  virtual bool on_worker_thread() const = 0;

  virtual std::size_t worker_count() const = 0;

  // Runs `work` on a worker and blocks the calling thread until it is done; returns its value or
  // rethrows its exception. Calling it from a worker would wait on itself: that throws
  // std::logic_error instead.
  template <class F>
  auto run_blocking(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    refuse_worker_thread();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> done = task->get_future();
    post([task] { (*task)(); });
    return done.get();
  }

 private:
  void refuse_worker_thread() const;
};

// The process's runtime. If it cannot be built the process ends with a message.
OpsRuntime& ops_runtime();

// ---------------------------------------------------------------------------------------------
// The data directory of both programs: KOVRA_SERVER_DATA_DIR when set and not empty; otherwise
// "Kovra" in the program-data folder (ProgramData, else /var/lib). Creates nothing.
std::filesystem::path resolve_data_dir();

// ---------------------------------------------------------------------------------------------
// Text helpers (UTF-8).

// Validation, decoding, encoding and the lossy reading are platform::text's.
using platform::text::append_utf8;
using platform::text::next_code_point;
using platform::text::truncate_utf16;
using platform::text::utf8_lossy;
using platform::text::valid_utf8;

// `text` without Unicode white space at either end.
std::string trim_unicode(std::string_view text);
std::string trim_unicode_end(std::string_view text);
// Full Unicode lower-case mapping (language-neutral: "I" becomes "i", "İ" becomes "i̇").
std::string unicode_lower(std::string_view text);
std::string ascii_lower(std::string_view text);

// Every byte as two lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);

// `n` bytes from the operating system's random source as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

// ASCII digits after an optional "+", read as a number of at most `max` (which is at least 9);
// none for an empty text, any other character, or a larger value.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// The whole content of a file. Throws std::system_error with the system's error.
std::string read_whole_file(const std::filesystem::path& file);

}  // namespace kovra::ops
