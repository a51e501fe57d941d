// Connection places (http/admission.h): the counts per address and in all, and the idle list.
#include "http/admission.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace platform::http {

Admission::Admission(std::shared_ptr<Places> places, std::string address)
    : places_(std::move(places)), address_(std::move(address)) {}

Admission::~Admission() {
  std::lock_guard lock(places_->mutex_);
  if (listed_) places_->idle_.erase(place_);
  if (closing_) --places_->closing_;
  --places_->open_;
  auto it = places_->addresses_.find(address_);
  if (it != places_->addresses_.end() && --it->second == 0) places_->addresses_.erase(it);
}

void Admission::list() {
  if (listed_) places_->idle_.erase(place_);
  listed_ = idle_ && !closing_;
  if (listed_) place_ = places_->idle_.insert(places_->idle_.end(), this);
}

void Admission::idle(boost::asio::any_io_executor executor, std::function<bool()> close) {
  std::lock_guard lock(places_->mutex_);
  executor_ = std::move(executor);
  close_ = std::move(close);
  idle_ = true;
  // (One taken off to be closed is asked by the close on its way.)
  list();
}

void Admission::busy() {
  std::lock_guard lock(places_->mutex_);
  idle_ = false;
  list();
}

std::shared_ptr<Admission> Places::admit(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& from = addresses_[address];
    if (per_address_ != 0 && from >= per_address_) return nullptr;
    ++from;
    ++open_;
  }
  return std::make_shared<Admission>(shared_from_this(), address);
}

// A connection taken off the idle list, to be closed on its executor.
struct Places::Close {
  std::weak_ptr<Admission> admission;
  boost::asio::any_io_executor executor;
  std::function<bool()> close;
};

void Places::take_longest_idle(std::vector<Close>& closes) {
  Admission* a = idle_.front();
  a->closing_ = true;
  a->list();
  ++closing_;
  closes.push_back({a->weak_from_this(), a->executor_, a->close_});
}

// Each close runs on its connection's executor; the place goes with the connection. One that holds
// a request by then (or whose close was that of the connection's first protocol) is counted again,
// and listed again while it holds none.
void Places::run(std::vector<Close>& closes) {
  for (Close& c : closes) {
    const auto executor = c.executor;
    boost::asio::post(executor, [c = std::move(c)] {
      if (c.close()) return;
      auto admission = c.admission.lock();
      if (!admission) return;
      std::lock_guard lock(admission->places_->mutex_);
      if (!admission->closing_) return;
      admission->closing_ = false;
      --admission->places_->closing_;
      admission->list();
    });
  }
}

bool Places::make_room() {
  if (total_ == 0) return true;
  std::vector<Close> closes;
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    while (open_ - closing_ >= total_ && !idle_.empty()) take_longest_idle(closes);
    room = open_ - closing_ < total_;
  }
  run(closes);
  return room;
}

void Places::shed(std::size_t n) {
  if (total_ == 0) return;
  std::vector<Close> closes;
  {
    std::lock_guard lock(mutex_);
    while (closing_ < n && !idle_.empty()) take_longest_idle(closes);
  }
  run(closes);
}

bool Places::closing() const {
  std::lock_guard lock(mutex_);
  return closing_ > 0;
}

std::size_t Places::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Places::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace platform::http
