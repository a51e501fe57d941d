// TEMPORARY stand-in until the range stream lands from the releases branch.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "http/types.h"

namespace kovra::shim {

// A value with a control character other than tab is dropped whole and without notice: a line
// break in it could otherwise start another header.
inline void insert_header(platform::http::Headers& headers, std::string_view name, std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return;
  }
  headers.set(std::string(name), std::string(value));
}

// Opened only to make a missing or unreadable file throw here; the body carries the path and
// range, not the descriptor.
inline platform::http::FileBody open_file_range_stream(const std::string& path, std::uint64_t start,
                                                       std::uint64_t length, std::size_t = 65536) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  ::close(fd);
  return platform::http::FileBody{path, start, length};
}

}  // namespace kovra::shim
