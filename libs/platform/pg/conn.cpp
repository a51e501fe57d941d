// One physical connection: opening it within a deadline, the prepared-statement cache, the
// liveness check, and the translation of every libpqxx/libpq failure into Error.
// libpqxx opens and closes the connection; statements go to libpq directly, whose result is owned
// from the moment it is returned. (libpqxx 6.4 asks for the client encoding before it takes a
// result over; on a connection broken during the statement that fails and the result is lost.)
#include "pg/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <vector>

#include <pqxx/connection_base>
#include <pqxx/connectionpolicy>
#include <pqxx/except>

namespace platform::pg::detail {

namespace {

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// libpq formats a server error as "SEVERITY:  primary\nDETAIL:  ...\nHINT:  ...". The primary
// message becomes what(); the lines after it are kept as the detail.
[[noreturn]] void throw_server_error(const std::string& text, std::string sqlstate, std::string constraint = {}) {
  std::string_view rest = text;
  for (std::string_view severity : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (rest.starts_with(severity)) {
      rest.remove_prefix(severity.size());
      break;
    }
  }
  const auto lf = rest.find('\n');
  std::string primary(rest.substr(0, lf));
  std::string detail = lf == std::string_view::npos ? std::string() : trim_end(std::string(rest.substr(lf + 1)));
  throw Error(trim_end(std::move(primary)), std::move(sqlstate), std::move(detail), std::move(constraint));
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Opens the connection without blocking past a deadline, and refuses to open a second one:
// libpqxx would otherwise reconnect silently after a failure and lose the session's settings.
class DeadlinePolicy final : public pqxx::connectionpolicy {
 public:
  DeadlinePolicy(const std::string& url, Clock::time_point deadline, bool* timed_out)
      : pqxx::connectionpolicy(url), deadline_(deadline), timed_out_(timed_out) {}

  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    if (started_) throw pqxx::broken_connection("the connection to the server was lost");
    started_ = true;
    // The URL is expanded as a connection string; the client encoding is fixed to UTF-8.
    const char* const keys[] = {"dbname", "client_encoding", nullptr};
    const char* const values[] = {options().c_str(), "UTF8", nullptr};
    handle h = PQconnectStartParams(keys, values, 1);
    if (h == nullptr) throw std::bad_alloc();
    if (PQstatus(h) == CONNECTION_BAD) {
      std::string message = PQerrorMessage(h);
      PQfinish(h);
      throw pqxx::broken_connection(message);
    }
    raw_ = h;
    return h;
  }

  handle do_completeconnect(handle h) override {
    if (h == nullptr) throw pqxx::broken_connection("no connection");
    if (completed_) return h;
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) throw pqxx::broken_connection(PQerrorMessage(h));
      const int wait = remaining_ms(deadline_);
      if (wait == 0) {
        *timed_out_ = true;
        throw pqxx::broken_connection("timeout expired");
      }
      pollfd p{PQsocket(h), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      status = PQconnectPoll(h);
    }
    completed_ = true;
    return h;
  }

  handle do_disconnect(handle orig) noexcept override {
    raw_ = nullptr;
    return pqxx::connectionpolicy::do_disconnect(orig);
  }

  PGconn* raw() const { return raw_; }

 private:
  Clock::time_point deadline_;
  bool* timed_out_;
  bool started_ = false;
  bool completed_ = false;
  PGconn* raw_ = nullptr;
};

}  // namespace

class PqConnection final : public pqxx::connection_base {
 public:
  PqConnection(const std::string& url, Clock::time_point deadline, bool* timed_out)
      : pqxx::connection_base(policy_), policy_(url, deadline, timed_out) {
    try {
      init();
    } catch (...) {
      close();
      throw;
    }
  }
  ~PqConnection() { close(); }

  PGconn* raw() const { return policy_.raw(); }

 private:
  DeadlinePolicy policy_;
};

[[noreturn]] void rethrow_as_error() {
  try {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const pqxx::insufficient_privilege& e) {
    throw_server_error(e.what(), "42501");
  } catch (const pqxx::sql_error& e) {
    throw_server_error(e.what(), e.sqlstate());
  } catch (const pqxx::deadlock_detected& e) {
    throw_server_error(e.what(), "40P01");
  } catch (const pqxx::serialization_failure& e) {
    throw_server_error(e.what(), "40001");
  } catch (const pqxx::statement_completion_unknown& e) {
    throw_server_error(e.what(), "40003");
  } catch (const pqxx::transaction_rollback& e) {
    throw_server_error(e.what(), "40000");
  } catch (const pqxx::too_many_connections& e) {
    throw_server_error(e.what(), "53300");
  } catch (const std::exception& e) {
    throw Error(trim_end(e.what()));
  } catch (...) {
    throw Error("unknown database failure");
  }
}

