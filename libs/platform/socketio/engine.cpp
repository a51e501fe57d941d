// The Engine.IO server's entry (socketio/engine.h): the endpoint's request dispatch (the query,
// the handshake, polling requests and WebSocket requests handed to their session), the raw
// handler given to the HTTP server, and the batch waking of session writers.
#include "socketio/engine.h"

#include "http/raw.h"
#include "http/url.h"
#include "socketio/engine_internal.h"
#include "socketio/websocket.h"
#include "text/ascii.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/rand.h>

namespace platform::socketio {

std::shared_ptr<const Message> make_message(std::vector<engine::Frame> frames) {
  auto m = std::make_shared<Message>();
  for (const auto& f : frames) m->bytes += f.data.size();
  m->frames = std::move(frames);
  return m;
}

std::string random_id() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  std::string id(20, '\0');
  for (std::size_t i = 0; i < 20; ++i) id[i] = alphabet[bytes[i] & 63];
  return id;
}

namespace detail {

namespace {

// The parts of the request target the endpoint reads.
struct Query {
  std::string raw;
  std::string eio, transport, sid;
  bool has_eio = false, has_transport = false, has_sid = false;
};

Query parse_query(std::string_view target) {
  Query q;
  auto qm = target.find('?');
  if (qm == std::string_view::npos) return q;
  std::string_view rest = target.substr(qm + 1);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  q.raw = std::string(rest);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = platform::http::form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : platform::http::form_decode(pair.substr(eq + 1));
    // The first occurrence of a name counts.
    if (key == "EIO" && !q.has_eio) {
      q.eio = std::move(value);
      q.has_eio = true;
    } else if (key == "transport" && !q.has_transport) {
      q.transport = std::move(value);
      q.has_transport = true;
    } else if (key == "sid" && !q.has_sid) {
      q.sid = std::move(value);
      q.has_sid = true;
    }
  }
  return q;
}

// Whether a comma-separated header value holds `token` (ASCII case ignored).
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (platform::text::ascii_iequals(item, token)) return true;
  }
  return false;
}

bool is_websocket_upgrade(const RawRequest& req) {
  return req.method() == bhttp::verb::get && header_has_token(field(req, bhttp::field::upgrade), "websocket") &&
         header_has_token(field(req, bhttp::field::connection), "upgrade");
}

bool valid_websocket_request(const RawRequest& req) {
  return is_websocket_upgrade(req) && field(req, bhttp::field::sec_websocket_version) == "13" &&
         ws::valid_key(field(req, bhttp::field::sec_websocket_key));
}

Reply reply_for(const RawRequest& req, std::shared_ptr<RawExchange> ex) {
  return Reply{std::move(ex), req.version(), req.keep_alive()};
}

}  // namespace

// ---- request dispatch -----------------------------------------------------------------------

namespace {

// A connection taken away from the HTTP server, with the WebSocket key and the bytes already read
// past the request.
struct TakenSocket {
  tcp::socket socket;
  std::string key;
  std::string leftover;
};

TakenSocket take_socket(const RawRequest& req, RawExchange& ex) {
  std::string key(field(req, bhttp::field::sec_websocket_key));
  boost::beast::flat_buffer left;
  auto stream = ex.take_stream(left);
  std::string leftover(static_cast<const char*>(left.data().data()), left.size());
  return TakenSocket{stream.release_socket(), std::move(key), std::move(leftover)};
}

// Hands a taken connection to `start` on the session's strand.
void hand_over_websocket(TakenSocket taken, std::shared_ptr<Session> session,
                         void (Session::*start)(tcp::socket, std::string, std::string)) {
  Strand& strand = session->strand();
  asio::post(strand, [session = std::move(session), start, sock = std::move(taken.socket), key = std::move(taken.key),
                      leftover = std::move(taken.leftover)]() mutable {
    ((*session).*start)(std::move(sock), std::move(key), std::move(leftover));
  });
}

}  // namespace

