// A fair queue of jobs: slots handed out in turn between the clients that have jobs waiting.
#include "core/fair_queue.h"

#include <algorithm>

namespace kovra {

FairJobQueue::FairJobQueue(std::size_t slots, std::size_t waiting_limit, Starter start)
    : slots_(std::max<std::size_t>(1, slots)), waiting_limit_(waiting_limit), start_(std::move(start)) {}

FairJobQueue::Job FairJobQueue::slotted(Job job) {
  return [this, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      finished();
      throw;
    }
    finished();
  };
}

bool FairJobQueue::submit(const std::string& client, Job job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= slots_) {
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
  }
  start_(slotted(std::move(job)));
  return true;
}

void FairJobQueue::finished() {
  Job next;
  {
    std::lock_guard lock(mutex_);
    if (turn_.empty()) {
      --running_;
      return;
    }
    // The slot passes on to the next client in turn, who goes to the back of the turn while it
    // has more jobs waiting.
    std::string client = std::move(turn_.front());
    turn_.pop_front();
    auto it = waiting_.find(client);
    next = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      waiting_.erase(it);
    } else {
      turn_.push_back(std::move(client));
    }
  }
  start_(slotted(std::move(next)));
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
