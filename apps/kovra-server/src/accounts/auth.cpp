/*
 * Runs account sign-in for the server: registration, login, session refresh, profile edits and
 * two-factor setup, along with the tokens and password hashes beneath them. A handler validates
 * its body, then reads or writes the "User" and "Session" tables and answers through the JSON
 * helpers. Login and registration both end in issue_tokens, which signs a short access token and a
 * refresh token and stores the hash of the latter; refresh_session later needs both a valid
 * signature and that stored row. Password work goes through run_password_job, whose slots cap the
 * number of Argon2 computations running at once, while HashMemoryPool reuses their large memory
 * blocks. Database and hashing failures are mostly turned into internal errors, so handlers can
 * let exceptions travel up.
 */
#include "auth.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "body.h"
#include "http/runtime.h"
#include "ids.h"
#include "instance.h"
#include "js.h"
#include "organizations.h"
#include "routes.h"
#include "server_admin.h"
#include "settings.h"
#include "text/time.h"
#include "totp.h"
#include "uploads.h"
#include "validate.h"

namespace kovra {

namespace {

// ---------------------------------------------------------------------------------------------
// Base64 (RFC 4648): the URL-safe alphabet for tokens, the standard one for password hashes;
// both without padding.

constexpr std::string_view B64_STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in its last two characters alone, so a token part that holds
// '+' or '/' fails to decode instead of being read as the same value.
constexpr std::string_view B64_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  // This is the exact unpadded length, so the string does not grow while it is filled: 16 bytes
  // give 66 / 3 = 22 characters and 32 bytes give 130 / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte needs two characters (8 bits plus 4 zero bits) and two leftover bytes need
  // three (16 bits plus 2 zero bits). b64_decode insists that these filler bits are zero, so the
  // two functions must agree on them.
  if (rest == 1) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
  }
  return out;
}

// Unpadded decoding; none for a character outside the alphabet, a dangling single character or
// leftover bits that are not zero.
std::optional<std::string> b64_decode(std::string_view text, std::string_view alphabet) {
  // A group of four characters carries three bytes, and a lone character carries 6 bits, too few
  // for a byte, so no encoder yields such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits run off the top of the 32-bit buffer harmlessly: fewer than 8 bits stay pending
    // after each round, so only the low end is ever read again.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Gives each byte sequence a single accepted spelling. "QQ" decodes to 'A' with 0000 left over,
  // while "QR" would give the same 'A' with 0001 left over and is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Writes the high half of a byte first, so 0x3F becomes "3f". The stored refresh token hashes are
// compared as text, which makes the lowercase digits part of the stored format.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0x0F]);
  }
  return out;
}

// Throws when the random source fails, so a caller never goes on with the zero-filled string as a
// salt or a nonce.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("güvenli rastgele kaynak okunamadı");
  }
  return out;
}

// Wall-clock time, because iat and exp are written into tokens that must still compare correctly
// after the process restarts.
std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// JSON Web Tokens (compact JWS with HMAC)

