// Where an HTTP/1.1 connection waits for the answer of its raw handler (http/raw.h): a reply, the
// stream taken over, or the exchange abandoned, whichever comes first.
#pragma once

#include "http/raw.h"
#include "http/server_internal.h"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

struct RawOutcome {
  enum Kind { reply, taken, abandoned } kind = abandoned;
  RawResponse response;
};

// Where a connection waits for its raw handler's answer; the first outcome wins.
class RawWaiter {
 public:
  void complete(RawOutcome outcome) {
    std::unique_ptr<Resumer> resumer;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      if (!resumer_) {
        outcome_ = std::move(outcome);
        return;
      }
      resumer = std::move(resumer_);
    }
    resumer->resume(std::move(outcome));
  }

  asio::awaitable<RawOutcome> wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(RawOutcome)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (outcome_) {
            RawOutcome ready = std::move(*outcome_);
            outcome_.reset();
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), o = std::move(ready)]() mutable { std::move(h)(std::move(o)); });
            return;
          }
          resumer_ = std::make_unique<ResumerOf<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume(RawOutcome outcome) = 0;
  };
  template <class H>
  struct ResumerOf : Resumer {
    explicit ResumerOf(H h) : handler(std::move(h)) {}
    void resume(RawOutcome outcome) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
    }
    H handler;
  };

  std::mutex mutex_;
  bool done_ = false;
  std::optional<RawOutcome> outcome_;
  std::unique_ptr<Resumer> resumer_;
};

}  // namespace platform::http
