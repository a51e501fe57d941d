// Response bodies streamed from an open file.
#pragma once

#include "http/types.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform::http {

// A file open for reading; the descriptor closes with the object.
class OpenFile {
 public:
  explicit OpenFile(int fd);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Reads up to `n` bytes at the current position: the count read, 0 at the end of the file;
  // `ec` holds a read error.
  std::size_t read(void* buffer, std::size_t n, std::error_code& ec);

  // The descriptor, for sendfile(2); the object keeps owning it.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Thrown by open_file_range_stream while the process holds as many open files for answers as
// limit_answer_files allows; nothing was opened.
class AnswerFilesBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds the OpenFile objects of the whole process that open_file_range_stream lets exist at once
// (0, the default: no bound). The bound is kept where a file is opened, so that answers waiting to
// be sent, however many, hold no descriptor beyond it.
void limit_answer_files(std::size_t limit);

// Opens `path` for reading and, when `start` is above 0, moves to `start`. The result (for
// Response::file) is a body that reads on from there in blocks of at most `block_size` bytes and
// ends after `length` bytes, or earlier at the end of the file (the connection is then closed,
// since the declared length cannot be kept). The open or seek error is thrown as
// std::system_error, and AnswerFilesBusy while the bound of limit_answer_files is reached. It
// blocks on the file system: call it where blocking is allowed.
FileBody open_file_range_stream(const std::string& path, std::uint64_t start, std::uint64_t length,
                                std::size_t block_size = 65536);

}  // namespace platform::http
