// Reading a file whole, through the system calls.
#include "ops/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kovra::ops {

std::string read_whole_file(const std::filesystem::path& file) {
  // Close-on-exec keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::string out;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked, so only 0 means the end; a call interrupted by a
    // signal (EINTR) is retried.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
  }
  ::close(fd);
  return out;
}

}  // namespace kovra::ops
