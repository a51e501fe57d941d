// One HTTP/1.1 connection: it reads requests in turn (keep-alive, 100-continue, bodies read
// whole, streamed to a sink or left unread as the route asks, with the head and body time-outs),
// runs them through the server's state, writes the answers (files by sendfile), hands a raw
// handler's requests over and passes a connection that opens with the HTTP/2 preface on.
#include "http/deferred.h"
#include "http/file_stream.h"
#include "http/h2_connection.h"
#include "http/raw.h"
#include "http/raw_waiter.h"
#include "http/request_parser.h"
#include "http/runtime_impl.h"
#include "http/server.h"
#include "http/server_internal.h"
#include "http/wire.h"
#include "log/log.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace platform::http {

namespace {

template <class Fields>
void add_cors_fields(const CorsOptions& options, const std::optional<std::string>& origin, Fields& fields) {
  if (!options.enabled) return;
  fields.insert(bhttp::field::vary, kVary);
  if (origin) fields.set(bhttp::field::access_control_allow_origin, *origin);
}

// The work run_after_answer() keeps for the handler running on this thread, if any.
thread_local std::vector<std::function<void()>>* t_after_answer = nullptr;

// Runs and clears the work kept for an answer that has been handed on.
void run_kept(std::vector<std::function<void()>>& work) noexcept {
  for (auto& w : work) {
    try {
      w();
    } catch (...) {
    }
  }
  work.clear();
}

}  // namespace

bool run_after_answer(std::function<void()> work) {
  if (!t_after_answer) return false;
  t_after_answer->push_back(std::move(work));
  return true;
}

