#include "ops/lib.h"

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

thread_local bool t_is_ops_worker = false;

class QueueRuntime final : public OpsRuntime {
 public:
  explicit QueueRuntime(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { run(); });
      pthread_setname_np(threads_.back().native_handle(), "kovra-ops");
      threads_.back().detach();
    }
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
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
        ready_.wait(lock, [this] { return !queue_.empty(); });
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
      std::_Exit(1);
    }
  }();
  return *runtime;
}

// ---------------------------------------------------------------------------------------------
// Text

std::string trim_unicode_end(std::string_view text) {
  return std::string(platform::text::trim_end_if(text, platform::text::is_unicode_white_space));
}

std::string trim_unicode(std::string_view text) {
  return std::string(platform::text::trim_if(text, platform::text::is_unicode_white_space));
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string source = utf8_lossy(text);
  std::string out(source.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                                   static_cast<int32_t>(source.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                             static_cast<int32_t>(source.size()), &status);
  }
  ucasemap_close(map);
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

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  if (n) platform::os::random_bytes(bytes.data(), n);
  return hex_lower(bytes);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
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
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
  }
  ::close(fd);
  return out;
}

}  // namespace kovra::ops
