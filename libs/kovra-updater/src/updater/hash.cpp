// The digest of a downloaded file, compared with the one the feed gives for it.
#include "updater/hash.h"

#include "text/ascii.h"
#include "text/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include <openssl/evp.h>

namespace kovra::updater {

namespace {

// Lets unique_ptr free the digest context on each way out of digest_file, the early return after a
// failed read included.
struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest of the whole file, or the system's text of the failure.
std::variant<std::vector<unsigned char>, std::string> digest_file(const std::filesystem::path& file, const EVP_MD* md) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may start while the file
  // is being hashed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::generic_category().message(errno);
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  std::vector<unsigned char> buffer(1u << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal may interrupt the read before it has delivered data; nothing is lost, so the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed read is kept first.
      const int e = errno;
      ::close(fd);
      return std::generic_category().message(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<unsigned char> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  out.resize(len);
  return out;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters: a 64-byte SHA-512 digest gives 4
  // * ((64 + 2) / 3) = 88. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
  // own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = platform::text::ascii_lower(c);
  return s;
}

}  // namespace

std::optional<UpdaterError> verify_checksum(const std::filesystem::path& file, const std::optional<std::string>& sha512,
                                            const std::optional<std::string>& sha2) {
  // Without either digest the file is not even opened: an unverifiable download is an error, not a
  // pass. Past this point an absent sha512 means that sha2 has a value, which the dereferences
  // below rely on.
  if (!sha512 && !sha2) {
    return make_error(ErrorKind::MissingChecksum, "Update info doesn't contain nor sha256 neither sha512 checksum");
  }
  // When the feed gives both digests, sha512 alone decides and sha2 is not looked at.
  const bool use_512 = sha512.has_value();
  auto digest = digest_file(file, use_512 ? EVP_sha512() : EVP_sha256());
  if (auto* text = std::get_if<std::string>(&digest)) return io_error("Özet hesaplanamadı", *text);
  const auto& bytes = std::get<0>(digest);
  if (use_512) {
    const std::string& expected = *sha512;
    // The length tells the two spellings apart: 64 digest bytes are 128 hexadecimal digits but
    // only 88 Base64 characters. The computed digest is then written in the same spelling as the
    // expected one, so that the strings can be compared directly.
    const bool is_hex = expected.size() == 128 && expected.find_first_of("+Z=") == std::string::npos;
    const std::string got = is_hex ? platform::text::hex_lower(bytes.data(), bytes.size()) : base64(bytes);
    if (got == expected) return std::nullopt;
    return make_error(ErrorKind::ChecksumMismatch, "sha512 checksum mismatch, expected " + expected + ", got " + got);
  }
  const std::string got = platform::text::hex_lower(bytes.data(), bytes.size());
  if (lower(*sha2) == got) return std::nullopt;
  return make_error(ErrorKind::ChecksumMismatch, "sha256 checksum mismatch, expected " + *sha2 + ", got " + got);
}

}  // namespace kovra::updater
