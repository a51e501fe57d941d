// Internal to the PostgreSQL library: one physical connection with its prepared-statement cache.
#pragma once

#include "pg/pg.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::pg {

struct Result::Data {
  // Takes over a successful libpq result (never null).
  static Result wrap(PGresult* result);
};

namespace detail {

using Clock = std::chrono::steady_clock;

class PqConnection;
class TransactionImpl;

// The deadline for opening a connection passed before the server answered.
class ConnectTimeout : public Error {
 public:
  ConnectTimeout() : Error("timeout expired") {}
};

// Throws Error with libpq's message when `url` is neither a postgresql:// URL nor a key=value
// connection string.
void check_url(const std::string& url);

class Conn {
 public:
  // Connects, bounded by `deadline` (ConnectTimeout past it), then runs `on_connect`.
  Conn(const std::string& url, Clock::time_point deadline, std::size_t cache_capacity,
       const std::vector<std::string>& on_connect);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A parameterised statement through the cache: prepared on first use, then executed by name.
  Result exec(std::string_view sql, const Params& params);
  // A parameterised statement as an unnamed statement, parsed and planned with its values.
  Result exec_custom_plan(std::string_view sql, const Params& params);
  // Text with any number of statements over the simple query protocol.
  void exec_script(std::string_view sql);

  // Still connected and not known to be broken.
  bool usable() const;
  // Sent a statement whose parameters took more than kLargeStatement bytes: the client library's
  // buffers have grown to match, so the pool closes the connection instead of keeping it.
  bool worn() const { return worn_; }
  static constexpr std::size_t kLargeStatement = 8u << 20;
  // The pre-hand-out check: `usable`, outside any transaction, nothing unexpected waiting on the
  // socket; plus a round trip (bounded by `deadline`) when the socket is readable or the
  // connection was idle for `ping_after` or longer.
  bool check_alive(Clock::time_point now, Clock::duration ping_after, Clock::time_point deadline);
  // Leaves any transaction block left open on the session; marks the connection broken when that
  // fails or the session is in a state that cannot be cleaned.
  void reset_session();

  // The notifications received so far, after waiting up to `deadline` for input when none is
  // pending. Throws Error when the connection is lost.
  std::vector<Notification> notifications(Clock::time_point deadline);

  bool in_failed_transaction() const;
  int backend_pid() const;
  void mark_broken() { broken_ = true; }

  const Clock::time_point created;
  Clock::time_point last_used;

 private:
  struct Statement {
    std::string sql;
    std::string name;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  const std::string& statement_name(std::string_view sql);
  // The parameters' texts for libpq (null for NULL), after the checks every statement gets.
  std::vector<const char*> parameter_values(const Params& params);
  // Takes over the result of one libpq call; a failure (or none) throws Error with the server's
  // message and SQLSTATE, after marking the connection broken when it was lost.
  PGresult* take(PGresult* result);
  bool wait_socket(bool for_write, Clock::time_point deadline) const;
  bool ping(Clock::time_point deadline);

  std::unique_ptr<PqConnection> pq_;
  bool timed_out_ = false;
  bool broken_ = false;
  bool worn_ = false;
  std::size_t capacity_;
  std::uint64_t next_id_ = 0;
  std::list<Statement> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Statement>::iterator, Hash, Equal> cache_;
};

// Where a lease gives its connection back.
class Home {
 public:
  virtual ~Home() = default;
  virtual void give_back(std::unique_ptr<Conn> conn) noexcept = 0;
};

// Rethrows the exception in flight as Error (libpqxx failures with their SQLSTATE); Error passes as
// is.
[[noreturn]] void rethrow_as_error();

}  // namespace detail

struct Lease::Impl {
  std::unique_ptr<detail::Conn> conn;
  std::shared_ptr<detail::Home> home;              // null for a connection outside any pool
  detail::TransactionImpl* transaction = nullptr;  // the open transaction, if any
};

}  // namespace platform::pg
