// PostgreSQL access: a bounded connection pool with first-come-first-served waiting, per
// connection prepared-statement caches, and text-based parameters and results.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::pg {

// One statement parameter: SQL NULL or a text that the server reads as the parameter's type.
class Param {
 public:
  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(bool v) : value_(v ? "true" : "false") {}
  Param(int v) : value_(std::to_string(v)) {}
  Param(long v) : value_(std::to_string(v)) {}
  Param(long long v) : value_(std::to_string(v)) {}
  Param(unsigned v) : value_(std::to_string(v)) {}
  Param(unsigned long v) : value_(std::to_string(v)) {}
  Param(unsigned long long v) : value_(std::to_string(v)) {}
  Param(double v);  // shortest round-trip text
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  const std::optional<std::string>& value() const { return value_; }

 private:
  std::optional<std::string> value_;
};

using Params = std::vector<Param>;

// A database failure: the server's SQLSTATE ("23505") when there is one, else empty.
// what() is the server's (or the client library's) primary message; `detail` keeps the lines
// the server adds after it (DETAIL, HINT, the position in the statement), when there are any.
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, std::string sqlstate = {}, std::string detail = {}, std::string constraint = {})
      : std::runtime_error(message),
        sqlstate_(std::move(sqlstate)),
        detail_(std::move(detail)),
        constraint_(std::move(constraint)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& detail() const { return detail_; }
  // The constraint or index a violation names, as the server reports it apart from its message
  // (which may be in another language); empty when it names none.
  const std::string& constraint() const { return constraint_; }
  bool unique_violation() const { return sqlstate_ == "23505"; }
  bool foreign_key_violation() const { return sqlstate_ == "23503"; }

 private:
  std::string sqlstate_;
  std::string detail_;
  std::string constraint_;
};

class Result;

// One row of a result; stays valid as long as any copy of its Result or Row lives.
class Row {
 public:
  std::size_t size() const;
  bool is_null(std::size_t column) const;
  bool is_null(std::string_view column) const;
  // The field's text; empty for NULL.
  std::string_view text(std::size_t column) const;
  std::string_view text(std::string_view column) const;
  std::optional<std::string> opt(std::size_t column) const;
  std::optional<std::string> opt(std::string_view column) const;
  std::string str(std::size_t column) const { return std::string(text(column)); }
  std::string str(std::string_view column) const { return std::string(text(column)); }
  // Conversions of the text form; throw Error on NULL or a malformed value.
  std::int64_t i64(std::size_t column) const;
  std::int64_t i64(std::string_view column) const;
  double f64(std::size_t column) const;
  double f64(std::string_view column) const;
  bool boolean(std::size_t column) const;  // 't' / 'f'
  bool boolean(std::string_view column) const;
  std::size_t index_of(std::string_view column) const;  // throws Error when unknown

 private:
  friend class Result;
  struct Data;
  std::shared_ptr<const Data> data_;
  std::size_t row_ = 0;
};

class Result {
 public:
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t columns() const;
  std::string_view column_name(std::size_t column) const;
  Row operator[](std::size_t row) const;
  std::optional<Row> first() const;
  std::uint64_t affected() const;  // rows affected by INSERT/UPDATE/DELETE

