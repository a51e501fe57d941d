// Helpers of the backup tests: temporary folders, environment overrides, files, fake client
// tools, and hand-made tar members for archives the writer would never produce.
#pragma once

#include "support/files.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace backup_test {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// The message of what `f` throws; "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// An executable shell script.
inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Runs a shell command line; returns its exit code and collects its output.
inline int shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  std::string out;
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tar member written by hand: any name, any type flag, and a header that may declare more
// content than follows it.
struct RawMember {
  RawMember(std::string n, char t = '0', std::string c = {}, std::string l = {}, unsigned long long declared = 0)
      : name(std::move(n)), type(t), content(std::move(c)), link(std::move(l)), declared_size(declared) {}
  std::string name;
  char type = '0';
  std::string content;
  std::string link;
  unsigned long long declared_size = 0;  // 0: the content's size
};

inline std::string raw_tar(const std::vector<RawMember>& members, bool end_blocks = true) {
  std::string out;
  for (const auto& m : members) {
    char h[512] = {};
    std::memcpy(h, m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", m.type == '5' ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    const unsigned long long size = m.declared_size ? m.declared_size : m.content.size();
    if (size < (1ull << 33)) {
      std::snprintf(h + 124, 12, "%011llo", size);
    } else {  // base-256, as GNU tar writes large sizes
      h[124] = static_cast<char>(0x80);
      for (int k = 0; k < 8; ++k) h[135 - k] = static_cast<char>((size >> (8 * k)) & 0xFF);
    }
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = m.type;
    std::memcpy(h + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, sizeof h);
    out += m.content;
    if (m.content.size() % 512) out.append(512 - m.content.size() % 512, '\0');
  }
  if (end_blocks) out.append(1024, '\0');
  return out;
}

inline std::string gzip_bytes(const std::string& data, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string gunzip_bytes(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflate");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate failed");
    }
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// One header of a tar stream as stored.
struct TarHeader {
  std::string name;  // the name field up to its first NUL
  char type = 0;
  unsigned mode = 0;
  unsigned long long size = 0;
  std::string magic;  // magic and version fields, 8 bytes
  std::string content;
};

// Every header block of an uncompressed tar stream (meta members included), up to the end blocks.
inline std::vector<TarHeader> tar_headers(const std::string& tar) {
  std::vector<TarHeader> out;
  std::size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    const char* h = tar.data() + pos;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    TarHeader t;
    t.name = std::string(h, strnlen(h, 100));
    t.type = h[156];
    t.mode = static_cast<unsigned>(std::strtoul(std::string(h + 100, 7).c_str(), nullptr, 8));
    t.size = std::strtoull(std::string(h + 124, 11).c_str(), nullptr, 8);
    t.magic = std::string(h + 257, 8);
    pos += 512;
    t.content = tar.substr(pos, t.size);
    pos += (t.size + 511) / 512 * 512;
    out.push_back(std::move(t));
  }
  return out;
}

// The two members every backup must have.
inline std::vector<RawMember> minimal_members(
    const std::string& manifest = R"({"format":1,"product":"Kovra Server"})") {
  return {{"manifest.json", '0', manifest, ""}, {"database.dump", '0', "dump", ""}};
}

// pg_dump and pg_restore stand-ins in the folder named by KOVRA_PG_BIN, which is searched first
// (the installation folders are kept out). Each run appends "<tool> [arg]... PGPASSWORD=[...]" to
// the log and the mode of the dump it is given (pg_dump's --file, pg_restore's last argument) to
// modes(); FAKE_PG_EXIT makes it fail after writing FAKE_PG_STDERR to standard error; pg_dump
// writes "FAKE DUMP" to its --file.
class FakePgTools {
 public:
  FakePgTools()
      : bin_env_("KOVRA_PG_BIN", (dir_ / "bin").string()),
        installs_env_("KOVRA_PG_INSTALLS", ""),
        log_env_("FAKE_PG_LOG", (dir_ / "log").string()) {
    for (const char* tool : {"pg_dump", "pg_restore"}) {
      write_script(dir_ / "bin" / tool, std::string("tool=") + tool + R"(
if [ "$1" = "--version" ]; then echo "$tool (PostgreSQL) 15"; exit 0; fi
{ printf '%s' "$tool"; for a in "$@"; do printf ' [%s]' "$a"; done; printf ' PGPASSWORD=[%s]\n' "${PGPASSWORD-unset}"; } >> "$FAKE_PG_LOG"
prev=""
dump=""
for a in "$@"; do
  if [ "$prev" = "--file" ]; then dump="$a"; fi
  prev="$a"
done
if [ "$tool" = pg_restore ]; then dump="$prev"; fi
if [ -e "$dump" ]; then stat -c '%a' "$dump" >> "$FAKE_PG_LOG.modes"; else echo none >> "$FAKE_PG_LOG.modes"; fi
if [ -n "$FAKE_PG_EXIT" ]; then printf '%s\n' "$FAKE_PG_STDERR" >&2; exit "$FAKE_PG_EXIT"; fi
prev=""
for a in "$@"; do
  if [ "$prev" = "--file" ]; then printf 'FAKE DUMP' > "$a"; fi
  prev="$a"
done
exit 0
)");
    }
  }
  fs::path bin() const { return dir_ / "bin"; }
  std::string log() const { return read_file(dir_ / "log"); }
  std::string modes() const { return read_file(dir_ / "log.modes"); }
  void clear_log() const {
    std::error_code ec;
    fs::remove(dir_ / "log", ec);
    fs::remove(dir_ / "log.modes", ec);
  }
  fs::path log_path() const { return dir_ / "log"; }

 private:
  TempDir dir_;
  ScopedEnv bin_env_;
  ScopedEnv installs_env_;
  ScopedEnv log_env_;
};

}  // namespace backup_test
