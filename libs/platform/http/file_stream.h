// Response bodies streamed from an open file.
#pragma once

#include "http/types.h"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform::http {

// Thrown while the process holds as many open files for answers as limit_answer_files allows;
// nothing was opened.
class AnswerFilesBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds the answer files (OpenFile objects whose file is open) of the whole process at once (0,
// the default: no bound). It is the one budget of answer files: a file takes its slot in one step
// before it is opened, however many open at once and however long an open takes, and gives it
// back when it closes.
void limit_answer_files(std::size_t limit);

// A file open for reading in a slot of the answer-file budget, which the object holds while the
// file is open. It can be closed for a while and opened again where it was (an answer that cannot
// go on meanwhile holds no descriptor); the descriptor closes, at the latest, with the object.
class OpenFile {
 public:
  // Opens `path` (AnswerFilesBusy when the budget has no slot, std::system_error when the open
  // fails; either way nothing is held). It blocks on the file system.
  static std::shared_ptr<OpenFile> open(const std::string& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Reads up to `n` bytes at the current position: the count read, 0 at the end of the file;
  // `ec` holds a read error. The file must be open.
  std::size_t read(void* buffer, std::size_t n, std::error_code& ec);

  // The descriptor, for sendfile(2) and lseek(2); the object keeps owning it. -1 while closed.
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes the descriptor and gives back its slot, keeping the position. Nothing when closed.
  void close();
  // Opens the file again at the position it was closed at: false, with nothing held, when the
  // budget has no slot. std::system_error when it cannot be opened, or its path no longer names
  // the file that was opened (removed, replaced or changed meanwhile: another device, inode, size
  // or modification time). Nothing when open.
  bool reopen();

 private:
  OpenFile(std::string path, int fd);

  std::string path_;
  int fd_;
  struct stat identity_ {};  // as first opened: device, inode, size and times tell it again
  off_t position_ = 0;       // while closed: where reading goes on
};

// How an answer's file that was closed while its bytes could not go out opens again where it
// was (OpenFile::reopen, for both protocols' connections): `open`; `busy` while the budget has
// no free slot, nothing held (the answer waits and tries again, every kAnswerFileRetry on
// HTTP/1.1 and at the once-a-second check of HTTP/2, within the send time-out); `gone` when the
// file can no longer be read on (removed, replaced or changed meanwhile), and the answer is broken
// off.
enum class Reopened { open, busy, gone };
Reopened reopen_answer_file(OpenFile& file);
inline constexpr std::chrono::seconds kAnswerFileRetry{1};

// Opens `path` for reading and, when `start` is above 0, moves to `start`. The result (for
// Response::file) is a body that reads on from there in blocks of at most `block_size` bytes and
// ends after `length` bytes, or earlier at the end of the file (the connection is then closed,
// since the declared length cannot be kept). The open or seek error is thrown as
// std::system_error, and AnswerFilesBusy while the bound of limit_answer_files is reached. It
// blocks on the file system: call it where blocking is allowed.
FileBody open_file_range_stream(const std::string& path, std::uint64_t start, std::uint64_t length,
                                std::size_t block_size = 65536);

}  // namespace platform::http