  class iterator {
   public:
    iterator(const Result* r, std::size_t i) : r_(r), i_(i) {}
    Row operator*() const { return (*r_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const Result* r_;
    std::size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  struct Data;  // internal
  explicit Result(std::shared_ptr<const Row::Data> data);
  Result() = default;

 private:
  std::shared_ptr<const Row::Data> data_;
};

// Statements run on one connection: parameterised statements are prepared once per connection
// (cached by SQL text); `exec_script` runs text with several statements and no parameters.
class Session {
 public:
  virtual ~Session() = default;
  virtual Result exec(std::string_view sql, const Params& params = {}) = 0;
  // A parameterised statement that is planned anew with its parameters on every call (an unnamed
  // statement, never cached): for a statement whose best plan depends on the values, where a plan
  // cached for some values, or one for no values at all, would be slow for others.
  virtual Result exec_custom_plan(std::string_view sql, const Params& params) = 0;
  virtual void exec_script(std::string_view sql) = 0;
  std::optional<Row> fetch_optional(std::string_view sql, const Params& params = {});
  std::vector<Row> fetch_all(std::string_view sql, const Params& params = {});
};

// A transaction on a leased connection: rolled back unless committed.
class Transaction : public Session {
 public:
  virtual void commit() = 0;
};

enum class Isolation { read_committed, repeatable_read, serializable };

struct PoolOptions {
  std::size_t max_connections = 20;  // at least 1
  // Longest wait in `acquire`, opening a new connection included.
  std::chrono::milliseconds acquire_timeout{30000};
  // A connection older than this, or idle for longer, is closed (zero: no limit).
  std::chrono::milliseconds max_lifetime{1800000};
  std::chrono::milliseconds idle_timeout{600000};
  // Before hand-out an idle connection is checked: its status, and whether the server has sent
  // anything (a closed socket, a termination notice) since it was given back; a round trip is
  // added when either looks doubtful or when it was idle for `ping_after_idle` or longer.
  bool test_before_acquire = true;
  std::chrono::milliseconds ping_after_idle{30000};
  std::chrono::milliseconds slow_acquire_warning{2000};
  // Prepared statements kept per connection (at least 1); beyond it the least recently used one
  // is deallocated.
  std::size_t statement_cache_capacity = 100;
  // Statements run on every new connection (e.g. "SET TimeZone = 'UTC'").
  std::vector<std::string> on_connect = {"SET TimeZone = 'UTC'"};
};

// A pooled connection, given back when the lease ends.
class Lease : public Session {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease() override;
  Result exec(std::string_view sql, const Params& params = {}) override;
  Result exec_custom_plan(std::string_view sql, const Params& params) override;
  void exec_script(std::string_view sql) override;
  std::unique_ptr<Transaction> begin(Isolation isolation = Isolation::read_committed, bool read_only = false);

  struct Impl;
  explicit Lease(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and waits until one connection has been made and given back (bounded by the
  // acquire time-out). Throws Error with the client's message on failure.
  static std::shared_ptr<Pool> open(const std::string& url, PoolOptions options = {});
  virtual ~Pool() = default;

  // Waits for a connection in arrival order; throws Error("pool timed out while waiting for an
  // open connection") after the acquire time-out.
  virtual Lease acquire() = 0;
  // The same with `timeout` in place of the pool's acquire time-out.
  virtual Lease acquire(std::chrono::milliseconds timeout) = 0;

  // Convenience: one statement on a leased connection.
  Result exec(std::string_view sql, const Params& params = {});
  Result exec_custom_plan(std::string_view sql, const Params& params);
  std::optional<Row> fetch_optional(std::string_view sql, const Params& params = {});
  std::vector<Row> fetch_all(std::string_view sql, const Params& params = {});

  // Runs `body` in a transaction and commits when it returns normally; rolls back when it throws.
  template <class F>
  auto transaction(F&& body, Isolation isolation = Isolation::read_committed, bool read_only = false) {
    Lease lease = acquire();
    auto tx = lease.begin(isolation, read_only);
    if constexpr (std::is_void_v<decltype(body(*tx))>) {
      body(*tx);
      tx->commit();
    } else {
      auto result = body(*tx);
      tx->commit();
      return result;
    }
  }

  struct Stats {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t waiting = 0;
  };
  virtual Stats stats() const = 0;
};

// Runs `action` once the innermost transaction open on the calling thread has committed, and
// drops it when that transaction rolls back instead; runs it at once when the thread has none
// open. Actions run in the order they were given, after the COMMIT, outside the transaction.
void after_commit(std::function<void()> action);

// One notification of LISTEN/NOTIFY.
struct Notification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;  // the backend that sent it
};

// A connection of its own, outside any pool, that LISTENs on channels: `wait` hands over the
// notifications in the order the database delivered them. Statements may run on it between
// waits (notifications that arrive meanwhile are kept for the next wait). Not shared between
// threads.
class Listener {
 public:
  // Connects (bounded by `connect_timeout`), runs `on_connect`, then LISTENs on each channel.
  // Throws Error on failure.
  static std::unique_ptr<Listener> open(const std::string& url, const std::vector<std::string>& channels,
                                        const std::vector<std::string>& on_connect = {},
                                        std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(30000));
  ~Listener();
  // The notifications received, waiting up to `timeout` when none is pending (none after it).
  // Throws Error when the connection is lost.
  std::vector<Notification> wait(std::chrono::milliseconds timeout);
  // Statements on the listening connection.
  Session& session();
  int backend_pid() const;

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A single connection outside any pool (maintenance tools: migrations, dumps). Connecting is
// bounded by `connect_timeout`; failures throw Error with the client's message.
std::unique_ptr<Lease> connect(const std::string& url, const std::vector<std::string>& on_connect = {},
                               std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(30000));

// Quotes an identifier for splicing into SQL text ("a""b").
std::string quote_ident(std::string_view name);
// Quotes a text as a SQL literal ('it''s'), for the few statements that cannot take parameters.
std::string quote_literal(std::string_view text);
// An array literal of texts ({"a","b\"c"}) for a text[] parameter.
std::string text_array(const std::vector<std::string>& items);

}  // namespace platform::pg
