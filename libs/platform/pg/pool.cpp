// The connection pool: a bounded set of connections handed out strictly in arrival order.
//
// Every connection counts against `max_connections` from the moment its opening is decided
// until it is closed (`open_`). A returned connection goes straight to the oldest waiter; when a
// connection is closed instead, the oldest waiter inherits its slot and opens a new one itself.
// So a waiter never competes with later arrivals. A reaper thread sleeps until the next idle
// or lifetime deadline of an idle connection and closes what has expired.
#include "log/log.h"
#include "pg/conn.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::pg {

namespace {

using detail::Clock;
using detail::Conn;

constexpr const char* kTimedOut = "pool timed out while waiting for an open connection";

std::string seconds_text(Clock::duration d) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(d).count());
  return buffer;
}

class PoolImpl final : public Pool, public detail::Home {
 public:
  PoolImpl(std::string url, PoolOptions options) : url_(std::move(url)), options_(std::move(options)) {
    reaper_ = std::thread([this] { reap(); });
  }

  ~PoolImpl() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    reaper_wake_.notify_one();
    reaper_.join();
  }

  Lease acquire() override { return acquire(options_.acquire_timeout); }
  Lease acquire(std::chrono::milliseconds timeout) override;
  Stats stats() const override {
    std::lock_guard lock(mutex_);
    return Stats{open_, idle_.size(), waiters_.size()};
  }
  void give_back(std::unique_ptr<Conn> conn) noexcept override;

 private:
  // What a caller holds on its way out of the queue: a connection, or the right to open one.
  struct Grant {
    std::unique_ptr<Conn> conn;
    bool slot = false;
  };
  struct Waiter {
    std::condition_variable wake;
    Grant grant;
    bool granted = false;
  };
  using Doomed = std::vector<std::unique_ptr<Conn>>;

  Grant wait_for_grant(Clock::time_point deadline);
  void release_slot_locked();
  bool expired(const Conn& c, Clock::time_point now) const;
  Clock::time_point expiry(const Conn& c) const;
  void sweep_locked(Clock::time_point now, Doomed& doomed);
  void reap();

  const std::string url_;
  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::deque<std::unique_ptr<Conn>> idle_;  // most recently returned last
  std::deque<Waiter*> waiters_;             // arrival order
  bool stopping_ = false;
  std::condition_variable reaper_wake_;
  Clock::time_point reaper_due_ = Clock::time_point::max();
  std::thread reaper_;
};

bool PoolImpl::expired(const Conn& c, Clock::time_point now) const {
  if (options_.max_lifetime.count() > 0 && now - c.created >= options_.max_lifetime) return true;
  if (options_.idle_timeout.count() > 0 && now - c.last_used >= options_.idle_timeout) return true;
  return false;
}

Clock::time_point PoolImpl::expiry(const Conn& c) const {
  auto due = Clock::time_point::max();
  if (options_.max_lifetime.count() > 0) due = std::min(due, c.created + options_.max_lifetime);
  if (options_.idle_timeout.count() > 0) due = std::min(due, c.last_used + options_.idle_timeout);
  return due;
}

// A slot freed by a closed connection passes to the oldest waiter, who opens a new connection.
void PoolImpl::release_slot_locked() {
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->grant.slot = true;
    w->granted = true;
    w->wake.notify_one();
  } else {
    --open_;
  }
}

void PoolImpl::sweep_locked(Clock::time_point now, Doomed& doomed) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (expired(**it, now)) {
      doomed.push_back(std::move(*it));
      it = idle_.erase(it);
      release_slot_locked();
    } else {
      ++it;
    }
  }
}

PoolImpl::Grant PoolImpl::wait_for_grant(Clock::time_point deadline) {
  Doomed doomed;  // closed after the lock is released
  std::unique_lock lock(mutex_);
  sweep_locked(Clock::now(), doomed);
  Grant grant;
  if (waiters_.empty()) {
    if (!idle_.empty()) {
      grant.conn = std::move(idle_.back());
      idle_.pop_back();
      return grant;
    }
    if (open_ < options_.max_connections) {
      ++open_;
      grant.slot = true;
      return grant;
    }
  }
  Waiter me;
  waiters_.push_back(&me);
  if (!me.wake.wait_until(lock, deadline, [&] { return me.granted; })) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    throw Error(kTimedOut);
  }
  return std::move(me.grant);
}

