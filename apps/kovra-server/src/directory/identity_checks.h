// The queue of the identity checks of announced addresses: a few threads of its own, so that an
// address that accepts and never answers holds none of the runtime's blocking pool (which hashes
// the passwords of sign-ins), a bounded number of checks waiting, and one check of an address at
// a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

class IdentityCheckQueue {
 public:
  using Check = std::function<void()>;
  enum class Submitted {
    queued,     // runs when a thread is free and no other check of its address runs
    duplicate,  // the same check already waits or runs: its outcome stands for this one
    full,       // `waiting_limit` checks wait already: dropped
  };

  IdentityCheckQueue(std::size_t threads, std::size_t waiting_limit);
  // Waits for the running checks and drops the waiting ones.
  ~IdentityCheckQueue();
  IdentityCheckQueue(const IdentityCheckQueue&) = delete;
  IdentityCheckQueue& operator=(const IdentityCheckQueue&) = delete;

  // Queues `check` of `address`; `key` names the check (its address and what it asks for). A
  // check that throws is dropped like one that returns.
  Submitted submit(const std::string& address, const std::string& key, Check check);

  std::size_t waiting() const;

 private:
  struct Job {
    std::string address;
    std::string key;
    Check check;
  };
  void run();

  const std::size_t waiting_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  std::set<std::string, std::less<>> keys_;  // of the checks that wait or run
  std::set<std::string, std::less<>> busy_;  // addresses with a check running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's queue of identity checks: two threads, 32 checks waiting at most.
IdentityCheckQueue& identity_checks();

}  // namespace kovra