void EngineCore::handle(RawRequest req, std::shared_ptr<RawExchange> ex) {
  std::string_view target(req.target().data(), req.target().size());
  Query q = parse_query(target);
  Reply reply = reply_for(req, ex);

  bool ws_request = q.transport == "websocket";
  if (!q.has_transport || !((q.transport == "polling" && opts.polling) || (ws_request && opts.websocket))) {
    reply.error(0);
    return;
  }

  if (q.has_sid) {
    auto session = find(q.sid);
    if (!session) {
      reply.error(1);
      return;
    }
    if (ws_request) {
      if (!valid_websocket_request(req)) {
        reply.refuse_websocket(req);
        return;
      }
      hand_over_websocket(take_socket(req, *ex), std::move(session), &Session::on_upgrade_request);
      return;
    }
    if (req.method() == bhttp::verb::get) {
      asio::post(session->strand(),
                 [session, reply = std::move(reply)]() mutable { session->on_poll_get(std::move(reply)); });
    } else if (req.method() == bhttp::verb::post) {
      asio::post(session->strand(), [session, body = std::move(req.body()), reply = std::move(reply)]() mutable {
        session->on_poll_post(std::move(body), std::move(reply));
      });
    } else {
      reply.error(3);
    }
    return;
  }

  if (req.method() != bhttp::verb::get) {
    reply.error(2);
    return;
  }
  if (!q.has_eio || q.eio != "4") {
    reply.error(5);
    return;
  }
  if (ws_request && !valid_websocket_request(req)) {
    reply.refuse_websocket(req);
    return;
  }

  if (ws_request) {
    TakenSocket taken = take_socket(req, *ex);
    auto session = std::make_shared<Session>(shared_from_this(), io, random_id(), ex->remote_ip(), q.raw);
    {
      std::lock_guard lk(mu);
      sessions.emplace(session->id(), session);
    }
    hand_over_websocket(std::move(taken), std::move(session), &Session::start_websocket);
    return;
  }
  auto session = std::make_shared<Session>(shared_from_this(), io, random_id(), ex->remote_ip(), q.raw);
  {
    std::lock_guard lk(mu);
    sessions.emplace(session->id(), session);
  }
  {
    asio::post(session->strand(),
               [session, reply = std::move(reply)]() mutable { session->start_polling(std::move(reply)); });
  }
}

namespace {

class EngineRawHandler final : public platform::http::RawHandler {
 public:
  explicit EngineRawHandler(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}

  bool wants(std::string_view path) const override {
    const std::string& p = core_->opts.path;
    if (path.size() < p.size() || path.substr(0, p.size()) != p) return false;
    return path.size() == p.size() || path[p.size()] == '/' || (!p.empty() && p.back() == '/');
  }
  std::size_t body_limit() const override {
    return std::max(core_->opts.polling_read_limit, core_->opts.max_payload + 1);
  }
  void handle(RawRequest request, std::shared_ptr<RawExchange> exchange) override {
    core_->handle(std::move(request), std::move(exchange));
  }

 private:
  std::shared_ptr<EngineCore> core_;
};

}  // namespace

}  // namespace detail

namespace {

// The writers of a large broadcast's sessions, started by the I/O thread that owns them and
// shared with the other I/O threads: writing into a socket is mostly the kernel's work
// (on loopback the receiving side's as well), which one thread does socket after socket. The
// owning thread takes part and returns only once every writer has run, and no other handler of
// its context runs meanwhile, so the frames emitted after the broadcast still follow it on every
// socket. A helper that comes late finds nothing left; the sessions a helper may not write are
// left to the owner.
struct SharedFlush {
  static constexpr unsigned closed = 1u << 31;

  std::vector<std::shared_ptr<Connection>> sessions;
  std::atomic<std::size_t> next{0};
  // The helpers inside, and `closed` once the owner has taken the last session.
  std::atomic<unsigned> inside{0};
  std::mutex left_mu;
  std::vector<detail::Session*> left;

  detail::Session* take() {
    std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    return i < sessions.size() ? static_cast<detail::Session*>(sessions[i].get()) : nullptr;
  }

  // Leaves when its scope ends, thrown through or not: the owner waits for every helper inside.
  struct Inside {
    SharedFlush& work;
    ~Inside() {
      detail::t_writing_for_owner = false;
      if (work.inside.fetch_sub(1, std::memory_order_acq_rel) == (closed | 1)) work.inside.notify_all();
    }
  };

