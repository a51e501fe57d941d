// An open file read for a response body, closed with it.
#include "http/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace platform::http {

namespace {

std::atomic<std::size_t> open_files{0};
std::atomic<std::size_t> open_files_limit{0};

}  // namespace

void limit_answer_files(std::size_t limit) { open_files_limit.store(limit, std::memory_order_relaxed); }

OpenFile::OpenFile(int fd) : fd_(fd) { open_files.fetch_add(1, std::memory_order_relaxed); }

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
  open_files.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t OpenFile::read(void* buffer, std::size_t n, std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    ec = std::error_code(errno, std::generic_category());
    return 0;
  }
}

FileBody open_file_range_stream(const std::string& path, std::uint64_t start, std::uint64_t length,
                                std::size_t block_size) {
  const std::size_t limit = open_files_limit.load(std::memory_order_relaxed);
  if (limit > 0 && open_files.load(std::memory_order_relaxed) >= limit) {
    throw AnswerFilesBusy("every answer file is taken");
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  auto file = std::make_shared<OpenFile>(fd);
  if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot seek in " + path);
  }
  FileBody body;
  body.path = path;
  body.offset = start;
  body.length = length;
  body.opened = std::move(file);
  body.block_size = block_size == 0 ? 1 : block_size;
  return body;
}

}  // namespace platform::http
