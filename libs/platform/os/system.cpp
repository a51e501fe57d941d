// Environment variables, the known folders, the program's own file, the system's random bytes and
// the allocator's thresholds that keep freed memory for reuse.
#include "os/system.h"

#include "text/utf8.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform::os {

// Wraps process-wide system state. The three environment readers build on each other, each turning
// more values into none, and the folder lookups use the strictest, so an empty or malformed
// variable falls through to the next source just as an unset one does.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_nonempty_text(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

static std::filesystem::path home_folder() {
  if (auto home = env_nonempty_text("HOME")) return *home;
  // Reached when HOME gives nothing usable; the account is that of the real user, not the
  // effective one.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::program_data:
      if (auto v = env_nonempty_text("ProgramData")) return *v;
      return "/var/lib";
    case KnownFolder::local_data:
      if (auto v = env_nonempty_text("LOCALAPPDATA")) return *v;
      if (auto v = env_nonempty_text("XDG_DATA_HOME")) return *v;
      return home_folder() / ".local" / "share";
    case KnownFolder::user_profile:
      if (auto v = env_nonempty_text("USERPROFILE")) return *v;
      return home_folder();
  }
  return {};
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop advances by what arrived until the
    // buffer is full.
    const ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      // A signal came before any byte was delivered; the same request is repeated.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
}

bool is_superuser() { return geteuid() == 0; }

void keep_freed_memory_for_reuse() {
  // Setting either threshold also turns off glibc's own dynamic adjustment of the mmap threshold,
  // so both values stay as given here.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace platform::os
