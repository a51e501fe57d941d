// Answers that come after the handler has returned. A handler that has to wait (for a job of
// the blocking pool, a timer, more input) returns the response of defer() at once and leaves
// its thread; a later callback completes the answer through the handler's error boundary, and
// the server then writes it as it writes any answer. Nothing here knows the protocol: whatever
// serves the request waits for the PendingAnswer of the response it was given.
#pragma once

#include "http/types.h"

#include <exception>
#include <functional>
#include <memory>

namespace platform::http {

// Runs a step of a handler and turns what it throws into an answer: the same boundary as the
// one around the handler that deferred (an application maps its own errors to bodies there).
// What escapes it fails the request: the server logs it and answers 500, as for a handler.
using Boundary = std::function<Response(const std::function<Response()>&)>;

// The completing side of a deferred answer. Copies share one answer: the first completion wins
// and later ones do nothing. When the last copy goes away without an answer (a job dropped at
// shutdown, a forgotten reply), the request fails instead of waiting for ever.
class Reply {
 public:
  // Runs `step` on the calling thread inside the boundary and answers with what it returns.
  // That answer may itself be deferred; the request is then answered when that one is.
  void complete(const std::function<Response()>& step) const;
  // Answers with `response` as it stands, without the boundary.
  void send(Response response) const;

 private:
  friend Response defer(Boundary boundary, const std::function<void(Reply)>& start);
  struct Token;
  std::shared_ptr<Token> token_;
};

// The serving side: the answer of a deferred response.
class PendingAnswer {
 public:
  // Gets the answer, or the failure that escaped the boundary (the response is then empty).
  using Ready = std::function<void(Response response, std::exception_ptr failure)>;
  // Registers the one receiver of the answer. It runs at once on this thread when the answer is
  // already there, else on the thread that completes it.
  void on_ready(Ready ready);

  struct State;
  explicit PendingAnswer(Boundary boundary);
  ~PendingAnswer();
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

 private:
  friend class Reply;
  friend Response defer(Boundary boundary, const std::function<void(Reply)>& start);
  std::unique_ptr<State> state_;
};

// A response that stands for an answer to come: calls `start` at once with the reply (which it
// hands on to a timer, a job or another callback) and returns. A step must not refer to the
// request or to anything else that lives only as long as the handler runs: it copies what it
// needs.
Response defer(Boundary boundary, const std::function<void(Reply)>& start);

}  // namespace platform::http
