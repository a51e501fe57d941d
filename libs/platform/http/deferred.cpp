// Deferred answers: the PendingAnswer that a later callback completes once through the handler's
// boundary, and the Reply that completes it.
#include "http/deferred.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform::http {

// Lets a request be answered after its handler has returned, through a state that the completing
// and the receiving side share under one mutex. `claimed` settles which completion counts; `ready`
// and `receiver` are the meeting point, where the side that comes first leaves its half and the
// other makes the call. defer() ties the two together: the placeholder response holds the
// PendingAnswer, and so does the Token that the Reply copies share, so the state lasts as long as
// either needs it.
struct PendingAnswer::State {
  Boundary boundary;
  std::mutex mutex;
  bool claimed = false;  // a completion was accepted; later ones do nothing
  bool ready = false;    // the answer is known and waits for its receiver
  Response response;
  std::exception_ptr failure;
  Ready receiver;
};

PendingAnswer::PendingAnswer(Boundary boundary) : state_(std::make_unique<State>()) {
  state_->boundary = std::move(boundary);
}

PendingAnswer::~PendingAnswer() = default;

void PendingAnswer::on_ready(Ready ready) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.ready) {
    s.receiver = std::move(ready);
    return;
  }
  s.ready = false;
  Response response = std::move(s.response);
  std::exception_ptr failure = std::move(s.failure);
  // Unlocked before the call: the receiver is foreign code that may run long or come back to this
  // object, and the mutex is not recursive.
  lock.unlock();
  ready(std::move(response), std::move(failure));
}

namespace {

// Taken before a step runs, so that a second complete() returns without running its own step even
// while the first is still at work.
bool claim(PendingAnswer::State& s) {
  std::lock_guard lock(s.mutex);
  if (s.claimed) return false;
  s.claimed = true;
  return true;
}

void deliver(PendingAnswer::State& s, Response response, std::exception_ptr failure) {
  std::unique_lock lock(s.mutex);
  if (!s.receiver) {
    s.response = std::move(response);
    s.failure = std::move(failure);
    s.ready = true;
    return;
  }
  PendingAnswer::Ready receiver = std::move(s.receiver);
  // A moved-from std::function is in an unspecified state, so it is emptied explicitly.
  s.receiver = nullptr;
  lock.unlock();
  receiver(std::move(response), std::move(failure));
}

}  // namespace

struct Reply::Token {
  std::shared_ptr<PendingAnswer> answer;
  PendingAnswer::State& state;

  explicit Token(std::shared_ptr<PendingAnswer> a, PendingAnswer::State& s) : answer(std::move(a)), state(s) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    // After a complete() or send() the claim is already taken, and the token goes quietly.
    if (!claim(state)) return;
    try {
      throw std::runtime_error("deferred answer abandoned");
    } catch (...) {
      deliver(state, Response{}, std::current_exception());
    }
  }

  // Answers with `response`, or follows it when it is deferred in turn.
  void finish(Response response, std::exception_ptr failure) {
    if (!failure && response.pending) {
      std::shared_ptr<PendingAnswer> inner = std::move(response.pending);
      // Captures the answer and not the Token: the Reply copies may go away while the inner answer
      // is awaited.
      inner->on_ready([outer = answer, s = &state](Response r, std::exception_ptr f) {
        (void)outer;  // keeps the state alive until the inner answer comes
        deliver(*s, std::move(r), std::move(f));
      });
      return;
    }
    deliver(state, std::move(response), std::move(failure));
  }
};

void Reply::complete(const std::function<Response()>& step) const {
  Token& t = *token_;
  if (!claim(t.state)) return;
  Response response;
  std::exception_ptr failure;
  try {
    response = t.state.boundary ? t.state.boundary(step) : step();
  } catch (...) {
    failure = std::current_exception();
  }
  t.finish(std::move(response), std::move(failure));
}

void Reply::send(Response response) const {
  Token& t = *token_;
  if (!claim(t.state)) return;
  t.finish(std::move(response), nullptr);
}

Response defer(Boundary boundary, const std::function<void(Reply)>& start) {
  auto answer = std::make_shared<PendingAnswer>(std::move(boundary));
  Reply reply;
  reply.token_ = std::make_shared<Reply::Token>(answer, *answer->state_);
  Response placeholder;
  placeholder.pending = std::move(answer);
  // `start` may complete or drop the reply before it returns; deliver() then keeps the result
  // until on_ready() asks for it.
  start(std::move(reply));
  return placeholder;
}

}  // namespace platform::http
