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
// `waiting_limit` jobs waiting; a job beyond that is refused. With `per_client` set, a client
// holds at most that many slots at once, and its further jobs wait for its own to end even while
// other slots are free.
class FairJobQueue {
 public:
  using Job = std::function<void()>;
  // Runs a job that has been given a slot (on another thread, or later): the slot is free again
  // when the job returns.
  using Starter = std::function<void(Job)>;

  FairJobQueue(std::size_t slots, std::size_t waiting_limit, Starter start, std::size_t per_client = 0);

  // Queues `job` for `client`, or starts it at once when a slot is free. False when the client
  // already has `waiting_limit` jobs waiting: the job is dropped.
  bool submit(const std::string& client, Job job);

  std::size_t running() const;
  std::size_t waiting(const std::string& client) const;

 private:
  Job slotted(std::string client, Job job);
  void finished(const std::string& client);
  // Takes the next job in turn whose client is under its share of slots, counting it as running;
  // empty when there is none or no slot is free. Called with the lock held.
  bool take_next(std::string& client, Job& job);

  const std::size_t slots_;
  const std::size_t waiting_limit_;
  const std::size_t per_client_;  // 0: no limit of a client's own
  const Starter start_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::map<std::string, std::size_t, std::less<>> running_of_;  // clients holding a slot
  std::map<std::string, std::deque<Job>, std::less<>> waiting_;
  std::deque<std::string> turn_;  // clients with a job waiting, the next to be served first
};

}  // namespace kovra
