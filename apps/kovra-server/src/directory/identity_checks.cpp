// The identity checks' own threads and their bounded queue, one check of an address at a time.
#include "directory/identity_checks.h"

#include <algorithm>

namespace kovra {

namespace {

// A check waits up to 10 s for an answer: two threads check two addresses at once, and what
// waits beyond 32 checks is not checked.
constexpr std::size_t CHECK_THREADS = 2;
constexpr std::size_t CHECKS_WAITING = 32;

}  // namespace

IdentityCheckQueue::IdentityCheckQueue(std::size_t threads, std::size_t waiting_limit) : waiting_limit_(waiting_limit) {
  threads_.reserve(std::max<std::size_t>(1, threads));
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

IdentityCheckQueue::~IdentityCheckQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

IdentityCheckQueue::Submitted IdentityCheckQueue::submit(const std::string& address, const std::string& key,
                                                         Check check) {
  {
    std::lock_guard lock(mutex_);
    if (keys_.contains(key)) return Submitted::duplicate;
    if (waiting_.size() >= waiting_limit_) return Submitted::full;
    keys_.insert(key);
    waiting_.push_back(Job{address, key, std::move(check)});
  }
  wake_.notify_one();
  return Submitted::queued;
}

std::size_t IdentityCheckQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void IdentityCheckQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The oldest check whose address has none running.
    auto next = waiting_.end();
    wake_.wait(lock, [&] {
      if (stopping_) return true;
      next = std::find_if(waiting_.begin(), waiting_.end(), [&](const Job& j) { return !busy_.contains(j.address); });
      return next != waiting_.end();
    });
    if (stopping_) return;
    Job job = std::move(*next);
    waiting_.erase(next);
    busy_.insert(job.address);
    lock.unlock();
    try {
      job.check();
    } catch (...) {
      // The check records its own outcome; a failure of its own ends it.
    }
    job.check = nullptr;
    lock.lock();
    busy_.erase(job.address);
    keys_.erase(job.key);
    // Another thread may wait for this address.
    wake_.notify_all();
  }
}

IdentityCheckQueue& identity_checks() {
  // Lives as long as the process: its threads may be waiting on an address when the process ends.
  static IdentityCheckQueue* queue = new IdentityCheckQueue(CHECK_THREADS, CHECKS_WAITING);
  return *queue;
}

}  // namespace kovra
