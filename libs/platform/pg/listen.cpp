// The listening connection: LISTEN on its channels, then notifications as the database delivers
// them, with statements on the same connection between waits.
#include "pg/conn.h"

namespace platform::pg {

// The lease owns the connection; `conn` is a borrowed pointer to the same object, because `wait`
// and `backend_pid` need calls that Lease does not offer.
struct Listener::Impl {
  std::unique_ptr<Lease> lease;
  detail::Conn* conn = nullptr;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

std::unique_ptr<Listener> Listener::open(const std::string& url, const std::vector<std::string>& channels,
                                         const std::vector<std::string>& on_connect,
                                         std::chrono::milliseconds connect_timeout) {
  auto conn = std::make_unique<detail::Conn>(url, detail::Clock::now() + connect_timeout,
                                             PoolOptions{}.statement_cache_capacity, on_connect);
  // Quoting keeps a channel's case: `Jobs` is sent as "Jobs", where the server would fold a bare
  // name to jobs. A throw here closes the connection through `conn`.
  for (const auto& channel : channels) conn->exec_script("LISTEN " + quote_ident(channel));
  auto impl = std::make_unique<Impl>();
  // Must come before the move below, which empties `conn` but leaves the Conn at the same address.
  impl->conn = conn.get();
  auto lease_impl = std::make_unique<Lease::Impl>();
  lease_impl->conn = std::move(conn);
  impl->lease = std::make_unique<Lease>(std::move(lease_impl));
  return std::make_unique<Listener>(std::move(impl));
}

std::vector<Notification> Listener::wait(std::chrono::milliseconds timeout) {
  // A zero timeout gives a deadline that is already due.
  return impl_->conn->notifications(detail::Clock::now() + timeout);
}

// The reference is valid only while this Listener lives.
Session& Listener::session() { return *impl_->lease; }

int Listener::backend_pid() const { return impl_->conn->backend_pid(); }

}  // namespace platform::pg