void check_url(const std::string& url) {
  if (url.find_first_not_of(" \t\r\n") == std::string::npos) throw Error("invalid connection string: it is empty");
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (options == nullptr) {
    std::string text = message ? trim_end(message) : std::string("out of memory");
    if (message) PQfreemem(message);
    throw Error(text);
  }
  PQconninfoFree(options);
}

namespace {

void check_statement_text(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) throw Error("statement text contains a NUL byte");
}

}  // namespace

Conn::Conn(const std::string& url, Clock::time_point deadline, std::size_t cache_capacity,
           const std::vector<std::string>& on_connect)
    : created(Clock::now()), last_used(created), capacity_(std::max<std::size_t>(cache_capacity, 1)) {
  check_url(url);
  try {
    pq_ = std::make_unique<PqConnection>(url, deadline, &timed_out_);
  } catch (...) {
    if (timed_out_) throw ConnectTimeout();
    try {
      throw;
    } catch (const pqxx::broken_connection& e) {
      throw Error(trim_end(e.what()));  // libpq's own text, e.g. "... failed: Connection refused"
    } catch (...) {
      rethrow_as_error();
    }
  }
  for (const auto& statement : on_connect) exec_script(statement);
}

Conn::~Conn() = default;

bool Conn::usable() const {
  PGconn* c = pq_ ? pq_->raw() : nullptr;
  return !broken_ && c != nullptr && PQstatus(c) == CONNECTION_OK;
}

bool Conn::in_failed_transaction() const {
  PGconn* c = pq_ ? pq_->raw() : nullptr;
  return c != nullptr && PQtransactionStatus(c) == PQTRANS_INERROR;
}

int Conn::backend_pid() const {
  PGconn* c = pq_ ? pq_->raw() : nullptr;
  return c ? PQbackendPID(c) : 0;
}

const std::string& Conn::statement_name(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->name;
  }
  // DEALLOCATE fails inside an aborted transaction; the cache then grows past its capacity
  // for a while and shrinks on a later statement.
  while (lru_.size() >= capacity_ && !in_failed_transaction()) {
    const Statement& victim = lru_.back();
    PQclear(take(PQexec(pq_->raw(), ("DEALLOCATE " + victim.name).c_str())));
    cache_.erase(victim.sql);
    lru_.pop_back();
  }
  lru_.push_front(Statement{std::string(sql), "kovra_" + std::to_string(++next_id_)});
  cache_.emplace(lru_.front().sql, lru_.begin());
  const Statement& added = lru_.front();
  try {
    PQclear(take(PQprepare(pq_->raw(), added.name.c_str(), added.sql.c_str(), 0, nullptr)));
  } catch (...) {
    cache_.erase(added.sql);
    lru_.pop_front();
    throw;
  }
  return added.name;
}