  void help() {
    unsigned seen = inside.load(std::memory_order_relaxed);
    do {
      if (seen & closed) return;
    } while (!inside.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
    Inside guard{*this};
    detail::t_writing_for_owner = true;
    while (detail::Session* s = take()) {
      if (s->flush_for_owner()) continue;
      std::lock_guard lk(left_mu);
      left.push_back(s);
    }
  }

  // Closes the work to late helpers and waits for those inside, also when the owner's part throws.
  void join() noexcept {
    unsigned now = inside.fetch_or(closed, std::memory_order_acq_rel) | closed;
    while (now != closed) {
      inside.wait(now, std::memory_order_acquire);
      now = inside.load(std::memory_order_acquire);
    }
  }

  void own() {
    {
      struct Join {
        SharedFlush& work;
        ~Join() { work.join(); }
      } guard{*this};
      while (detail::Session* s = take()) s->flush();
    }
    for (detail::Session* s : left) s->flush();
  }
};

}  // namespace

void SendBatch::flush() {
  if (wake_.empty()) return;
  // One post per I/O context and chunk of its sessions, whose handler runs their writers right
  // there; the chunks let the context's other work in between. A broadcast of Options::shared_writes
  // sessions or more goes in as many chunks of at least that size as it fills, each written by its
  // I/O thread together with a helper for every 64 of its sessions, as many as there are other I/O
  // threads.
  constexpr std::size_t chunk = 64;
  const auto& first = static_cast<detail::Session&>(*wake_.front());
  const std::vector<asio::io_context*>& helpers = first.helpers();
  const std::size_t share = helpers.empty() ? 0 : first.opts().shared_writes;
  const bool sharing = share != 0 && wake_.size() >= share;
  const std::size_t size = sharing ? (wake_.size() + wake_.size() / share - 1) / (wake_.size() / share) : chunk;
  std::vector<std::pair<asio::io_context*, std::vector<std::shared_ptr<Connection>>>> parts;
  auto post = [&](asio::io_context& io, std::vector<std::shared_ptr<Connection>> part) {
    if (!sharing || part.size() < share) {
      asio::post(io, [part = std::move(part)] {
        for (const auto& c : part) static_cast<detail::Session&>(*c).flush();
      });
      return;
    }
    // The engine's list of the other contexts outlives the work: its sessions hold the engine.
    const std::size_t n = std::min(helpers.size(), std::max<std::size_t>(part.size() / chunk, 1));
    auto work = std::make_shared<SharedFlush>();
    work->sessions = std::move(part);
    asio::post(io, [work, others = &helpers, n] {
      for (std::size_t i = 0; i < n; ++i) asio::post(*(*others)[i], [work] { work->help(); });
      work->own();
    });
  };
  for (auto& c : wake_) {
    auto* io = &static_cast<detail::Session&>(*c).io();
    auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == io; });
    if (it == parts.end()) {
      it = parts.emplace(parts.end(), io, std::vector<std::shared_ptr<Connection>>{});
      it->second.reserve(std::min(size, wake_.size()));
    }
    it->second.push_back(std::move(c));
    if (it->second.size() == size) {
      post(*io, std::move(it->second));
      it->second.clear();
      it->second.reserve(size);
    }
  }
  for (auto& [io, part] : parts)
    if (!part.empty()) post(*io, std::move(part));
  wake_.clear();
}

EngineServer::EngineServer(platform::http::Runtime& runtime, Options options, std::shared_ptr<EngineHandler> handler)
    : core_(std::make_shared<detail::EngineCore>(runtime, std::move(options), std::move(handler))) {}

EngineServer::~EngineServer() {
  std::vector<std::shared_ptr<detail::Session>> all;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [id, s] : core_->sessions) all.push_back(s);
  }
  for (auto& s : all) asio::post(s->strand(), [s] { s->begin_close("server shutting down", false); });
}

std::shared_ptr<platform::http::RawHandler> EngineServer::raw_handler() const {
  return std::make_shared<detail::EngineRawHandler>(core_);
}

const Options& EngineServer::options() const { return core_->opts; }

std::size_t EngineServer::session_count() const {
  std::lock_guard lk(core_->mu);
  return core_->sessions.size();
}

}  // namespace platform::socketio
