// An open file read for a response body, in a slot of the process's answer-file budget.
#include "http/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::http {

namespace {

// Keeps a process-wide count of the files open for answers and opens, closes and reopens them
// within it. A slot is taken before the descriptor is opened and given back after it is closed, or
// when the open fails, so the count is not below the descriptors held here. An OpenFile remembers
// its path, position and identity across a close, which lets reopen() go on where reading stopped
// and refuse a file that has changed.
std::atomic<std::size_t> open_files{0};
std::atomic<std::size_t> open_files_limit{0};

// One slot of the budget, taken only while one is free: the check and the count are one step, so
// that callers that come at once never pass the bound together.
bool take_slot() {
  std::size_t held = open_files.load(std::memory_order_relaxed);
  // A failed exchange loads the current count into `held`, and the limit is checked anew. With a
  // limit of 2 and one slot held, two callers may both read 1: one stores 2, the other then sees 2
  // and is refused.
  do {
    const std::size_t limit = open_files_limit.load(std::memory_order_relaxed);
    if (limit > 0 && held >= limit) return false;
  } while (!open_files.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void give_slot() { open_files.fetch_sub(1, std::memory_order_relaxed); }

// Opens `path` read-only in a slot taken before: the descriptor, or -1 with errno set and the slot
// given back.
int open_in_slot(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The callers build their exception from errno, so the open's own error is kept across the
    // clean-up.
    const int saved = errno;
    give_slot();
    errno = saved;
  }
  return fd;
}

}  // namespace

// Lowering the limit closes nothing: new slots are refused until enough files have closed.
void limit_answer_files(std::size_t limit) { open_files_limit.store(limit, std::memory_order_relaxed); }

std::shared_ptr<OpenFile> OpenFile::open(const std::string& path) {
  if (!take_slot()) throw AnswerFilesBusy("every answer file is taken");
  const int fd = open_in_slot(path);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  return std::shared_ptr<OpenFile>(new OpenFile(path, fd));
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  // Size and modification time catch a file rewritten in place, which keeps its device and inode.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

OpenFile::OpenFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  // A failure here does not stop reading, since only reopen() looks at the identity.
  if (::fstat(fd_, &identity_) != 0) identity_ = {};
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() {
  // Keeps the slot from being given back twice when the destructor follows an explicit close().
  if (fd_ < 0) return;
  // The kernel's offset is asked for because reads and sendfile(2) without an offset move it
  // without telling this object; it is lost once the descriptor closes.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  position_ = at < 0 ? 0 : at;
  ::close(fd_);
  fd_ = -1;
  give_slot();
}

bool OpenFile::reopen() {
  if (fd_ >= 0) return true;
  if (!take_slot()) return false;
  const int fd = open_in_slot(path_);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_ + " again");
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && same_file(st, identity_);
  // A new descriptor starts at 0, so only a later position needs the seek. `fd_` is set after both
  // checks, so a failure leaves the object closed.
  if (!same || (position_ > 0 && ::lseek(fd, position_, SEEK_SET) != position_)) {
    ::close(fd);
    give_slot();
    throw std::system_error(same ? errno : ENOENT, std::generic_category(), path_ + " is no longer the file answered");
  }
  fd_ = fd;
  return true;
}

Reopened reopen_answer_file(OpenFile& file) {
  try {
    return file.reopen() ? Reopened::open : Reopened::busy;
  } catch (const std::system_error&) {
    return Reopened::gone;
  }
}

std::size_t OpenFile::read(void* buffer, std::size_t n, std::error_code& ec) {
  // Cleared first, so that a result of 0 with `ec` unset means the end of the file, not an old
  // error.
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
  std::shared_ptr<OpenFile> file = OpenFile::open(path);
  // A throw here releases `file`, which closes the descriptor and frees its slot. Seeking past the
  // end is no error: the first read then returns 0.
  if (start > 0 && ::lseek(file->fd(), static_cast<off_t>(start), SEEK_SET) < 0) {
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
