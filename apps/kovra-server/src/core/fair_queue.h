// A fair queue of jobs: a fixed number of slots shared in turn between clients.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kovra {

// Shares a fixed number of slots between clients. Each client's jobs wait in a queue of their
// own, and a freed slot goes to the next client in turn that has a job waiting, so that a client
// who sends many jobs at once mostly waits for its own. A client may have at most
// `waiting_limit` jobs waiting; a job beyond that is refused.
class FairJobQueue {
 public:
  using Job = std::function<void()>;
  // Runs a job that has been given a slot (on another thread, or later): the slot is free again
  // when the job returns.
  using Starter = std::function<void(Job)>;

  FairJobQueue(std::size_t slots, std::size_t waiting_limit, Starter start);

  // Queues `job` for `client`, or starts it at once when a slot is free. False when the client
  // already has `waiting_limit` jobs waiting: the job is dropped.
  bool submit(const std::string& client, Job job);

  std::size_t running() const;
  std::size_t waiting(const std::string& client) const;

 private:
  Job slotted(Job job);
  void finished();

  const std::size_t slots_;
  const std::size_t waiting_limit_;
  const Starter start_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::map<std::string, std::deque<Job>, std::less<>> waiting_;
  std::deque<std::string> turn_;  // clients with a job waiting, the next to be served first
};

}  // namespace kovra