// ---- one connection ----

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerState> state, tcp::socket socket, std::shared_ptr<Admission> admission)
      : state_(std::move(state)), stream_(std::move(socket)), admission_(std::move(admission)) {
    error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = peer.address().to_string();
      remote_port_ = peer.port();
    }
    // Synchronous writes (send()) return at once when the socket is full.
    stream_.socket().non_blocking(true, ec);
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  static asio::awaitable<void> serve(std::shared_ptr<Session> self) { co_await self->loop(); }

  // For the raw exchange: hands the stream and the bytes read past the request away.
  beast::tcp_stream take(beast::flat_buffer& leftover) {
    error_code ec;
    stream_.socket().non_blocking(false, ec);
    const std::size_t n = buffer_.size();
    if (n > 0) {
      auto dst = leftover.prepare(n);
      asio::buffer_copy(dst, buffer_.data());
      leftover.commit(n);
      buffer_.consume(n);
    }
    return std::move(stream_);
  }

  const std::string& remote_ip() const { return remote_ip_; }

 private:
  struct BodyResult {
    BodyState state = BodyState::complete;
    std::string error;
    bool timed_out = false;  // the body stalled or came too slowly; the socket is closed
  };

  using Parser = RequestParser<bhttp::string_body>;

  asio::awaitable<void> loop() {
    const ServerOptions& opt = state_->options;
    idle();
    switch (co_await opening()) {
      case Opening::http2:
        waiting_ = false;  // the HTTP/2 connection answers for its place from now on
        serve_http2(state_, std::move(stream_), buffer_, remote_ip_, remote_port_, std::move(admission_));
        co_return;
      case Opening::ended: close(); co_return;
      case Opening::http1: break;
    }
    for (;;) {
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.header_limit, UINT32_MAX)));
      parser.body_limit(boost::none);
      error_code ec;
      if (peer_ended_) {
        ec = parse_buffered_header(parser);
      } else {
        idle();
        stream_.expires_after(opt.header_timeout);
        auto [read_ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, use_tuple);
        (void)n;
        ec = read_ec;
      }
      if (ec) {
        stream_.expires_never();
        if (ec == bhttp::error::header_limit) {
          co_await write_plain(431);
          co_await finish();
        } else if (is_http_parse_error(ec)) {
          co_await write_plain(400);
          co_await finish();
        } else {
          close();
        }
        co_return;
      }
      stream_.expires_never();
      busy();

      auto& head = parser.get();
      if (!acceptable_target(head.target(), head.method()) || !framing_ok(parser)) {
        co_await write_plain(400);
        co_await finish();
        co_return;
      }
      const unsigned version = head.version();
      const bool keep_alive = head.keep_alive() && !peer_ended_;
      Request request;
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      split_target(request.target, request);
      for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
      request.remote_ip = remote_ip_;
      request.remote_port = remote_port_;

      if (opt.cors.enabled && request.method == "OPTIONS") {
        Response response;
        apply_cors(opt.cors, request.headers, request.method, response, true);
        const bool close_after = !keep_alive || !parser.is_done();
        if (!co_await write_response(response, version, false, close_after) || close_after) {
          co_await finish();
          co_return;
        }
        continue;
      }

      if (state_->raw && state_->raw->wants(request.path)) {
        if (!co_await serve_raw(parser, request, keep_alive, version)) co_return;
        continue;
      }

      const bool is_head = request.method == "HEAD";
      Router::Decision decision = state_->router->decide(request.method, request.path);
      if (decision.kind == Router::Decision::handler && decision.endpoint->stream) {
        request.body_limit = opt.body_limit;
        if (!co_await serve_streamed(parser, decision, request, keep_alive, version, is_head)) co_return;
        continue;
      }
      const std::size_t limit = state_->limit_of(decision);
      request.body_limit = limit;
      bool close_after = !keep_alive;
      Response response;
      if (reads_eagerly(parser, limit, version)) {
        BodyResult body = co_await read_body(parser, limit, version);
        if (body.timed_out) {
          close();
          co_return;
        }
        close_after = take_body(parser, body, request) || close_after;
        response = co_await run(decision, request);
      } else if (decision.endpoint != nullptr && decision.endpoint->head) {
        // The head stage runs first; the body is read only once it has passed.
        std::function<Response(Request&)> rest;
        request.pattern = std::move(decision.match.pattern);
        request.params = std::move(decision.match.params);
        response = co_await run_head(*decision.endpoint, request, rest);
        if (rest) {
          BodyResult body = co_await read_body(parser, limit, version);
          if (body.timed_out) {
            close();
            co_return;
          }
          close_after = take_body(parser, body, request) || close_after;
          response = co_await on_worker([&] { return rest(request); }, request);
        } else {
          // Refused on its head: the body stays unread, and the connection ends.
          close_after = true;
        }
      } else {
        // No step of the route reads the body: it is answered on the head, the body stays unread,
        // and the connection ends.
        response = co_await run(decision, request);
        close_after = true;
      }
      close_after = close_after || response.close;
      if (!co_await write_response(response, version, is_head, close_after) || close_after) {
        co_await finish();
        co_return;
      }
    }
  }

  // Whether the body is read before the handler runs: there is none, it is announced small
  // enough and not waiting for "100 Continue", or it is announced over the route's limit (and
  // so refused unread).
  bool reads_eagerly(Parser& parser, std::size_t limit, unsigned version) const {
    if (parser.is_done()) return true;
    const auto length = parser.content_length();
    if (!length) return false;
    if (*length > limit) return true;
    if (*length > state_->options.eager_body_limit) return false;
    return !(version >= 11 && iequals(parser.get()[bhttp::field::expect], "100-continue"));
  }

  // Moves a read body into the request; true when the connection must close after the answer.
  static bool take_body(Parser& parser, BodyResult& body, Request& request) {
    request.body_state = body.state;
    if (body.state == BodyState::complete) {
      request.body = std::move(parser.get().body());
      return false;
    }
    request.body_error = std::move(body.error);
    return true;
  }

  // Answers that block nothing are made right here; handlers go to the worker pool.
  asio::awaitable<Response> run(Router::Decision& decision, Request& request) {
    if (decision.endpoint == nullptr || decision.endpoint->nonblocking) {
      Response response = state_->respond_guarded(decision, request);
      if (response.pending) response = co_await settle(std::move(response), request);
      co_return response;
    }
    co_return co_await run_handler(decision, request);
  }

  enum class Opening { http1, http2, ended };

  // Reads until the connection's first bytes either are the HTTP/2 connection preface or can no
  // longer become it; what was read stays in the buffer for the protocol that serves it. When the
  // client leaves (or stays silent past the head time-out) before that, the connection is ended
  // if nothing came, and otherwise the HTTP/1.1 reader takes what came as all there is: reading
  // the socket again would wait for a readiness that the reactor has already reported with the
  // end of the stream.
  asio::awaitable<Opening> opening() {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    stream_.expires_after(state_->options.header_timeout);
    for (;;) {
      const std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t n = std::min(got.size(), kPreface.size());
      if (got.substr(0, n) != kPreface.substr(0, n)) co_return Opening::http1;
      if (n == kPreface.size()) break;
      auto [ec, read] = co_await stream_.async_read_some(buffer_.prepare(4096), use_tuple);
      if (ec) {
        stream_.expires_never();
        peer_ended_ = true;
        co_return buffer_.size() == 0 ? Opening::ended : Opening::http1;
      }
      buffer_.commit(read);
    }
    stream_.expires_never();
    co_return Opening::http2;
  }

  // The request head from the bytes already read, once the client has ended its side: what
  // async_read_header gives for the same bytes followed by the end of the stream.
  error_code parse_buffered_header(Parser& parser) {
    error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more) return ec;
    if (!parser.got_some()) return bhttp::error::end_of_stream;
    ec = {};
    parser.put_eof(ec);
    return ec;
  }

  // Reads the body up to `limit`. A declared length over the limit is not read at all.
  template <class AnyParser>
  asio::awaitable<BodyResult> read_body(AnyParser& parser, std::size_t limit, unsigned version) {
    BodyResult result;
    if (parser.is_done()) co_return result;
    if (auto length = parser.content_length(); length && *length > limit) {
      result.state = BodyState::too_large;
      co_return result;
    }
    auto expect = parser.get()[bhttp::field::expect];
    if (version >= 11 && iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
      (void)n;
      if (ec) {
        result.state = BodyState::failed;
        result.error = ec.message();
        co_return result;
      }
    }
    parser.body_limit(limit);
    if (auto length = parser.content_length(); length && !parser.chunked()) {
      if constexpr (std::is_same_v<AnyParser, Parser>) {
        std::string& body = parser.get().body();
        reserve_body(body, static_cast<std::size_t>(*length));
        body.clear();
        co_return co_await read_sized(static_cast<std::size_t>(*length), [&](std::string_view piece) {
          body.append(piece);
          return true;
        });
      } else {
        // A sink takes the body's bytes as they come off the socket, in large pieces.
        auto& sink_body = parser.get().body();
        co_return co_await read_sized(static_cast<std::size_t>(*length), [&](std::string_view piece) {
          if (sink_body.sink->write(piece)) return true;
          sink_body.stopped = true;
          return false;
        });
      }
    }
    // Without a length the parser takes the body apart; its reads fill what the buffer holds, so
    // the buffer holds enough for large reads while it lasts.
    buffer_.reserve(kParsedRead);
    const ServerOptions& opt = state_->options;
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opt.body_timeout);
    const double per_byte = 1.0 / static_cast<double>(std::max<std::size_t>(opt.body_min_rate, 1));
    auto deadline = std::chrono::steady_clock::now() + window;
    while (!parser.is_done()) {
      stream_.expires_at(deadline);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, use_tuple);
      if (ec) {
        stream_.expires_never();
        if (ec == bhttp::error::body_limit) {
          result.state = BodyState::too_large;
        } else {
          result.state = BodyState::failed;
          result.error = ec.message();
          result.timed_out = ec == beast::error::timeout;
        }
        co_return result;
      }
      const auto now = std::chrono::steady_clock::now();
      deadline =
          std::min(now + window, deadline + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(per_byte * static_cast<double>(n))));
    }
    stream_.expires_never();
    buffer_.shrink_to_fit();
    co_return result;
  }

  // A body of a declared length (within the limit): first what the head's reads took of it, then
  // from the socket, never past its end, so that a request sent behind it stays unread. The reads
  // land in a piece that stays in the cache, and each piece goes to `take` (a text is then never
  // lengthened ahead of its bytes, which would fill it with zeros first); `take` returns false to
  // stop reading. Ends as read_body() does, on the same deadline.
  template <class Take>
  asio::awaitable<BodyResult> read_sized(std::size_t length, Take take) {
    // Reads of up to 1 MiB: a large body over loopback came in about 1.5 times nginx's time with
    // reads of 256 KiB and in about its time with these, each read taking what the socket holds.
    static constexpr std::size_t kPiece = std::size_t{1} << 20;
    BodyResult result;
    const std::size_t buffered = std::min(buffer_.size(), length);
    if (buffered != 0) {
      const bool more = take(std::string_view(static_cast<const char*>(buffer_.data().data()), buffered));
      buffer_.consume(buffered);
      if (!more) co_return result;
    }
    const ServerOptions& opt = state_->options;
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opt.body_timeout);
    const double per_byte = 1.0 / static_cast<double>(std::max<std::size_t>(opt.body_min_rate, 1));
    auto deadline = std::chrono::steady_clock::now() + window;
    std::size_t filled = buffered;
    const std::size_t piece_size = std::min(kPiece, length - filled);
    std::unique_ptr<char[]> piece(filled < length ? new char[piece_size] : nullptr);
    while (filled < length) {
      stream_.expires_at(deadline);
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(piece.get(), std::min(piece_size, length - filled)), use_tuple);
      if (ec) {
        stream_.expires_never();
        // The parser's words for a body that ends early.
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        result.state = BodyState::failed;
        result.error = ec.message();
        result.timed_out = ec == beast::error::timeout;
        co_return result;
      }
      filled += n;
      if (!take(std::string_view(piece.get(), n))) {
        stream_.expires_never();
        co_return result;
      }
      const auto now = std::chrono::steady_clock::now();
      deadline =
          std::min(now + window, deadline + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(per_byte * static_cast<double>(n))));
    }
    stream_.expires_never();
    co_return result;
  }

  // A streamed route: its handler sees the head on the worker pool and answers at once (the body
  // is then left unread and the connection closes) or returns a sink. Only then does "100
  // Continue" go out; the body feeds the sink on this I/O thread, and the sink's finish() makes
  // the answer on the worker pool. False when the connection ended.
  asio::awaitable<bool> serve_streamed(Parser& parser, Router::Decision& decision, Request& request, bool keep_alive,
                                       unsigned version, bool is_head) {
    request.pattern = std::move(decision.match.pattern);
    request.params = std::move(decision.match.params);
    std::shared_ptr<BodySink> sink;
    const StreamHandler& stream = decision.endpoint->stream;
    Response response = co_await on_worker(
        [&] {
          StreamStart start = stream(request);
          sink = std::move(start.sink);
          return std::move(start.answer);
        },
        request);
    bool close_after = !keep_alive;
    if (sink) {
      bhttp::request_parser<bhttp::string_body>& plain = parser;
      bhttp::request_parser<SinkBody> body_parser(std::move(plain));
      body_parser.get().body().sink = sink;
      BodyResult body = co_await read_body(body_parser, state_->options.body_limit, version);
      const bool stopped = body_parser.get().body().stopped;
      if (stopped) body = BodyResult{};
      close_after = close_after || stopped || body.state != BodyState::complete;
      response = co_await on_worker([&] { return sink->finish(body.state, body.error); }, request);
      if (body.timed_out) {
        close();
        co_return false;
      }
    } else {
      close_after = close_after || !parser.is_done();
    }
    close_after = close_after || response.close;
    if (!co_await write_response(response, version, is_head, close_after) || close_after) {
      co_await finish();
      co_return false;
    }
    co_return true;
  }

  // The head stage of a staged route on the worker pool, the matched pattern and captures already
  // in the request: its refusal, or an empty answer with `rest` set.
  asio::awaitable<Response> run_head(const Endpoint& endpoint, Request& request,
                                     std::function<Response(Request&)>& rest) {
    return on_worker(
        [&] {
          HeadStart start = endpoint.head(request);
          rest = std::move(start.rest);
          return std::move(start.answer);
        },
        request);
  }

  // Runs `step` on the worker pool, as run_handler() runs a handler, and goes on with its answer.
  template <class Step>
  asio::awaitable<Response> on_worker(Step step, const Request& request) {
    ServerState* state = state_.get();
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [state, step = std::move(step), req = &request](auto handler) mutable {
          state->runtime.workers.post(Task([state, step = std::move(step), req, h = std::move(handler)]() mutable {
            Response response = state->guarded(step, *req);
            state->when_answered(std::move(response), *req, std::move(h));
          }));
        },
        asio::use_awaitable);
  }

  // Runs the router on the worker pool. The connection then goes on on that worker thread: it
  // writes the answer (send() does not block) and starts reading the next request, whose
  // completion comes back on the connection's I/O thread. Nothing else touches the connection
  // meanwhile, and handing the answer back to the I/O thread would cost a thread wake-up per
  // request. A deferred answer resumes the connection in the same way on the thread that
  // completes it. The decision and the request stay in the connection's frame, which waits for
  // the answer; the task refers to them and touches them no more once it has handed the answer
  // on (the connection may then be at its next request already).
  asio::awaitable<Response> run_handler(Router::Decision& decision, Request& request) {
    ServerState* state = state_.get();
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [state, d = &decision, req = &request](auto handler) {
          state->runtime.workers.post(Task([state, d, req, h = std::move(handler)]() mutable {
            std::vector<std::function<void()>> after;
            t_after_answer = &after;
            Response response = state->respond_guarded(*d, *req);
            t_after_answer = nullptr;
            state->when_answered(std::move(response), *req, std::move(h));
            run_kept(after);
          }));
        },
        asio::use_awaitable);
  }

  // Waits for a deferred answer of a handler that ran on this thread. The connection goes on on
  // its own executor: the answer may already be there while the wait begins.
  asio::awaitable<Response> settle(Response response, const Request& request) {
    auto state = state_;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [state, &request](auto handler, Response r) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          state->when_answered(std::move(r), request, [h](Response answer) {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, a = std::move(answer)]() mutable { std::move (*h)(std::move(a)); });
          });
        },
        asio::use_awaitable, std::move(response));
  }

  // Writes a message: what the socket takes at once right here, without blocking, and the rest
  // asynchronously.
  template <class Message>
  asio::awaitable<bool> send(Message& msg) {
    bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> sr{msg};
    error_code ec;
    while (!sr.is_done()) {
      bhttp::write_some(stream_.socket(), sr, ec);
      if (ec) break;
    }
    if (sr.is_done()) co_return true;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    // The rest as the reader takes it; one that takes nothing for the send time-out loses the
    // connection.
    while (!sr.is_done()) {
      stream_.expires_after(state_->options.send_timeout);
      auto [aec, n] = co_await bhttp::async_write_some(stream_, sr, use_tuple);
      (void)n;
      if (aec) {
        stream_.expires_never();
        co_return false;
      }
    }
    stream_.expires_never();
    co_return true;
  }

  template <class Message>
  void fill_head(Message& msg, const Response& r, unsigned version, bool close_after, bool keep_length) {
    msg.version(version);
    msg.result(r.status);
    for (const auto& [name, value] : r.headers) {
      if (iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
      if (iequals(name, "content-length") && !keep_length) continue;
      msg.insert(name, value);
    }
    if (!r.headers.has("date")) msg.set(bhttp::field::date, http_date());
    msg.keep_alive(!close_after);
  }

  // Writes a handler's response; false when the connection failed.
  asio::awaitable<bool> write_response(Response& r, unsigned version, bool is_head, bool close_after) {
    const bool bodiless = no_body_status(r.status);
    if (is_head || bodiless) {
      bhttp::response<bhttp::empty_body> msg;
      const bool keep_length = is_head && !bodiless && r.headers.has("content-length");
      fill_head(msg, r, version, close_after, keep_length);
      if (is_head && !bodiless && !keep_length) {
        msg.content_length(r.file ? r.file->length : r.body.size());
      }
      co_return co_await send(msg);
    }
    if (r.file) co_return co_await write_file(r, version, close_after);
    bhttp::response<bhttp::string_body> msg;
    fill_head(msg, r, version, close_after, false);
    msg.body() = std::move(r.body);
    msg.content_length(msg.body().size());
    co_return co_await send(msg);
  }

  // Writes a file answer. A body that the handler did not open is opened here: while every answer
  // file is taken, the busy answer goes instead; when the open fails, an empty 500 (with the CORS
  // headers), and the connection closes. The head goes out first, held back until the body's
  // first bytes join it; the body is handed to the kernel with sendfile(2), or copied through a
  // buffer where the kernel cannot send the file. While the socket takes nothing the file is
  // closed (wait_writable). A file that ends before its declared length, or is replaced while
  // closed, fails the write: the connection then closes.
  asio::awaitable<bool> write_file(Response& r, unsigned version, bool close_after) {
    const AnswerFile opened = open_answer_file(r, state_->options.log_target, state_->options.busy_answer);
    if (opened == AnswerFile::busy) co_return co_await write_response(r, version, false, close_after);
    if (opened == AnswerFile::failed) {
      bhttp::response<bhttp::string_body> msg;
      fill_head(msg, r, version, true, false);
      msg.content_length(0);
      co_await send(msg);
      co_return false;
    }
    const FileBody& file = *r.file;
    bhttp::response<bhttp::empty_body> msg;
    fill_head(msg, r, version, close_after, false);
    msg.content_length(file.length);
    std::string head = serialized_head(msg);
    if (!co_await send_bytes(head, file.length > 0, file.opened.get())) co_return false;
    co_return co_await send_file_body(*file.opened, file.length, file.block_size);
  }

  // The bytes of a head as the serializer writes them.
  static std::string serialized_head(bhttp::response<bhttp::empty_body>& msg) {
    bhttp::serializer<false, bhttp::empty_body> sr{msg};
    sr.split(true);
    std::string out;
    error_code ec;
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          asio::const_buffer b = *it;
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    return out;
  }

  // Waits until the socket takes more bytes; false when the connection failed meanwhile or the
  // reader took nothing for the send time-out (the connection is then closed). The answer's
  // `file`, if any, is closed meanwhile, so that a reader that takes nothing holds no answer file,
  // and opened again where it was once the socket takes bytes; while every answer file is taken it
  // is tried again every kAnswerFileRetry, within the same time-out (the connection is then closed
  // too). False as well when the file can no longer be read on.
  asio::awaitable<bool> wait_writable(OpenFile* file) {
    const auto deadline = std::chrono::steady_clock::now() + state_->options.send_timeout;
    if (file) file->close();
    if (!co_await wait_writable_until(deadline)) co_return false;
    if (!file) co_return true;
    for (;;) {
      switch (reopen_answer_file(*file)) {
        case Reopened::open: co_return true;
        case Reopened::gone: co_return false;
        case Reopened::busy: break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        close();
        co_return false;
      }
      asio::steady_timer retry(stream_.get_executor());
      retry.expires_at(std::min(deadline, now + kAnswerFileRetry));
      co_await retry.async_wait(use_tuple);
    }
  }

  // The socket's part of wait_writable: the time-out ends it at `deadline`.
  asio::awaitable<bool> wait_writable_until(std::chrono::steady_clock::time_point deadline) {
    struct Wait {
      bool over = false;  // the wait ended: a time-out that comes later changes nothing
      bool timed_out = false;
    };
    auto wait = std::make_shared<Wait>();
    asio::steady_timer limit(stream_.get_executor());
    limit.expires_at(deadline);
    limit.async_wait([self = shared_from_this(), wait](error_code ec) {
      if (ec || wait->over) return;
      wait->timed_out = true;
      error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_write, use_tuple);
    wait->over = true;
    limit.cancel();
    if (wait->timed_out) {
      error_code ignored;
      stream_.socket().close(ignored);
      co_return false;
    }
    co_return !ec;
  }

  // Writes `bytes` whole; `more` tells the kernel that further bytes follow at once. `file`: the
  // answer's file, closed while the socket is full (wait_writable).
  asio::awaitable<bool> send_bytes(std::string_view bytes, bool more, OpenFile* file) {
    const int fd = stream_.socket().native_handle();
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!co_await wait_writable(file)) co_return false;
      } else {
        co_return false;
      }
    }
    co_return true;
  }

  // Sends `length` bytes of `file` from its position. Each sendfile(2) call moves at most one
  // step; a full socket waits for room with the file closed (a reader that stalls holds only this
  // connection), and after every run of steps the connection lets the other work of its I/O
  // thread go first.
  asio::awaitable<bool> send_file_body(OpenFile& file, std::uint64_t length, std::size_t block_size) {
    static constexpr std::size_t kStep = std::size_t{1} << 20;
    static constexpr std::size_t kTurn = std::size_t{16} << 20;
    const int out = stream_.socket().native_handle();
    std::uint64_t left = length;
    std::size_t since_turn = 0;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStep));
      const ssize_t n = ::sendfile(out, file.fd(), nullptr, want);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        since_turn += static_cast<std::size_t>(n);
        if (since_turn >= kTurn && left > 0) {
          since_turn = 0;
          co_await asio::post(stream_.get_executor(), asio::use_awaitable);
        }
        continue;
      }
      if (n == 0) co_return false;  // the file ended early
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await wait_writable(&file)) co_return false;
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS) co_return co_await copy_file_body(file, left, block_size);
      co_return false;
    }
    co_return true;
  }

  // The copying form of send_file_body(): the file read into one buffer, block after block.
  asio::awaitable<bool> copy_file_body(OpenFile& file, std::uint64_t left, std::size_t block_size) {
    std::vector<char> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(block_size, 1), left)));
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left));
      std::error_code read_error;
      const std::size_t got = file.read(block.data(), want, read_error);
      if (read_error || got == 0) co_return false;
      left -= got;
      if (!co_await send_bytes(std::string_view(block.data(), got), left > 0, &file)) co_return false;
    }
    co_return true;
  }

  // The server's own answer to a request it cannot take (bad head, head too long).
  asio::awaitable<void> write_plain(unsigned status) {
    bhttp::response<bhttp::empty_body> msg;
    msg.version(11);
    msg.result(status);
    msg.set(bhttp::field::date, http_date());
    msg.content_length(0);
    msg.keep_alive(false);
    co_await send(msg);
  }

  asio::awaitable<bool> serve_raw(Parser& parser, const Request& request, bool keep_alive, unsigned version) {
    std::optional<std::string> origin;
    if (auto o = request.headers.get("origin")) origin = std::string(*o);
    BodyResult body = co_await read_body(parser, state_->raw->body_limit(), version);
    if (body.timed_out) {
      close();
      co_return false;
    }
    if (body.state != BodyState::complete) {
      RawResponse refusal;
      refusal.result(body.state == BodyState::too_large ? 413 : 400);
      co_await write_raw(refusal, origin, version, true);
      co_await finish();
      co_return false;
    }
    auto waiter = std::make_shared<RawWaiter>();
    {
      auto exchange = std::make_shared<Exchange>(shared_from_this(), waiter);
      state_->raw->handle(parser.release(), std::move(exchange));
    }
    RawOutcome outcome = co_await waiter->wait();
    if (outcome.kind == RawOutcome::taken) co_return false;
    if (outcome.kind == RawOutcome::abandoned) {
      close();
      co_return false;
    }
    bool close_after = !keep_alive || !outcome.response.keep_alive();
    if (!co_await write_raw(outcome.response, origin, version, close_after) || close_after) {
      co_await finish();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> write_raw(RawResponse& msg, const std::optional<std::string>& origin, unsigned version,
                                  bool close_after) {
    add_cors_fields(state_->options.cors, origin, msg);
    msg.version(version);
    if (msg.find(bhttp::field::date) == msg.end()) msg.set(bhttp::field::date, http_date());
    if (!msg.has_content_length() && !msg.chunked()) msg.prepare_payload();
    msg.keep_alive(!close_after);
    co_return co_await send(msg);
  }

  // Ends the connection after an answer: stops sending, then reads for a moment what the
  // client still sends so that closing does not reset the connection before the answer is read.
  asio::awaitable<void> finish() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec && !peer_ended_) {
      stream_.expires_after(std::chrono::seconds(1));
      std::array<char, 4096> scratch;
      std::size_t drained = 0;
      while (drained < (std::size_t{1} << 20)) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), use_tuple);
        if (rec) break;
        drained += n;
      }
    }
    close();
  }

  void close() {
    stream_.expires_never();
    error_code ec;
    stream_.socket().close(ec);
  }

  // The connection waits for a request (its first, or its next): its place may be taken back to
  // make room for a new connection, which closes it.
  void idle() {
    waiting_ = true;
    if (!admission_) return;
    admission_->idle(executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->waiting_) return false;
      self->close();
      return true;
    });
  }

  void busy() {
    waiting_ = false;
    if (admission_) admission_->busy();
  }

  class Exchange : public RawExchange {
   public:
    Exchange(std::shared_ptr<Session> session, std::shared_ptr<RawWaiter> waiter)
        : session_(std::move(session)), waiter_(std::move(waiter)) {}
    ~Exchange() override { waiter_->complete(RawOutcome{RawOutcome::abandoned, {}}); }

    void reply(RawResponse response) override { waiter_->complete(RawOutcome{RawOutcome::reply, std::move(response)}); }
    beast::tcp_stream take_stream(beast::flat_buffer& leftover) override {
      beast::tcp_stream stream = session_->take(leftover);
      waiter_->complete(RawOutcome{RawOutcome::taken, {}});
      return stream;
    }
    const std::string& remote_ip() const override { return session_->remote_ip(); }

   private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<RawWaiter> waiter_;
  };

  std::shared_ptr<ServerState> state_;
  beast::tcp_stream stream_;
  // What the buffer holds while the parser reads a body without a length.
  static constexpr std::size_t kParsedRead = std::size_t{64} << 10;
  beast::flat_buffer buffer_;
  // The client ended its side of the connection while the opening was read: nothing more comes.
  bool peer_ended_ = false;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;
  std::shared_ptr<Admission> admission_;  // the connection's place among the server's connections
  bool waiting_ = false;                  // for a request: the connection holds none
};

void serve_connection(const std::shared_ptr<ServerState>& state, tcp::socket socket,
                      std::shared_ptr<Admission> admission) {
  auto session = std::make_shared<Session>(state, std::move(socket), std::move(admission));
  asio::co_spawn(session->executor(), Session::serve(session),
                 [target = state->options.log_target](std::exception_ptr e) { log_escape(target, e); });
}

}  // namespace platform::http