std::vector<const char*> Conn::parameter_values(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  std::size_t bytes = 0;
  for (const auto& p : params) {
    if (!p.value()) {
      values.push_back(nullptr);
      continue;
    }
    if (p.value()->find('\0') != std::string::npos) {
      throw Error("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
    }
    values.push_back(p.value()->c_str());
    bytes += p.value()->size();
  }
  // The client library keeps its send buffer at the largest size it ever needed: a connection
  // that sent a statement this large is closed when it goes back to the pool.
  if (bytes > kLargeStatement) worn_ = true;
  if (!usable()) throw Error("the connection to the database was lost");
  return values;
}

Result Conn::exec(std::string_view sql, const Params& params) {
  check_statement_text(sql);
  const std::vector<const char*> values = parameter_values(params);
  const std::string& name = statement_name(sql);
  return Result::Data::wrap(take(
      PQexecPrepared(pq_->raw(), name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0)));
}

Result Conn::exec_custom_plan(std::string_view sql, const Params& params) {
  check_statement_text(sql);
  const std::vector<const char*> values = parameter_values(params);
  const std::string text(sql);
  return Result::Data::wrap(take(PQexecParams(pq_->raw(), text.c_str(), static_cast<int>(values.size()), nullptr,
                                              values.data(), nullptr, nullptr, 0)));
}

void Conn::exec_script(std::string_view sql) {
  check_statement_text(sql);
  if (!usable()) throw Error("the connection to the database was lost");
  PQclear(take(PQexec(pq_->raw(), std::string(sql).c_str())));
}

PGresult* Conn::take(PGresult* raw) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(raw, &PQclear);
  PGconn* c = pq_->raw();
  if (PQstatus(c) != CONNECTION_OK) broken_ = true;
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    return result.release();
  }
  if (status != PGRES_FATAL_ERROR && status != PGRES_NONFATAL_ERROR) {
    // COPY and the like: the session waits for a data exchange nobody will hold.
    broken_ = true;
    throw Error(std::string("unexpected statement result: ") + PQresStatus(status));
  }
  const char* sqlstate = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  // A lost connection's result holds only the client's last words; the connection's message
  // starts with what the server said before it closed (a termination, most often).
  std::string text = result && !broken_ ? PQresultErrorMessage(result.get()) : "";
  if (text.empty()) text = PQerrorMessage(c);
  if (text.empty() && result) text = PQresultErrorMessage(result.get());
  if (text.empty()) text = broken_ ? "the connection to the database was lost" : "unknown database failure";
  const char* constraint = result ? PQresultErrorField(result.get(), PG_DIAG_CONSTRAINT_NAME) : nullptr;
  throw_server_error(text, sqlstate ? sqlstate : "", constraint ? constraint : "");
}

bool Conn::wait_socket(bool for_write, Clock::time_point deadline) const {
  PGconn* c = pq_->raw();
  for (;;) {
    const int wait = remaining_ms(deadline);
    if (wait == 0) return false;
    pollfd p{PQsocket(c), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// An empty query: the cheapest full round trip the protocol has.
bool Conn::ping(Clock::time_point deadline) {
  PGconn* c = pq_->raw();
  if (PQsendQuery(c, "") == 0) return false;
  bool ok = true;
  for (;;) {
    while (PQisBusy(c)) {
      if (!wait_socket(false, deadline) || PQconsumeInput(c) == 0) return false;
    }
    PGresult* r = PQgetResult(c);
    if (r == nullptr) break;
    const auto status = PQresultStatus(r);
    if (status != PGRES_EMPTY_QUERY && status != PGRES_COMMAND_OK) ok = false;
    PQclear(r);
  }
  return ok && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
}

std::vector<Notification> Conn::notifications(Clock::time_point deadline) {
  if (!usable()) throw Error("the connection to the database was lost");
  PGconn* c = pq_->raw();
  std::vector<Notification> out;
  const auto drain = [&] {
    while (PGnotify* n = PQnotifies(c)) {
      out.push_back(Notification{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid});
      PQfreemem(n);
    }
  };
  const auto consume = [&] {
    if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) {
      broken_ = true;
      throw Error(trim_end(PQerrorMessage(c)).empty() ? std::string("the connection to the database was lost")
                                                      : trim_end(PQerrorMessage(c)));
    }
  };
  drain();
  if (!out.empty()) return out;
  for (;;) {
    const int wait = remaining_ms(deadline);
    pollfd p{PQsocket(c), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      broken_ = true;
      throw Error("the connection to the database was lost");
    }
    if (ready > 0) consume();
    drain();
    if (!out.empty() || wait == 0 || ready == 0) return out;
  }
}

bool Conn::check_alive(Clock::time_point now, Clock::duration ping_after, Clock::time_point deadline) {
  if (!usable()) return false;
  PGconn* c = pq_->raw();
  if (PQtransactionStatus(c) != PQTRANS_IDLE) return false;
  // An idle session receives nothing unasked; a readable socket means the server closed it or
  // sent a notice (a termination, most often), so only then is a round trip needed.
  pollfd p{PQsocket(c), POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return false;
  const bool doubtful = ready > 0 || now - last_used >= ping_after;
  if (!doubtful) return true;
  if (!ping(deadline)) {
    broken_ = true;
    return false;
  }
  return true;
}

void Conn::reset_session() {
  if (!usable()) {
    broken_ = true;
    return;
  }
  PGconn* c = pq_->raw();
  switch (PQtransactionStatus(c)) {
    case PQTRANS_IDLE: return;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: try { exec_script("ROLLBACK");
      } catch (...) {
        broken_ = true;
        return;
      }
      if (!usable() || PQtransactionStatus(c) != PQTRANS_IDLE) broken_ = true;
      return;
    default: broken_ = true;
  }
}

}  // namespace platform::pg::detail
