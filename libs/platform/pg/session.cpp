// Leases, transactions and the statement helpers shared by every session.
#include "pg/conn.h"

#include <functional>
#include <vector>

namespace platform::pg {

namespace detail {

// Runs transactions on leased connections and ends both in a fixed order. Lease::begin() creates a
// TransactionImpl that points back at the lease's Impl, and the Impl points at the transaction, so
// whichever ends first must clear the other's pointer. Open transactions are also linked in a list
// per thread, through which after_commit() finds the innermost one. Its actions run after a
// successful COMMIT and are dropped by a rollback. A transaction destroyed without commit() is
// rolled back.
class TransactionImpl;

namespace {
// The transactions open on this thread, the latest first (linked through `outer_`).
thread_local TransactionImpl* t_innermost = nullptr;
}  // namespace

class TransactionImpl final : public Transaction {
 public:
  TransactionImpl(Lease::Impl* lease, const std::string& begin) : lease_(lease) {
    // BEGIN goes first: if it throws, neither the lease nor the thread's list has been touched,
    // and the destructor does not run.
    lease_->conn->exec_script(begin);
    lease_->transaction = this;
    outer_ = t_innermost;
    t_innermost = this;
  }

  ~TransactionImpl() override {
    unlink();
    // Null after detach(), when the lease's Impl may already be gone.
    if (!lease_) return;
    lease_->transaction = nullptr;
    if (!finished_) roll_back();
  }

  static TransactionImpl* innermost() { return t_innermost; }
  void defer(std::function<void()> action) { deferred_.push_back(std::move(action)); }

  Result exec(std::string_view sql, const Params& params) override { return conn().exec(sql, params); }
  Result exec_custom_plan(std::string_view sql, const Params& params) override {
    return conn().exec_custom_plan(sql, params);
  }
  void exec_script(std::string_view sql) override { conn().exec_script(sql); }

  void commit() override {
    Conn& c = conn();
    // Set before COMMIT is sent, so if that throws, the destructor sends no ROLLBACK and further
    // statements are refused.
    finished_ = true;
    // COMMIT of an aborted transaction "succeeds" as a rollback; the caller must learn that
    // nothing was written.
    if (c.in_failed_transaction()) {
      roll_back();
      throw Error("current transaction is aborted, commands ignored until end of transaction block", "25P02");
    }
    c.exec_script("COMMIT");
    // The actions run once, outside this transaction: one that opens another defers to that one.
    unlink();
    // The loop runs over a local list, so it does not depend on the members while the actions run.
    auto actions = std::move(deferred_);
    deferred_.clear();
    for (auto& action : actions) action();
  }

  // The lease is ending first: roll back now and refuse any later use.
  void detach() noexcept {
    if (!finished_) roll_back();
    finished_ = true;
    lease_ = nullptr;
  }

 private:
  // Each statement and commit() pass through here, so a second commit() or a statement after the
  // end throws instead of reaching the connection.
  Conn& conn() {
    if (!lease_ || !lease_->conn) throw Error("the transaction's connection has been given back");
    if (finished_) throw Error("the transaction has already ended");
    return *lease_->conn;
  }

  // Leaves the thread's list of open transactions (once; also when they end out of order).
  void unlink() noexcept {
    if (!linked_) return;
    linked_ = false;
    // Walks the links rather than the objects, so the head needs no special case. With A opened
    // before B and A ending first, the link found is B's outer_, which then takes A's outer_.
    for (TransactionImpl** at = &t_innermost; *at; at = &(*at)->outer_) {
      if (*at == this) {
        *at = outer_;
        break;
      }
    }
  }

  // Also called from the destructor and detach(), so it must not throw: a failed ROLLBACK marks
  // the connection broken instead. An unusable connection is sent nothing.
  void roll_back() noexcept {
    finished_ = true;
    deferred_.clear();
    Conn* c = lease_ ? lease_->conn.get() : nullptr;
    if (!c || !c->usable()) return;
    try {
      c->exec_script("ROLLBACK");
    } catch (...) {
      c->mark_broken();
    }
  }

