// Password hashing (Argon2id) and its jobs, shared fairly between clients on the blocking pool.
#include "accounts/passwords.h"

#include "accounts/codec.h"
#include "core/error.h"
#include "core/fair_queue.h"
#include "core/routes.h"
#include "http/runtime.h"
#include "os/resources.h"
#include "text/strings.h"

#include <argon2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

namespace kovra {

using namespace account_codec;

namespace {

// ---------------------------------------------------------------------------------------------
// Password hashes

constexpr std::uint32_t HASH_MEMORY_KIB = 65536;
constexpr std::uint32_t HASH_PASSES = 3;
constexpr std::uint32_t HASH_LANES = 4;
constexpr std::size_t HASH_OUTPUT = 32;
constexpr std::size_t HASH_SALT = 16;

// Each hash computes its lanes on the calling thread: with one job per processor running at a
// time, extra threads per job would only compete for the same cores.
constexpr std::uint32_t HASH_THREADS = 1;

struct PhcString {
  std::string algorithm;
  std::optional<std::string> version;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> salt;
  std::optional<std::string> hash;  // decoded
};

bool phc_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool phc_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool all_of_chars(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
// At most ten digits, leading zeros among them.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.size() > 10) return std::nullopt;
  const auto v = platform::text::parse_decimal(s, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The PHC string format: $id[$v=version][$param=value(,param=value)*][$salt[$hash]].
PhcString parse_phc(std::string_view text) {
  const auto malformed = [](const char* why) { return MalformedPasswordHash(std::string("PHC: ") + why); };
  if (text.empty() || text[0] != '$') throw malformed("'$' ile başlamıyor");
  std::vector<std::string_view> fields;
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
      const std::string_view item =
          list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) throw malformed("parametre");
      const std::string_view name = item.substr(0, eq);
      const std::string_view value = item.substr(eq + 1);
      if (name.empty() || name.size() > 32 || !all_of_chars(name, phc_ident_char)) throw malformed("parametre adı");
      if (value.empty() || value.size() > 64 || !all_of_chars(value, phc_value_char))
        throw malformed("parametre değeri");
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

class HashMemoryPool {
 public:
  explicit HashMemoryPool(std::size_t keep) : keep_(keep) {}

  std::uint8_t* take(std::size_t bytes) {
    if (bytes == HASH_MEMORY_BYTES) {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::uint8_t* block = free_.back().memory;
        free_.pop_back();
        return block;
      }
    }
    return static_cast<std::uint8_t*>(std::malloc(bytes));
  }

  void give(std::uint8_t* block, std::size_t bytes) {
    if (bytes == HASH_MEMORY_BYTES) {
      std::lock_guard lock(mutex_);
      if (free_.size() < keep_) {
        free_.push_back({block, std::chrono::steady_clock::now()});
        if (!trimmer_) {
          trimmer_ = true;
          std::thread([this] { trim_forever(); }).detach();
        }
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
      wake_.wait(lock, [this] { return !free_.empty(); });
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::uint8_t*> expired;
      while (!free_.empty() && now - free_.front().returned >= HASH_MEMORY_IDLE) {
        expired.push_back(free_.front().memory);
        free_.erase(free_.begin());
      }
      if (!expired.empty()) {
        lock.unlock();
        for (auto* block : expired) std::free(block);
        lock.lock();
        continue;
      }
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

std::size_t password_job_limit() { return platform::os::usable_processors(); }

// The pool lives as long as the process: its trimmer thread is never joined.
HashMemoryPool& hash_memory() {
  static HashMemoryPool* pool = new HashMemoryPool(password_job_limit());
  return *pool;
}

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
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = std::min(p, HASH_THREADS);
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = take_hash_memory;
  ctx.free_cbk = give_hash_memory;
  return argon2_ctx(&ctx, type);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Passwords

std::string hash_password(std::string password) {
  const std::string salt = random_bytes(HASH_SALT);
  std::string out(HASH_OUTPUT, '\0');
  const int rc =
      argon2_compute(Argon2_id, ARGON2_VERSION_13, HASH_PASSES, HASH_MEMORY_KIB, HASH_LANES, password, salt, out);
  OPENSSL_cleanse(password.data(), password.size());
  if (rc != ARGON2_OK) throw std::runtime_error(std::string("argon2: ") + argon2_error_message(rc));
  std::string phc = "$argon2id$v=19$m=65536,t=3,p=4$";
  phc += b64_encode(salt, B64_STD);
  phc += '$';
  phc += b64_encode(out, B64_STD);
  OPENSSL_cleanse(out.data(), out.size());
  return phc;
}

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
  if (t < ARGON2_MIN_TIME || p < ARGON2_MIN_LANES || p > ARGON2_MAX_LANES || m < 8ull * p) {
    return PasswordCheck::no_match;
  }

  auto salt = b64_decode(*phc.salt, B64_STD);
  if (!salt || salt->size() < ARGON2_MIN_SALT_LENGTH) return PasswordCheck::no_match;

  std::string computed(phc.hash->size(), '\0');
  const int rc = argon2_compute(type, version, t, m, p, password, *salt, computed);
  if (rc != ARGON2_OK) return PasswordCheck::no_match;
  const bool equal = CRYPTO_memcmp(computed.data(), phc.hash->data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return equal ? PasswordCheck::match : PasswordCheck::no_match;
}

std::string hash_password_job(std::string password) {
  try {
    return hash_password(std::move(password));
  } catch (const std::exception& e) {
    throw internal_error(std::string("parola özeti hesaplanamadı: ") + e.what());
  }
}

PasswordCheck verify_password_job(std::string stored, std::string password) {
  try {
    const PasswordCheck check = verify_password(stored, password);
    OPENSSL_cleanse(password.data(), password.size());
    return check;
  } catch (const MalformedPasswordHash& e) {
    throw internal_error(std::string("kayıtlı parola özeti okunamadı: ") + e.what());
  } catch (const std::exception& e) {
    throw internal_error(std::string("parola denetimi tamamlanamadı: ") + e.what());
  }
}

namespace {

// The queue lives as long as the process, like the pool it feeds.
FairJobQueue& password_jobs() {
  static FairJobQueue* queue =
      new FairJobQueue(password_job_limit(), PASSWORD_JOBS_WAITING_PER_CLIENT,
                       [](FairJobQueue::Job job) { runtime().spawn_blocking(std::move(job)); });
  return *queue;
}

ApiError too_many_password_jobs() {
  return api_error(429, "TOO_MANY_REQUESTS", "Çok fazla istek gönderildi; biraz sonra yeniden dene.");
}

// Runs `job` in a hashing slot of `client`, then `then` with its result on a worker, inside the
// handler boundary.
template <class T>
http::Response answer_after_password_job(const std::string& client, std::function<T()> job,
                                         std::function<http::Response(T)> then) {
  return answer_later([&](http::Reply reply) {
    const bool queued = password_jobs().submit(client, [job = std::move(job), then = std::move(then), reply]() mutable {
      auto result = std::make_shared<std::optional<T>>();
      std::exception_ptr failure;
      try {
        result->emplace(job());
      } catch (...) {
        failure = std::current_exception();
      }
      runtime().spawn([reply, then = std::move(then), result, failure] {
        reply.complete([&]() -> http::Response {
          if (failure) std::rethrow_exception(failure);
          return then(std::move(**result));
        });
      });
    });
    if (!queued) reply.complete([]() -> http::Response { throw too_many_password_jobs(); });
  });
}

// The first check hashes a random password, which costs what a check costs; later ones verify
// against that hash.
void check_nobody_password(std::string password) {
  static std::once_flag made;
  static std::string stored;
  bool first = false;
  std::call_once(made, [&] {
    stored = hash_password(random_bytes(HASH_SALT));
    first = true;
  });
  if (!first) verify_password(stored, password);
  OPENSSL_cleanse(password.data(), password.size());
}

}  // namespace

http::Response hash_password_then(std::string client, std::string password,
                                  std::function<http::Response(std::string)> then) {
  return answer_after_password_job<std::string>(
      client, [password = std::move(password)]() mutable { return hash_password_job(std::move(password)); },
      std::move(then));
}

http::Response verify_password_then(std::string client, std::string stored, std::string password,
                                    std::function<http::Response(PasswordCheck)> then) {
  return answer_after_password_job<PasswordCheck>(
      client,
      [stored = std::move(stored), password = std::move(password)]() mutable {
        return verify_password_job(std::move(stored), std::move(password));
      },
      std::move(then));
}

http::Response verify_nobody_password_then(std::string client, std::string password,
                                           std::function<http::Response()> then) {
  return answer_after_password_job<PasswordCheck>(
      client,
      [password = std::move(password)]() mutable {
        // The check only spends the time; a failure of it changes nothing in the answer.
        try {
          check_nobody_password(std::move(password));
        } catch (const std::exception&) {
        }
        return PasswordCheck::no_match;
      },
      [then = std::move(then)](PasswordCheck) { return then(); });
}

}  // namespace kovra