Lease PoolImpl::acquire(std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  Grant grant = wait_for_grant(deadline);

  for (;;) {
    if (grant.conn) {
      const auto now = Clock::now();
      const bool fit = !expired(*grant.conn, now) &&
                       (options_.test_before_acquire ? grant.conn->check_alive(now, options_.ping_after_idle, deadline)
                                                     : grant.conn->usable());
      if (fit) break;
      grant.conn.reset();  // its slot stays ours
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        // Another idle connection exists (so nobody waits): try it and give up the slot.
        grant.conn = std::move(idle_.back());
        idle_.pop_back();
        --open_;
        continue;
      }
      grant.slot = true;
    }
    try {
      grant.conn = std::make_unique<Conn>(url_, deadline, options_.statement_cache_capacity, options_.on_connect);
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        release_slot_locked();
      }
      try {
        throw;
      } catch (const detail::ConnectTimeout&) {
        throw Error(kTimedOut);
      }
    }
    break;
  }

  const auto waited = Clock::now() - start;
  if (waited > options_.slow_acquire_warning) {
    log::warn("sqlx::pool::acquire", "acquired connection, but time to acquire exceeded slow threshold",
              {{"acquired_after_secs", seconds_text(waited)},
               {"slow_acquire_threshold_secs", seconds_text(options_.slow_acquire_warning)}});
  }

  auto impl = std::make_unique<Lease::Impl>();
  impl->conn = std::move(grant.conn);
  impl->home = std::static_pointer_cast<PoolImpl>(shared_from_this());
  return Lease(std::move(impl));
}

void PoolImpl::give_back(std::unique_ptr<Conn> conn) noexcept {
  Doomed doomed;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  conn->last_used = now;
  sweep_locked(now, doomed);
  // Just used, so only its lifetime can have run out.
  if (!conn->usable() || conn->worn() || expired(*conn, now)) {
    doomed.push_back(std::move(conn));
    release_slot_locked();
  } else if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->grant.conn = std::move(conn);
    w->granted = true;
    w->wake.notify_one();
  } else {
    const auto due = expiry(*conn);
    idle_.push_back(std::move(conn));
    if (due < reaper_due_) reaper_wake_.notify_one();
  }
}

void PoolImpl::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Doomed doomed;
    sweep_locked(Clock::now(), doomed);
    if (!doomed.empty()) {
      lock.unlock();
      doomed.clear();
      lock.lock();
      continue;
    }
    reaper_due_ = Clock::time_point::max();
    for (const auto& c : idle_) reaper_due_ = std::min(reaper_due_, expiry(*c));
    if (reaper_due_ == Clock::time_point::max()) {
      reaper_wake_.wait(lock);
    } else {
      reaper_wake_.wait_until(lock, reaper_due_);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pool

std::shared_ptr<Pool> Pool::open(const std::string& url, PoolOptions options) {
  detail::check_url(url);
  if (options.max_connections == 0) throw Error("the pool needs at least one connection");
  auto pool = std::make_shared<PoolImpl>(url, std::move(options));
  { Lease first = pool->acquire(); }
  return pool;
}

Result Pool::exec(std::string_view sql, const Params& params) {
  Lease lease = acquire();
  return lease.exec(sql, params);
}

Result Pool::exec_custom_plan(std::string_view sql, const Params& params) {
  Lease lease = acquire();
  return lease.exec_custom_plan(sql, params);
}

std::optional<Row> Pool::fetch_optional(std::string_view sql, const Params& params) {
  Lease lease = acquire();
  return lease.fetch_optional(sql, params);
}

std::vector<Row> Pool::fetch_all(std::string_view sql, const Params& params) {
  Lease lease = acquire();
  return lease.fetch_all(sql, params);
}

}  // namespace platform::pg
