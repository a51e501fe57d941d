// A fair queue of jobs: slots handed out in turn between the clients that have jobs waiting.
#include "core/fair_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kovra {

// Hands out slots to jobs: submit either takes a slot and starts the job or parks it, and a job
// that ends calls finished, which uses take_next to pass the slot on. The counts, the waiting
// queues and the turn change under mutex_, while start_ is called after the lock is released. A
// client stands in turn_ once exactly as long as it has an entry in waiting_. The queue must
// outlive its jobs, because each wrapped job keeps a pointer to it.
FairJobQueue::FairJobQueue(std::size_t slots, std::size_t waiting_limit, Starter start, std::size_t per_client)
    : slots_(std::max<std::size_t>(1, slots)),
      waiting_limit_(waiting_limit),
      per_client_(per_client),
      start_(std::move(start)) {}

FairJobQueue::Job FairJobQueue::slotted(std::string client, Job job) {
  return [this, client = std::move(client), job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // A job that throws gives its slot back too, before the exception travels on.
      finished(client);
      throw;
    }
    finished(client);
  };
}

bool FairJobQueue::submit(const std::string& client, Job job) {
  {
    std::lock_guard lock(mutex_);
    const auto held = running_of_.find(client);
    const bool own_share_left = per_client_ == 0 || held == running_of_.end() || held->second < per_client_;
    // A client that already has jobs waiting joins its own line, so a new job cannot overtake
    // them.
    if (running_ >= slots_ || !own_share_left || waiting_.contains(client)) {
      auto it = waiting_.find(client);
      if (it == waiting_.end()) {
        it = waiting_.emplace(client, std::deque<Job>{}).first;
        turn_.push_back(client);
      } else if (it->second.size() >= waiting_limit_) {
        return false;
      }
      it->second.push_back(std::move(job));
      return true;
    }
    ++running_;
    ++running_of_[client];
  }
  start_(slotted(client, std::move(job)));
  return true;
}

bool FairJobQueue::take_next(std::string& client, Job& job) {
  if (running_ >= slots_) return false;
  // The first client in turn that is under its share; it goes to the back of the turn while it
  // has more jobs waiting.
  for (auto t = turn_.begin(); t != turn_.end(); ++t) {
    const auto held = running_of_.find(*t);
    // A client at its share is passed over but keeps its place in the turn.
    if (per_client_ != 0 && held != running_of_.end() && held->second >= per_client_) continue;
    client = std::move(*t);
    turn_.erase(t);
    auto it = waiting_.find(client);
    job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      waiting_.erase(it);
    } else {
      // With A holding two waiting jobs and B one, the turn A, B gives the order A, B, A.
      turn_.push_back(client);
    }
    ++running_;
    ++running_of_[client];
    return true;
  }
  return false;
}

void FairJobQueue::finished(const std::string& client) {
  // Jobs are collected under the lock and started after it, since a starter that runs a job at
  // once would come back here and lock the mutex again.
  std::vector<std::pair<std::string, Job>> next;
  {
    std::lock_guard lock(mutex_);
    --running_;
    const auto held = running_of_.find(client);
    // Dropping a zero count keeps the map limited to clients that hold a slot.
    if (held != running_of_.end() && --held->second == 0) running_of_.erase(held);
    // The freed slot passes on to the next client in turn.
    std::string c;
    Job j;
    while (take_next(c, j)) next.emplace_back(std::move(c), std::move(j));
  }
  for (auto& [c, j] : next) start_(slotted(std::move(c), std::move(j)));
}

std::size_t FairJobQueue::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t FairJobQueue::waiting(const std::string& client) const {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(client);
  return it == waiting_.end() ? 0 : it->second.size();
}

}  // namespace kovra