  Lease::Impl* lease_;
  bool finished_ = false;
  TransactionImpl* outer_ = nullptr;
  bool linked_ = true;
  std::vector<std::function<void()>> deferred_;  // after_commit actions
};

}  // namespace detail

// With no transaction open on this thread the action runs at once. Otherwise it waits for the
// innermost one, whichever connection that belongs to.
void after_commit(std::function<void()> action) {
  if (detail::TransactionImpl* tx = detail::TransactionImpl::innermost()) return tx->defer(std::move(action));
  action();
}

// ---------------------------------------------------------------------------------------------
// Session

std::optional<Row> Session::fetch_optional(std::string_view sql, const Params& params) {
  return exec(sql, params).first();
}

std::vector<Row> Session::fetch_all(std::string_view sql, const Params& params) {
  Result r = exec(sql, params);
  std::vector<Row> rows;
  rows.reserve(r.size());
  // Each Row shares the payload, so the rows stay valid after `r` is gone, and keeping one of them
  // keeps the whole result in memory.
  for (Row row : r) rows.push_back(std::move(row));
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Lease

namespace {

detail::Conn& conn_of(const std::unique_ptr<Lease::Impl>& impl) {
  if (!impl || !impl->conn) throw Error("the connection lease is no longer valid");
  return *impl->conn;
}

void end_lease(std::unique_ptr<Lease::Impl>& impl) noexcept {
  if (!impl) return;
  // Must come before the connection is reset and given back, as the rollback still needs it. It
  // also clears the transaction's pointer to the Impl destroyed below.
  if (impl->transaction) impl->transaction->detach();
  impl->transaction = nullptr;
  if (impl->conn) {
    impl->conn->reset_session();
    // A lease from connect() is given no home, so its connection is destroyed with the Impl.
    if (impl->home) impl->home->give_back(std::move(impl->conn));
  }
  impl.reset();
}

const char* isolation_text(Isolation isolation) {
  switch (isolation) {
    case Isolation::repeatable_read: return "REPEATABLE READ";
    case Isolation::serializable: return "SERIALIZABLE";
    case Isolation::read_committed: break;
  }
  return "READ COMMITTED";
}

}  // namespace

Lease::Lease(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only the pointer moves and the Impl keeps its address, so an open transaction stays valid. The
// moved-from lease throws on use.
Lease::Lease(Lease&& other) noexcept : impl_(std::move(other.impl_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held so far ends first, rolling back its open transaction; self-assignment would
    // end the very lease to be kept.
    end_lease(impl_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Lease::~Lease() { end_lease(impl_); }

Result Lease::exec(std::string_view sql, const Params& params) { return conn_of(impl_).exec(sql, params); }

Result Lease::exec_custom_plan(std::string_view sql, const Params& params) {
  return conn_of(impl_).exec_custom_plan(sql, params);
}

void Lease::exec_script(std::string_view sql) { conn_of(impl_).exec_script(sql); }

std::unique_ptr<Transaction> Lease::begin(Isolation isolation, bool read_only) {
  // Called only for its check, before impl_ is dereferenced.
  conn_of(impl_);
  // commit() leaves this pointer set, so the old Transaction object must be destroyed before the
  // next begin().
  if (impl_->transaction) throw Error("a transaction is already open on this connection");
  std::string sql = "BEGIN ISOLATION LEVEL ";
  sql += isolation_text(isolation);
  if (read_only) sql += " READ ONLY";
  return std::make_unique<detail::TransactionImpl>(impl_.get(), sql);
}

std::unique_ptr<Lease> connect(const std::string& url, const std::vector<std::string>& on_connect,
                               std::chrono::milliseconds connect_timeout) {
  // The timeout becomes a fixed point in time, counted from this call.
  auto conn = std::make_unique<detail::Conn>(url, detail::Clock::now() + connect_timeout,
                                             PoolOptions{}.statement_cache_capacity, on_connect);
  auto impl = std::make_unique<Lease::Impl>();
  impl->conn = std::move(conn);
  return std::make_unique<Lease>(std::move(impl));
}

}  // namespace platform::pg