const EVP_MD* hmac_digest(std::string_view alg) {
  // The names are matched exactly, case included. Anything else, "none" among them, yields a null
  // digest, which verified_payload takes as a refusal.
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest bytes, not text; callers encode them. None means that the library could
// not compute the HMAC.
std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty_key = 0;
  // An empty view may carry a null pointer, and this hands the library a non-null one instead. The
  // length stays 0, so the byte behind it is not read as part of the key.
  const unsigned char* key_ptr = key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(key.data());
  if (!HMAC(md, key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Asks the parser to refuse an object that names a key twice, so that "alg", "sub" or "exp" cannot
// have two competing readings.
const json::ParseOptions TOKEN_JSON{.reject_duplicate_keys = true};

// The verified payload object of a token, or none.
std::optional<json::Value> verified_payload(std::string_view token, std::string_view secret) {
  // A compact token has exactly three parts, so exactly two dots are required. The views cut out
  // here point into the caller's token and are valid only as long as it is.
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view header_part = token.substr(0, first);
  const std::string_view payload_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  auto header_text = b64_decode(header_part, B64_URL);
  if (!header_text) return std::nullopt;
  auto header = json::parse(*header_text, nullptr, TOKEN_JSON);
  if (!header || !header->is_object()) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::nullopt;
  // The token's own header chooses the hash, but only among the HMAC digests of hmac_digest, and
  // the key is the caller's secret whichever one is chosen.
  const EVP_MD* md = hmac_digest(alg->get_ref<const std::string&>());
  if (!md) return std::nullopt;

  // The signature covers the encoded text "header.payload" as it was received, dot included, not
  // the decoded JSON; encoding it again could change bytes and break the match.
  auto expected = hmac(md, secret, token.substr(0, second));
  if (!expected) return std::nullopt;
  // The expected signature is encoded and compared as text, so a differently spelled signature
  // part does not pass. The lengths must be equal before CRYPTO_memcmp, which reads that many
  // bytes from both sides and takes a time that does not depend on where they differ.
  const std::string expected_text = b64_encode(*expected, B64_URL);
  if (expected_text.size() != signature_part.size() ||
      CRYPTO_memcmp(expected_text.data(), signature_part.data(), expected_text.size()) != 0) {
    return std::nullopt;
  }

  // The payload is decoded and parsed only once the signature matches, so unsigned input gets no
  // further than its header.
  auto payload_text = b64_decode(payload_part, B64_URL);
  if (!payload_text) return std::nullopt;
  auto payload = json::parse(*payload_text, nullptr, TOKEN_JSON);
  if (!payload || !payload->is_object()) return std::nullopt;
  return payload;
}

// Leaves out unchanged and returns false when the claim is missing or is not a string; an empty
// string still counts as present.
bool claim_text(const json::Value& payload, const char* key, std::string& out) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool claim_i64(const json::Value& payload, const char* key, std::int64_t& out) {
  auto it = payload.find(key);
  if (it == payload.end()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // A value above the signed maximum would turn negative in the cast below, so it is refused.
    // Numbers with a fraction match neither branch and end in false.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

// A token is still good in the very second of its exp: exp 100 passes at now 100 and fails at now
// 101. A negative exp is refused whatever the clock says.
bool unexpired(std::int64_t exp, std::int64_t now) { return exp >= 0 && exp >= now; }

std::string sign_token(std::string_view payload_json, std::string_view secret) {
  // The header is the same for all tokens signed here, so it is encoded once. It names HS256 and
  // must stay in step with the EVP_sha256 call below, or verified_payload would check with another
  // digest.
  static const std::string header = b64_encode(R"({"typ":"JWT","alg":"HS256"})", B64_URL);
  std::string token = header;
  token += '.';
  token += b64_encode(payload_json, B64_URL);
  auto signature = hmac(EVP_sha256(), secret, token);
  if (!signature) throw std::runtime_error("HMAC-SHA256 imzası hesaplanamadı");
  token += '.';
  token += b64_encode(*signature, B64_URL);
  return token;
}

// ---------------------------------------------------------------------------------------------
// Password hashes

constexpr std::uint32_t HASH_MEMORY_KIB = 65536;
// Passes, lanes and memory all feed into the Argon2 result, and hash_password also writes them out
// as literal text in the stored string. Change these constants and that text together, or new
// hashes will not verify.
constexpr std::uint32_t HASH_PASSES = 3;
constexpr std::uint32_t HASH_LANES = 4;
constexpr std::size_t HASH_OUTPUT = 32;
constexpr std::size_t HASH_SALT = 16;

// Each hash computes its lanes on the calling thread: with one job per processor running at a
// time, extra threads per job would only compete for the same cores.
constexpr std::uint32_t HASH_THREADS = 1;

// The parts of a stored hash as parse_phc found them. The salt stays in its text form, because its
// permitted characters are wider than Base64, and verify_password decodes it; the hash is already
// raw bytes.
struct PhcString {
  std::string algorithm;
  std::optional<std::string> version;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> salt;
  std::optional<std::string> hash;  // decoded
};

// Parameter values and salts allow more characters than names do. Neither set contains '$', ',' or
// '=', so a separator cannot hide inside a part.
bool phc_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool phc_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool all_of_chars(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and keep the 64-bit sum far
  // from overflow. 4294967296 also has ten digits and is caught by the range test after the loop.
  // Leading zeros are accepted.
  if (!all_digits(s) || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The PHC string format: $id[$v=version][$param=value(,param=value)*][$salt[$hash]].
PhcString parse_phc(std::string_view text) {
  // Every structural error becomes MalformedPasswordHash, which verify_password_job reports as an
  // internal error. That keeps a damaged database value apart from a wrong password.
  const auto malformed = [](const char* why) { return MalformedPasswordHash(std::string("PHC: ") + why); };
  if (text.empty() || text[0] != '$') throw malformed("'$' ile başlamıyor");
  std::vector<std::string_view> fields;
  // Starting after the leading '$' splits "$argon2id$v=19$m=65536,t=3,p=4$salt$hash" into five
  // fields. The loop adds at least one field, so fields[0] exists, and a trailing '$' shows up as
  // an empty field that is refused below.
  std::size_t pos = 1;
  for (;;) {
    const std::size_t next = text.find('$', pos);
    fields.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  for (auto f : fields) {
    if (f.empty()) throw malformed("boş alan");
  }
  PhcString phc;
  std::size_t i = 0;
  if (fields[i].size() > 32 || !all_of_chars(fields[i], phc_ident_char)) throw malformed("algoritma adı");
  phc.algorithm = std::string(fields[i++]);
  // The optional fields are recognised by their form and only in this order: "v=" first, then any
  // field with '=', then the salt and the hash. A salt cannot be mistaken for either of the first
  // two because '=' is not among its characters.
  if (i < fields.size() && fields[i].substr(0, 2) == "v=") {
    if (!parse_u32(fields[i].substr(2))) throw malformed("sürüm");
    phc.version = std::string(fields[i].substr(2));
    ++i;
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i++];
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = list.find(',', start);
      const std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // Splits at the first '='; a second one would land in the value and fail the character
      // check.
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) throw malformed("parametre");
      const std::string_view name = item.substr(0, eq);
      const std::string_view value = item.substr(eq + 1);
      if (name.empty() || name.size() > 32 || !all_of_chars(name, phc_ident_char)) throw malformed("parametre adı");
      if (value.empty() || value.size() > 64 || !all_of_chars(value, phc_value_char)) throw malformed("parametre değeri");
      // A repeated name is refused, since otherwise the later value would quietly win when
      // verify_password walks the list.
      for (const auto& [n, v] : phc.params) {
        if (n == name) throw malformed("yinelenen parametre");
      }
      phc.params.emplace_back(std::string(name), std::string(value));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (i < fields.size()) {
    const std::string_view salt = fields[i++];
    if (salt.size() < 4 || salt.size() > 64 || !all_of_chars(salt, phc_value_char)) throw malformed("tuz");
    phc.salt = std::string(salt);
  }
  if (i < fields.size()) {
    // The 10 to 64 limit below counts decoded bytes, not characters: the 43 characters that
    // hash_password writes decode to 32 bytes.
    auto hash = b64_decode(fields[i++], B64_STD);
    if (!hash) throw malformed("özet kodlaması");
    if (hash->size() < 10 || hash->size() > 64) throw malformed("özet uzunluğu");
    phc.hash = std::move(*hash);
  }
  if (i < fields.size()) throw malformed("fazla alan");
  return phc;
}

// Argon2 writes its whole memory on every hash, and a fresh 64 MiB block costs more in page
// faults than the hash itself. Blocks of the standard size are therefore kept for the next hash
// while logins keep coming, and given back to the system after HASH_MEMORY_IDLE without a hash.
// The library wipes a block before it hands it back, so no kept block holds anything of a password.
constexpr std::size_t HASH_MEMORY_BYTES = std::size_t{HASH_MEMORY_KIB} * 1024;
constexpr auto HASH_MEMORY_IDLE = std::chrono::seconds(15);

// Keeps up to keep_ blocks of the standard size between hashes. All access to free_ and trimmer_
// happens under mutex_, while malloc and free run outside it, so a slow allocation does not hold
// up other hashes.
class HashMemoryPool {
 public:
  explicit HashMemoryPool(std::size_t keep) : keep_(keep) {}

  std::uint8_t* take(std::size_t bytes) {
    // Only requests of exactly the standard size are pooled. Argon2 rounds its memory down to a
    // multiple of 4 times the lanes; 65536 is a multiple of 16, so the current settings ask for
    // exactly 65536 blocks of 1 KiB. A stored hash with other costs gets a plain allocation.
    if (bytes == HASH_MEMORY_BYTES) {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::uint8_t* block = free_.back().memory;
        free_.pop_back();
        return block;
      }
    }
    // Also reached when the pool is empty. The result may be null, which take_hash_memory reports
    // to the library as an allocation error.
    return static_cast<std::uint8_t*>(std::malloc(bytes));
  }

  // Takes over ownership of the block: it is either kept or freed here. The size must be the one
  // given to take, since it alone decides whether the block may enter the pool.
  void give(std::uint8_t* block, std::size_t bytes) {
    if (bytes == HASH_MEMORY_BYTES) {
      std::lock_guard lock(mutex_);
      if (free_.size() < keep_) {
        // The time is read while the lock is held, so the entries stay ordered by return time from
        // front to back. trim_forever relies on this when it stops at the first block that is
        // young enough.
        free_.push_back({block, std::chrono::steady_clock::now()});
        // The trimmer thread starts with the first block that is kept, so a process that hashes
        // nothing has no such thread. The flag is set under the lock, which prevents two callers
        // from each starting one.
        if (!trimmer_) {
          trimmer_ = true;
          std::thread([this] { trim_forever(); }).detach();
        }
        // Wakes the trimmer if it is waiting for the list to become non-empty. If it is already
        // waiting for a due time, it merely looks at the list again.
        wake_.notify_one();
        return;
      }
    }
    std::free(block);
  }

 private:
  struct Kept {
    std::uint8_t* memory;
    std::chrono::steady_clock::time_point returned;
  };

  // Frees the blocks that have waited longer than HASH_MEMORY_IDLE; the most recently returned
  // blocks sit at the back and are taken first, so the old ones collect at the front.
  void trim_forever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The test is repeated on each round because take may have emptied the list during the timed
      // wait below, and free_.front() must not be read on an empty list.
      wake_.wait(lock, [this] { return !free_.empty(); });
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::uint8_t*> expired;
      while (!free_.empty() && now - free_.front().returned >= HASH_MEMORY_IDLE) {
        expired.push_back(free_.front().memory);
        free_.erase(free_.begin());
      }
      if (!expired.empty()) {
        // The blocks are already out of free_, so nobody else can reach them, and freeing them
        // without the lock lets hashes go on. The list may have changed meanwhile, hence the fresh
        // start of the loop.
        lock.unlock();
        for (auto* block : expired) std::free(block);
        lock.lock();
        continue;
      }
      // Sleeps until the oldest block comes due. A block returned at second 100 is due at 115; if
      // a hash takes it before then, the wake-up finds nothing expired and computes a new time.
      const auto due = free_.front().returned + HASH_MEMORY_IDLE;
      wake_.wait_until(lock, due);
    }
  }

  const std::size_t keep_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Kept> free_;
  bool trimmer_ = false;
};

// hardware_concurrency may return 0 when the number is unknown, and a limit of 0 would leave every
// password job waiting forever. The same number sizes the pool, so each running job can have a
// kept block: 8 processors mean at most 8 blocks, or 512 MiB.
std::size_t password_job_limit() { return std::max(1u, std::thread::hardware_concurrency()); }

// The pool lives as long as the process: its trimmer thread is never joined.
HashMemoryPool& hash_memory() {
  static HashMemoryPool* pool = new HashMemoryPool(password_job_limit());
  return *pool;
}

// Allocation callback for Argon2, which expects a status code as well as the pointer. It is a
// plain function because the library stores a C function pointer that cannot carry a pool object.
int take_hash_memory(std::uint8_t** memory, std::size_t bytes) {
  *memory = hash_memory().take(bytes);
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void give_hash_memory(std::uint8_t* memory, std::size_t bytes) { hash_memory().give(memory, bytes); }

// One Argon2 computation into `out` (whose size is the tag length).
int argon2_compute(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                   std::string_view password, std::string_view salt, std::string& out) {
  // The context wants writable pointers; the library only reads the password and the salt
  // unless it is asked to wipe them, which these flags do not ask.
  argon2_context ctx{};
  // The library takes the tag length as an input to the computation, so out must have its final
  // size before the call; a longer tag is not simply a shorter one with bytes added.
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  // Lanes change the result while threads affect only how it is computed, so a hash with p=4 comes
  // out the same when one thread works through all four lanes.
  ctx.threads = std::min(p, HASH_THREADS);
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Both callbacks must be set as a pair: a block from take_hash_memory has to go back through
  // give_hash_memory, which knows whether to keep it or free it.
  ctx.allocate_cbk = take_hash_memory;
  ctx.free_cbk = give_hash_memory;
  return argon2_ctx(&ctx, type);
}

// Shared by hashing and verifying, so the limit covers both together. The semaphore is created on
// first use and its count equals the pool's capacity.
std::counting_semaphore<>& password_slots() {
  static std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(password_job_limit()));
  return slots;
}

// Runs `job` on the blocking pool (on this thread when no runtime serves the process) while
// holding one of the password slots, and waits for its result.
template <class R>
R run_password_job(std::function<R()> job) {
  auto& slots = password_slots();
  // The slot is taken on the calling thread before anything is queued, so waiting jobs block their
  // callers here instead of occupying threads of the blocking pool.
  slots.acquire();
  // Gives the slot back on every way out, including an exception from the job. Since this function
  // waits for the result, the slot stays taken for as long as the job runs.
  struct Release {
    std::counting_semaphore<>& s;
    ~Release() { s.release(); }
  } release{slots};

  platform::http::Runtime* rt = nullptr;
  try {
    rt = &runtime();
  } catch (const std::logic_error&) {
    rt = nullptr;
  }
  if (!rt) return job();
  // Shared ownership keeps the promise alive until the worker has finished with it, even though
  // get may already return here while set_value is still completing.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  rt->spawn_blocking([promise, job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      // Carries the exception over to the waiting thread, where get throws it again with its type
      // intact; verify_password_job depends on that to tell a malformed hash from other failures.
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

// ---------------------------------------------------------------------------------------------
// Requests

// The answer of the HTTP layer for a body that it could not buffer, for the handlers that read
// the body bytes themselves.
std::optional<http::Response> unbuffered_body(const http::Request& request) {
  if (request.body_state == http::BodyState::too_large) {
    return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (request.body_state == http::BodyState::failed) {
    return http::Response::text(400, "Failed to buffer the request body: " + request.body_error);
  }
  return std::nullopt;
}

// Optional fields treat a missing key and an explicit null the same way.
bool absent_or_null(const json::Value* v) { return !v || v->is_null(); }

// The order here is the contract with decode_user_row, which reads columns by position, 0 for "id"
// to 9 for "passwordHash". Add or move a column in both places; the list serves SELECT as well as
// RETURNING.
constexpr const char* USER_COLUMNS =
    R"("id", "email", "username", "displayName", "status"::TEXT, "title", "avatarUrl", "twoFactorEnabled", "twoFactorSecret", "passwordHash")";

UserRow decode_user_row(const pg::Row& row) {
  // A null in a mandatory column is thrown as pg::Error, which fetch_user_row turns into an
  // internal error like any other database failure.
  const auto required = [&](std::size_t i) {
    if (row.is_null(i)) throw pg::Error("User sütunu boş: " + std::to_string(i));
    return row.str(i);
  };
  UserRow u;
  u.id = required(0);
  u.email = required(1);
  u.username = required(2);
  u.display_name = required(3);
  u.status = required(4);
  u.title = row.opt(5);
  u.avatar_url = row.opt(6);
  if (row.is_null(7)) throw pg::Error("User sütunu boş: 7");
  u.two_factor_enabled = row.boolean(7);
  u.two_factor_secret = row.opt(8);
  u.password_hash = required(9);
  return u;
}

// Takes a session, not the pool, so that it can run inside the transaction of issue_tokens as well
// as on a connection borrowed by refresh_session.
void record_client_version(pg::Session& session, const std::string& user_id, const std::string& version) {
  const std::string now = sql_timestamp(now_millis());
  session.exec(R"(UPDATE "User" SET "lastClientVersion" = $2, "lastClientSeenAt" = $3::TIMESTAMP(3), "updatedAt" = $3::TIMESTAMP(3)
                  WHERE "id" = $1)",
               {user_id, version, now});
}

http::Response created(const json::Value& body) { return json_response(201, body); }

// Used both for an unknown account and for a wrong password, so the answer does not tell which of
// the two it was.
ApiError invalid_credentials() {
  return api_error(401, "INVALID_CREDENTIALS", "E-posta/kullanıcı adı veya parola hatalı.");
}

// The status depends on the caller: 401 during login, where the code is part of signing in, and
// 400 when a signed-in user turns two-factor on or off.
ApiError two_factor_invalid(unsigned status) {
  return mark_safe(with_field(api_error(status, "TWO_FACTOR_INVALID", "Doğrulama kodu geçersiz."), "code"));
}

std::int64_t count_admins(const AppState& state) {
  auto row = state.db->fetch_optional(R"(SELECT count(*) FROM "User" WHERE "role" = 'ADMIN')");
  return row ? row->i64(0) : 0;
}

// ---------------------------------------------------------------------------------------------
// Handlers

http::Response health(http::Request&, AppState& state) {
  // Touches no database, so it answers even when only the process itself is up.
  json::Value body = json::Value::object();
  json::append_member(body, "status", "ok");
  json::append_member(body, "version", state.config->version);
  return json_ok(body);
}

http::Response setup_status(http::Request&, AppState& state) {
  json::Value body = json::Value::object();
  json::append_member(body, "installed", count_admins(state) > 0);
  return json_ok(body);
}

http::Response setup_admin(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  // The count is read first, but the conflict is raised after the body has been parsed and
  // validated, so an invalid body is reported as such even on an installed server.
  const std::int64_t admins = count_admins(state);
  const json::Value body = parse_json_body(request.body);
  validate_registration(body);
  if (admins > 0) throw api_error(409, "ALREADY_INSTALLED", "Kovra kurulumu zaten tamamlanmış.");
  return created(register_user(state, request.headers, body, "ADMIN"));
}

http::Response get_me(http::Request& request, AppState& state) {
  const AccessClaims claims = authenticate(request.headers, *state.config);
  // The profile comes from the database, not from the token, so changes made after the token was
  // signed show up at once.
  const UserRow user = load_user(state.db, claims.sub);
  return json_ok(attach_server_permissions(user_json(user), state.db));
}

http::Response register_handler(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  const json::Value body = parse_json_body(request.body);
  validate_registration(body);

  const ops::IniSettings settings = settings_snapshot(state);
  const std::string server_code(trim_unicode_ws(settings.access_code));
  // A private server whose access code is blank after trimming counts as having no code, and then
  // no access code is asked for.
  const bool private_with_code = settings.access == ops::ServerAccess::private_access && !server_code.empty();

  const std::string typed_invite(trim_unicode_ws(body_str(body, "inviteCode")));
  // An invite code stands in for the access code: when one was typed, this check is skipped and
  // the invite itself must hold up further down.
  if (private_with_code && typed_invite.empty()) {
    const std::string_view typed_access = trim_unicode_ws(body_str(body, "accessCode"));
    // The length test comes first because CRYPTO_memcmp reads server_code.size() bytes from both
    // sides; a shorter input would otherwise be read past its end.
    const bool same = typed_access.size() == server_code.size() &&
                      CRYPTO_memcmp(typed_access.data(), server_code.data(), server_code.size()) == 0;
    if (!same) {
      throw mark_safe(with_field(
          api_error(403, "ACCESS_CODE_REQUIRED", "Bu sunucu özel: kayıt olmak için katılım kodunu gir."), "accessCode"));
    }
  }

  std::optional<std::string> invite_code;
  // Lets people type the server's access code into the invite field. With access code "K7", the
  // invite "K7" passes the check above and is then dropped, leaving no project to join; any other
  // text is treated as a real invite.
  if (!typed_invite.empty() && !(private_with_code && typed_invite == server_code)) invite_code = typed_invite;

  if (!invite_code) {
    // Applies even after a correct access code, since under the "invite" policy a project invite
    // is what counts.
    if (get_instance_setting(state, "registrationPolicy", "open") == "invite") {
      throw mark_safe(with_field(api_error(403, "REGISTRATION_INVITE_ONLY",
                                       "Bu sunucuda kayıt yalnız davetle açık; bir projenin davet kodunu gir."),
                                 "inviteCode"));
    }
  } else {
    // The invite is looked up before the account is created, so a code that does not resolve
    // leaves no user behind. The field name is attached to the error so that it points at the
    // right input.
    try {
      (void)resolve_invite_code(state, *invite_code);
    } catch (ApiError& e) {
      // The fixed internal-error body stays as it is.
      if (e.status == 500) throw;
      throw with_field(std::move(e), "inviteCode");
    }
  }

  // From here on the account and its session exist. Joining needs the new user's id, which is read
  // back from this answer.
  json::Value answer = register_user(state, request.headers, body, "USER");

  if (invite_code) {
    const json::Value& user = answer["user"];
    const auto id = user.find("id");
    const std::string user_id = id != user.end() && id->is_string() ? id->get<std::string>() : std::string();
    const json::Value joined_answer = join_by_invite_code(state, user_id, *invite_code);
    json::Value joined = json::Value::object();
    // Both keys are always present in "joined", with null where the join answer has no such
    // member, so clients need not test for a missing key.
    for (const char* key : {"projectId", "organizationId"}) {
      auto it = joined_answer.find(key);
      json::append_member(joined, key, it != joined_answer.end() ? *it : json::Value(nullptr));
    }
    json::append_member(answer, "joined", std::move(joined));
  }
  return created(answer);
}

http::Response login(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  const json::Value body = parse_json_body(request.body);

  const json::Value* identifier = find_member(body, "identifier");
  const json::Value* password = find_member(body, "password");
  const json::Value* remember = find_member(body, "rememberMe");
  const json::Value* code = find_member(body, "code");
  {
    FieldErrors errors;
    push_field_error(errors, "identifier", {RuleOutcome{identifier && identifier->is_string(), std::nullopt}});
    push_field_error(errors, "password", {RuleOutcome{password && password->is_string(), std::nullopt}});
    push_field_error(errors, "rememberMe", {RuleOutcome{absent_or_null(remember) || remember->is_boolean(), std::nullopt}});
    push_field_error(errors, "code", {RuleOutcome{absent_or_null(code) || code->is_string(), std::nullopt}});
    // The lines below dereference identifier and password without a test, so they rely on
    // check_fields not returning when one of the rules has failed.
    check_fields(std::move(errors));
  }

  const std::string typed(trim_unicode_ws(identifier->get_ref<const std::string&>()));
  // The email is compared in lowercase, as register_user stores it, while the username must match
  // in its exact case: typing "Test1" looks for the email "test1" or the username "Test1".
  auto found = fetch_user_row(
      state.db, std::string("SELECT ") + USER_COLUMNS + R"( FROM "User" WHERE "email" = $1 OR "username" = $2 LIMIT 1)",
      {unicode_lower(typed), typed});
  if (!found) throw invalid_credentials();
  const UserRow& user = *found;

  if (verify_password_job(user.password_hash, password->get<std::string>()) != PasswordCheck::match) {
    throw invalid_credentials();
  }

  // A secret alone is not enough: after setup_two_factor and before enable_two_factor it is still
  // pending, and login must not ask for a code that the user may not have set up.
  if (user.two_factor_secret && user.two_factor_enabled) {
    const std::string_view typed_code = code && code->is_string() ? std::string_view(code->get_ref<const std::string&>())
                                                                  : std::string_view();
    // Asked for only after the password has matched, so the client can show the code field and
    // send the same request again with the code added.
    if (typed_code.empty()) {
      throw mark_safe(with_field(api_error(401, "TWO_FACTOR_REQUIRED", "Doğrulama kodunu gir."), "code"));
    }
    if (!accept_totp_code(user.id, *user.two_factor_secret, typed_code)) throw two_factor_invalid(401);
  }

  // Checked after all credentials, so the ban and its reason are shown only to someone who has
  // proved that the account is theirs.
  if (auto ban = state.db->fetch_optional(R"(SELECT "reason" FROM "ServerBan" WHERE "userId" = $1)", {user.id})) {
    throw server_banned_error(ban->opt(0));
  }

  join_default_organization(state.db, user.id);
  // Only an explicit false shortens the session; a missing or null value counts as true.
  const bool remember_me = !(remember && remember->is_boolean() && !remember->get<bool>());
  return created(issue_tokens(state, user, read_client_version(request.headers), remember_me));
}

http::Response refresh(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  return refresh_session(state, request.headers, request.body);
}

// The refresh token in the body identifies the session, so no access token is needed. An unknown
// or empty token also reports success, which makes repeated calls harmless. authenticate does not
// look at the Session table, so an access token already issued runs until its own exp.
http::Response logout(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  const json::Value body = parse_json_body(request.body);
  const std::string_view token = body_str(body, "refreshToken");
  if (!token.empty()) {
    try {
      state.db->exec(R"(DELETE FROM "Session" WHERE "tokenHash" = $1)", {refresh_token_hash(token)});
    } catch (const pg::Error& e) {
      throw internal_error(e);
    }
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "success", true);
  return created(answer);
}

http::Response setup_two_factor(http::Request& request, AppState& state) {
  const AccessClaims claims = authenticate(request.headers, *state.config);
  const UserRow user = load_user(state.db, claims.sub);
  // Refused while two-factor is on, because the update below would replace the working secret and
  // switch the check off. Before that point setup may be repeated, and each call replaces the
  // pending secret.
  if (user.two_factor_enabled) throw api_error(409, "TWO_FACTOR_ALREADY_ON", "İki adımlı doğrulama zaten açık.");
  const std::string secret = new_totp_secret();
  try {
    state.db->exec(R"(UPDATE "User" SET "twoFactorSecret" = $2, "twoFactorEnabled" = false, "updatedAt" = $3::TIMESTAMP(3)
                      WHERE "id" = $1)",
                   {user.id, secret, sql_timestamp(now_millis())});
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "secret", secret);
  json::append_member(answer, "otpauth", otpauth_link(user.email, secret));
  return created(answer);
}

http::Response enable_two_factor(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  const AccessClaims claims = authenticate(request.headers, *state.config);
  const std::string code = read_code_body(request.body);
  const UserRow user = load_user(state.db, claims.sub);
  if (!user.two_factor_secret) throw api_error(400, "TWO_FACTOR_NOT_STARTED", "Önce kurulumu başlat.");
  // The user must prove with one valid code that the secret arrived in their app before login
  // starts to demand it.
  if (!accept_totp_code(user.id, *user.two_factor_secret, code)) throw two_factor_invalid(400);
  try {
    state.db->exec(R"(UPDATE "User" SET "twoFactorEnabled" = true, "updatedAt" = $2::TIMESTAMP(3) WHERE "id" = $1)",
                   {user.id, sql_timestamp(now_millis())});
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "twoFactorEnabled", true);
  return created(answer);
}

http::Response disable_two_factor(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  const AccessClaims claims = authenticate(request.headers, *state.config);
  const std::string code = read_code_body(request.body);
  const UserRow user = load_user(state.db, claims.sub);
  // When two-factor is not fully on there is nothing to check or change, and the answer is the
  // same as after a successful switch-off. The code's form has still been validated by
  // read_code_body.
  if (user.two_factor_secret && user.two_factor_enabled) {
    if (!accept_totp_code(user.id, *user.two_factor_secret, code)) throw two_factor_invalid(400);
    try {
      // The secret is removed together with the flag, so turning two-factor on again requires a
      // new setup.
      state.db->exec(R"(UPDATE "User" SET "twoFactorEnabled" = false, "twoFactorSecret" = NULL, "updatedAt" = $2::TIMESTAMP(3)
                        WHERE "id" = $1)",
                     {user.id, sql_timestamp(now_millis())});
    } catch (const pg::Error& e) {
      throw internal_error(e);
    }
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "twoFactorEnabled", false);
  return created(answer);
}

http::Response update_profile(http::Request& request, AppState& state) {
  if (auto r = unbuffered_body(request)) return *r;
  const AccessClaims claims = authenticate(request.headers, *state.config);
  const json::Value body = parse_json_body(request.body);

  const json::Value* display_name = find_member(body, "displayName");
  const json::Value* title = find_member(body, "title");
  const json::Value* avatar = find_member(body, "avatarUrl");
  {
    const auto string_or_missing = [](const json::Value* v) { return absent_or_null(v) || v->is_string(); };
    FieldErrors errors;
    push_field_error(errors, "displayName",
                     {RuleOutcome{body_text_length_ok(body, "displayName", 2, 40), std::nullopt},
                      RuleOutcome{string_or_missing(display_name), std::nullopt}});
    push_field_error(errors, "title",
                     {RuleOutcome{body_text_length_ok(body, "title", 0, 60), std::nullopt},
                      RuleOutcome{string_or_missing(title), std::nullopt}});
    push_field_error(errors, "avatarUrl", {RuleOutcome{string_or_missing(avatar), std::nullopt}});
    check_fields(std::move(errors));
  }

  const std::optional<std::string_view> avatar_text = body_avatar_url(body);
  if (avatar_text && !avatar_text->empty()) check_image_upload(*avatar_text, 8388608);

  std::optional<std::string> new_display_name;
  if (display_name && display_name->is_string()) {
    new_display_name = std::string(trim_unicode_ws(display_name->get_ref<const std::string&>()));
  }
  // Separates "not sent" from "sent but blank", which a null parameter alone cannot express. A
  // title of spaces gives true with no new_title and clears the column; a missing or null title
  // gives false and keeps the old one.
  const bool title_given = title && title->is_string();
  std::optional<std::string> new_title;
  if (title_given) {
    const std::string_view trimmed = trim_unicode_ws(title->get_ref<const std::string&>());
    if (!trimmed.empty()) new_title = std::string(trimmed);
  }
  std::optional<std::string> new_avatar;
  if (avatar_text && !avatar_text->empty()) new_avatar = std::string(*avatar_text);

  // The name uses COALESCE because null can only mean "keep" there, whereas title and avatar each
  // take a flag and a value, so null can also mean "clear". RETURNING delivers the row in the
  // column order that decode_user_row expects, without a second query.
  auto updated = fetch_user_row(state.db,
                                std::string(R"(UPDATE "User" SET
                                    "displayName" = COALESCE($2, "displayName"),
                                    "title" = CASE WHEN $3::BOOLEAN THEN $4 ELSE "title" END,
                                    "avatarUrl" = CASE WHEN $5::BOOLEAN THEN $6 ELSE "avatarUrl" END,
                                    "updatedAt" = $7::TIMESTAMP(3)
                                  WHERE "id" = $1
                                  RETURNING )") + USER_COLUMNS,
                                {claims.sub, new_display_name, title_given, new_title, avatar_text.has_value(),
                                 new_avatar, sql_timestamp(now_millis())});
  // No row comes back when the token is still valid but its user no longer exists.
  if (!updated) throw internal_error_msg("kullanıcı yok: " + claims.sub);
  return json_ok(user_json(*updated));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokens

std::optional<AccessClaims> decode_access_token_at(std::string_view token, std::string_view secret, std::int64_t now) {
  auto payload = verified_payload(token, secret);
  if (!payload) return std::nullopt;
  AccessClaims c;
  // All four claims must be present with the right type. A refresh token has no "username" and an
  // access token has no "nonce", so neither kind passes as the other, even apart from the secrets.
  if (!claim_text(*payload, "sub", c.sub) || !claim_text(*payload, "username", c.username) ||
      !claim_i64(*payload, "iat", c.iat) || !claim_i64(*payload, "exp", c.exp)) {
    return std::nullopt;
  }
  // The time is a parameter, so expiry can be tested against a chosen moment; decode_access_token
  // passes in the current one.
  if (!unexpired(c.exp, now)) return std::nullopt;
  return c;
}

std::optional<RefreshClaims> decode_refresh_token_at(std::string_view token, std::string_view secret, std::int64_t now) {
  auto payload = verified_payload(token, secret);
  if (!payload) return std::nullopt;
  RefreshClaims c;
  if (!claim_text(*payload, "sub", c.sub) || !claim_text(*payload, "nonce", c.nonce) ||
      !claim_i64(*payload, "iat", c.iat) || !claim_i64(*payload, "exp", c.exp)) {
    return std::nullopt;
  }
  if (!unexpired(c.exp, now)) return std::nullopt;
  return c;
}

std::optional<AccessClaims> decode_access_token(std::string_view token, std::string_view secret) {
  return decode_access_token_at(token, secret, now_seconds());
}

std::optional<RefreshClaims> decode_refresh_token(std::string_view token, std::string_view secret) {
  return decode_refresh_token_at(token, secret, now_seconds());
}

std::string sign_hs256_token(std::string_view payload_json, std::string_view secret) {
  return sign_token(payload_json, secret);
}

// Nothing about this token is stored on the server: it is accepted later on the strength of its
// signature, its exp and the ban check in authenticate.
std::string make_access_token(const AppConfig& config, const std::string& user_id, const std::string& username) {
  const std::int64_t iat = now_seconds();
  json::Value claims = json::Value::object();
  json::append_member(claims, "sub", user_id);
  json::append_member(claims, "username", username);
  json::append_member(claims, "iat", iat);
  json::append_member(claims, "exp", iat + ACCESS_TOKEN_LIFETIME);
  try {
    return sign_token(json::write(claims), config.jwt_access_secret);
  } catch (const std::exception& e) {
    throw internal_error_msg(std::string("erişim belirteci üretilemedi: ") + e.what());
  }
}

// Returns the lifetime with the token so that issue_tokens gives the Session row the same duration
// as the exp claim.
RefreshToken make_refresh_token(const std::string& user_id, bool remember_me, std::string_view secret) {
  try {
    const std::int64_t now = now_seconds();
    const std::int64_t lifetime = remember_me ? REMEMBERED_REFRESH_TOKEN_LIFETIME : REFRESH_TOKEN_LIFETIME;
    // 48 bytes become a 64-character nonce. It makes two tokens for the same user in the same
    // second differ, and with them the hashes under which their sessions are stored.
    std::string nonce_bytes = random_bytes(48);
    json::Value claims = json::Value::object();
    json::append_member(claims, "sub", user_id);
    json::append_member(claims, "nonce", b64_encode(nonce_bytes, B64_URL));
    json::append_member(claims, "iat", now);
    json::append_member(claims, "exp", now + lifetime);
    OPENSSL_cleanse(nonce_bytes.data(), nonce_bytes.size());
    return RefreshToken{sign_token(json::write(claims), secret), lifetime};
  } catch (const std::exception& e) {
    throw internal_error_msg(std::string("yenileme belirteci üretilemedi: ") + e.what());
  }
}

// Only this hash reaches the database. The insert in issue_tokens and the lookups in
// refresh_session and logout must all use the same function; changing it would cut existing
// sessions off from their tokens.
std::string refresh_token_hash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return to_hex(digest, sizeof digest);
}

// ---------------------------------------------------------------------------------------------
// The bearer check

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

AccessClaims authenticate(const platform::http::Headers& headers, const AppConfig& config) {
  const auto required = [] { return api_error(401, "UNAUTHORIZED", "Oturum gerekli."); };
  const auto value = headers.get("authorization");
  if (!value || value->empty() || !visible_ascii_or_tab(*value)) throw required();
  std::string_view token = *value;
  // The scheme word is optional and its case does not matter: "Bearer abc", "bearer  abc" and
  // plain "abc" all give the token "abc". "Bearer" with nothing after it counts as no session at
  // all.
  if (token.size() >= 6 && platform::http::iequals(token.substr(0, 6), "bearer")) {
    token.remove_prefix(6);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    if (token.empty()) throw required();
  }
  auto claims = decode_access_token(token, config.jwt_access_secret);
  if (!claims) throw api_error(401, "UNAUTHORIZED", "Oturum geçersiz.");
  // Tested on every call, so a ban also takes effect for tokens that were signed before it.
  if (is_server_banned(claims->sub)) throw api_error(401, "SERVER_BANNED", "Bu sunucudan yasaklandın.");
  return std::move(*claims);
}

// The message quotes the trimmed reason, while the "reason" field carries the stored text
// unchanged, or null. A blank reason leaves the general message.
ApiError server_banned_error(const std::optional<std::string>& reason) {
  std::string message = "Bu sunucudan yasaklandın.";
  if (reason) {
    const std::string_view trimmed = trim_unicode_ws(*reason);
    if (!trimmed.empty()) message = "Bu sunucudan yasaklandın. Gerekçe: " + std::string(trimmed);
  }
  ApiError e = mark_safe(api_error(403, "SERVER_BANNED", message));
  e.set("reason", reason ? json::Value(*reason) : json::Value(nullptr));
  return e;
}

// An unusable header gives none instead of an error, so a strange client version cannot block a
// login or a refresh.
std::optional<std::string> read_client_version(const platform::http::Headers& headers) {
  const auto value = headers.get("x-kovra-client-version");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // The limits apply after trimming: " 1.4.2 " yields "1.4.2", whereas "1.4 beta" is dropped
  // because of the space inside.
  if (v.empty() || v.size() > 32) return std::nullopt;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(v);
}

std::string read_code_body(std::string_view body) {
  const json::Value object = parse_json_body(body);
  const json::Value* code = find_member(object, "code");
  // Guards the length rule as well, which is evaluated only for a string. The return below needs
  // code to be a non-null string and so relies on check_fields to stop anything else.
  const bool is_string = code && code->is_string();
  FieldErrors errors;
  push_field_error(errors, "code",
                   {RuleOutcome{is_string && body_text_length_ok(object, "code", 6, 6), std::nullopt},
                    RuleOutcome{is_string, std::nullopt}});
  check_fields(std::move(errors));
  return code->get<std::string>();
}

// ---------------------------------------------------------------------------------------------
// Passwords

std::string hash_password(std::string password) {
  const std::string salt = random_bytes(HASH_SALT);
  std::string out(HASH_OUTPUT, '\0');
  const int rc = argon2_compute(Argon2_id, ARGON2_VERSION_13, HASH_PASSES, HASH_MEMORY_KIB, HASH_LANES, password, salt, out);
  // The parameter is this function's own copy, so wiping it does not touch the caller's string. It
  // happens before the status check, so a failed computation leaves the copy wiped too.
  OPENSSL_cleanse(password.data(), password.size());
  if (rc != ARGON2_OK) throw std::runtime_error(std::string("argon2: ") + argon2_error_message(rc));
  // Must spell out the same algorithm, version and costs that were passed to argon2_compute, since
  // verify_password repeats the computation from this text. With a 22-character salt and a
  // 43-character hash the whole string is 97 characters long.
  std::string phc = "$argon2id$v=19$m=65536,t=3,p=4$";
  phc += b64_encode(salt, B64_STD);
  phc += '$';
  phc += b64_encode(out, B64_STD);
  OPENSSL_cleanse(out.data(), out.size());
  return phc;
}

// Repeats the computation with the stored costs, not the current constants, so older hashes keep
// working after the constants change. A broken string throws, while a well-formed one with an
// unsupported algorithm, version or parameter is a plain mismatch.
PasswordCheck verify_password(std::string_view stored, std::string_view password) {
  const PhcString phc = parse_phc(stored);
  if (!phc.salt || !phc.hash) return PasswordCheck::no_match;

  argon2_type type;
  if (phc.algorithm == "argon2d") {
    type = Argon2_d;
  } else if (phc.algorithm == "argon2i") {
    type = Argon2_i;
  } else if (phc.algorithm == "argon2id") {
    type = Argon2_id;
  } else {
    return PasswordCheck::no_match;
  }

  std::uint32_t version = ARGON2_VERSION_13;
  if (phc.version) {
    // Compared as text, so "019" is a valid version for parse_phc but matches nothing here.
    if (*phc.version == "19") {
      version = ARGON2_VERSION_13;
    } else if (*phc.version == "16") {
      version = ARGON2_VERSION_10;
    } else {
      return PasswordCheck::no_match;
    }
  }

  // Parameters that the string leaves out take the usual library defaults.
  std::uint32_t m = 19456, t = 2, p = 1;
  for (const auto& [name, value] : phc.params) {
    auto number = parse_u32(value);
    if (!number) return PasswordCheck::no_match;
    if (name == "m") {
      m = *number;
    } else if (name == "t") {
      t = *number;
    } else if (name == "p") {
      p = *number;
    } else {
      return PasswordCheck::no_match;
    }
  }
  // Argon2 needs at least 8 KiB per lane, so p=4 requires m of 32 or more. The multiplication is
  // done in 64 bits so that it cannot wrap.
  if (t < ARGON2_MIN_TIME || p < ARGON2_MIN_LANES || p > ARGON2_MAX_LANES || m < 8ull * p) {
    return PasswordCheck::no_match;
  }

  // parse_phc also lets '.' and '-' into a salt, but these are not in the alphabet, so such a salt
  // is turned away here.
  auto salt = b64_decode(*phc.salt, B64_STD);
  if (!salt || salt->size() < ARGON2_MIN_SALT_LENGTH) return PasswordCheck::no_match;

  // Takes the length of the stored hash, because the tag length influences every byte of the
  // result. It also makes the comparison below read equally many bytes from both sides.
  std::string computed(phc.hash->size(), '\0');
  const int rc = argon2_compute(type, version, t, m, p, password, *salt, computed);
  if (rc != ARGON2_OK) return PasswordCheck::no_match;
  const bool equal = CRYPTO_memcmp(computed.data(), phc.hash->data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return equal ? PasswordCheck::match : PasswordCheck::no_match;
}

std::string hash_password_job(std::string password) {
  try {
    // The password is moved into the job and on into hash_password, which wipes it. The lambda is
    // mutable because a const capture could not be moved from.
    return run_password_job<std::string>([password = std::move(password)]() mutable {
      return hash_password(std::move(password));
    });
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw internal_error_msg(std::string("parola özeti hesaplanamadı: ") + e.what());
  }
}

PasswordCheck verify_password_job(std::string stored, std::string password) {
  try {
    return run_password_job<PasswordCheck>([stored = std::move(stored), password = std::move(password)]() mutable {
      const PasswordCheck check = verify_password(stored, password);
      OPENSSL_cleanse(password.data(), password.size());
      return check;
    });
  } catch (const MalformedPasswordHash& e) {
    throw internal_error_msg(std::string("kayıtlı parola özeti okunamadı: ") + e.what());
  } catch (const std::exception& e) {
    throw internal_error_msg(std::string("parola denetimi tamamlanamadı: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Users and sessions

std::string sql_timestamp(std::int64_t unix_millis) { return platform::text::utc_sql_millis(unix_millis); }

// The statement must return USER_COLUMNS in their order. None means that no row matched, while
// database and decoding errors leave as internal errors.
std::optional<UserRow> fetch_user_row(const std::shared_ptr<pg::Pool>& db, std::string_view sql,
                                      const pg::Params& params) {
  try {
    auto row = db->fetch_optional(sql, params);
    if (!row) return std::nullopt;
    return decode_user_row(*row);
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

// For ids that are expected to exist, so a missing user is an internal error. Use fetch_user_row
// where no match is a normal outcome.
UserRow load_user(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  auto user = fetch_user_row(db, std::string("SELECT ") + USER_COLUMNS + R"( FROM "User" WHERE "id" = $1)", {user_id});
  if (!user) throw internal_error_msg("kullanıcı yok: " + user_id);
  return std::move(*user);
}

// The members are listed by hand, which keeps the password hash and the two-factor secret of
// UserRow out of answers.
json::Value user_json(const UserRow& user) {
  json::Value out = json::Value::object();
  json::append_member(out, "id", user.id);
  json::append_member(out, "email", user.email);
  json::append_member(out, "username", user.username);
  json::append_member(out, "displayName", user.display_name);
  json::append_member(out, "status", user.status);
  json::append_member(out, "title", user.title ? json::Value(*user.title) : json::Value(nullptr));
  json::append_member(out, "avatarUrl", user.avatar_url ? json::Value(*user.avatar_url) : json::Value(nullptr));
  json::append_member(out, "twoFactorEnabled", user.two_factor_enabled);
  return out;
}

// Replaces an existing "serverPermissions" member instead of adding a second one. If the object
// has no string "id", the permissions are looked up for an empty id.
json::Value attach_server_permissions(json::Value user, const std::shared_ptr<pg::Pool>& db) {
  std::string id;
  if (user.is_object()) {
    auto it = user.find("id");
    if (it != user.end() && it->is_string()) id = it->get<std::string>();
  }
  json::Value codes = json::Value::array();
  for (auto& code : server_permissions_of(db, id)) codes.push_back(std::move(code));
  if (!user.is_object()) user = json::Value::object();
  auto it = user.find("serverPermissions");
  if (it != user.end()) {
    *it = std::move(codes);
  } else {
    json::append_member(user, "serverPermissions", std::move(codes));
  }
  return user;
}

json::Value issue_tokens(const AppState& state, const UserRow& user, const std::optional<std::string>& client_version,
                         bool remember_me) {
  const std::string access = make_access_token(*state.config, user.id, user.username);
  const RefreshToken refresh_token = make_refresh_token(user.id, remember_me, state.config->jwt_refresh_secret);
  const std::int64_t now = now_millis();
  const std::string created_at = sql_timestamp(now);
  // The lifetime is in seconds and the timestamps are in milliseconds, so a lifetime of 60 adds
  // 60000.
  const std::string expires_at = sql_timestamp(now + refresh_token.lifetime * 1000);
  try {
    const std::string session_id = random_uuid_v4();
    // The session row and the client version are written together or not at all. The answer is
    // built after the commit, so the client does not receive a refresh token whose session was
    // rolled back.
    state.db->transaction([&](pg::Transaction& tx) {
      tx.exec(R"(INSERT INTO "Session" ("id", "tokenHash", "userId", "expiresAt", "lastUsedAt", "createdAt")
                 VALUES ($1, $2, $3, $4::TIMESTAMP(3), $5::TIMESTAMP(3), $5::TIMESTAMP(3)))",
              {session_id, refresh_token_hash(refresh_token.token), user.id, expires_at, created_at});
      if (client_version) record_client_version(tx, user.id, *client_version);
    });
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "user", attach_server_permissions(user_json(user), state.db));
  json::append_member(answer, "accessToken", access);
  json::append_member(answer, "refreshToken", refresh_token.token);
  return answer;
}

http::Response refresh_session(const AppState& state, const platform::http::Headers& headers, std::string_view body) {
  const json::Value object = parse_json_body(body);
  const json::Value* token_value = find_member(object, "refreshToken");
  {
    FieldErrors errors;
    push_field_error(errors, "refreshToken", {RuleOutcome{token_value && token_value->is_string(), std::nullopt}});
    check_fields(std::move(errors));
  }
  // Validation stays outside the try block so that field errors reach the client as they are.
  // Whatever fails from here on, database errors included, becomes the same 401 in the catch
  // clause, and the short texts thrown below are discarded.
  const std::string token = token_value->get<std::string>();
  try {
    auto claims = decode_refresh_token(token, state.config->jwt_refresh_secret);
    if (!claims) throw std::runtime_error("token");
    // A valid signature is not enough: the session row must still exist, so deleting it, as logout
    // does, ends the token before its exp.
    auto session = state.db->fetch_optional(
        R"(SELECT "userId", floor(extract(epoch FROM "expiresAt") * 1000)::BIGINT FROM "Session" WHERE "tokenHash" = $1 LIMIT 1)",
        {refresh_token_hash(token)});
    if (!session) throw std::runtime_error("session");
    const std::string user_id = session->str(0);
    if (user_id != claims->sub) throw std::runtime_error("user");
    if (session->i64(1) < now_millis()) throw std::runtime_error("expired");
    const UserRow user = load_user(state.db, user_id);
    if (is_server_banned(user.id)) throw std::runtime_error("banned");
    join_default_organization(state.db, user.id);
    const std::string access = make_access_token(*state.config, user.id, user.username);
    if (auto version = read_client_version(headers)) {
      auto lease = state.db->acquire();
      record_client_version(lease, user.id, *version);
    }
    json::Value answer = json::Value::object();
    json::append_member(answer, "user", attach_server_permissions(user_json(user), state.db));
    json::append_member(answer, "accessToken", access);
    // The client gets the same refresh token back and the stored expiry does not move, so
    // refreshing does not prolong a session beyond its original end.
    json::append_member(answer, "refreshToken", token);
    return json_response(201, answer);
  } catch (...) {
    throw api_error(401, "SESSION_EXPIRED", "Oturum süresi doldu.");
  }
}

json::Value register_user(const AppState& state, const platform::http::Headers& headers, const json::Value& body,
                          const std::string& role) {
  const std::string_view password = body_str(body, "password");
  const std::string_view confirm = body_str(body, "passwordConfirm");
  if (password != confirm) {
    throw with_field(api_error(400, "PASSWORD_MISMATCH", "Parolalar eşleşmiyor."), "passwordConfirm");
  }
  // The email is stored trimmed and in lowercase, which login depends on for its lookup. The
  // username is trimmed but keeps its case.
  const std::string email = unicode_lower(trim_unicode_ws(body_str(body, "email")));
  const std::string username(trim_unicode_ws(body_str(body, "username")));
  const std::string display_name(trim_unicode_ws(body_str(body, "displayName")));

  try {
    // Usernames are compared without regard to case, so "Test1" is refused when "test1" exists,
    // although login matches the exact spelling. The check comes before hashing, so a taken name
    // does not cost an Argon2 run.
    auto taken = state.db->fetch_optional(
        R"(SELECT "email" FROM "User" WHERE "email" = $1 OR lower("username") = lower($2) LIMIT 1)", {email, username});
    if (taken) {
      // One row may match by email, username or both. The stored email decides which error is
      // given, and email wins when both match.
      if (taken->text(0) == email) {
        throw with_field(api_error(409, "EMAIL_TAKEN", "Bu e-posta zaten kullanılıyor."), "email");
      }
      throw with_field(api_error(409, "USERNAME_TAKEN", "Bu kullanıcı adı zaten kullanılıyor."), "username");
    }
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }

  const std::string password_hash = hash_password_job(std::string(password));

  std::string id;
  try {
    id = random_uuid_v4();
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  const std::string now = sql_timestamp(now_millis());
  try {
    state.db->exec(R"(INSERT INTO "User" ("id", "email", "username", "displayName", "passwordHash", "role", "createdAt", "updatedAt")
                      VALUES ($1, $2, $3, $4, $5, $6::"UserRole", $7::TIMESTAMP(3), $7::TIMESTAMP(3)))",
                   {id, email, username, display_name, password_hash, role, now});
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }

  // Follows the insert because the membership refers to the new user's id.
  join_default_organization(state.db, id);
  // Reads the row back because the insert leaves out columns such as "status" and
  // "twoFactorEnabled", whose values the database fills in.
  const UserRow user = load_user(state.db, id);
  return issue_tokens(state, user, read_client_version(headers), true);
}

// ---------------------------------------------------------------------------------------------
// Routes

void register_direct_routes(platform::http::Router& router, const AppState& state) {
  // Collects the handlers together with the shared state. None of them can be reached through the
  // router until the merge at the end.
  RouteTable routes(state);
  routes.get("/health", "health", health);
  routes.get("/setup/status", "setup_status", setup_status);
  routes.post("/setup/admin", "setup_admin", setup_admin);
  routes.get("/auth/me", "get_me", get_me);
  routes.post("/auth/register", "register", register_handler);
  routes.post("/auth/login", "login", login);
  routes.post("/auth/refresh", "refresh", refresh);
  routes.post("/auth/logout", "logout", logout);
  routes.post("/auth/2fa/setup", "setup_two_factor", setup_two_factor);
  routes.post("/auth/2fa/enable", "enable_two_factor", enable_two_factor);
  routes.post("/auth/2fa/disable", "disable_two_factor", disable_two_factor);
  routes.patch("/auth/profile", "update_profile", update_profile);
  router.merge(routes.build());
}

}  // namespace kovra
