// socketio-testhost: serves only the socket.io library through platform::http::Server, for the
// client tests and the benchmark. Prints "listening <port>" once it accepts connections.
//
// Modes:
//   engine    echoes every Engine.IO message packet back as it came (text and binary).
//   socketio  namespaces "/", "/custom" and "/refused" (every other gets "Invalid namespace").
//             "/refused" disconnects each socket from its connect handler and closes its
//             connection, as a server refuses a bad token. "/" and "/custom": on connect it
//             emits "auth" with the handshake's auth payload ({} when none came); "message" is
//             answered with "message-back" carrying the same arguments; "message-with-ack" is
//             acknowledged with the same arguments. "inline:message" does both and
//             "inline:throw" throws, each from a non-blocking handler. Events named "test:..." are
//             test commands (see add_test_commands).
#include "http/router.h"
#include "http/runtime.h"
#include "http/server.h"
#include "socketio/engine.h"
#include "socketio/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace sio = platform::socketio;
namespace http = platform::http;

namespace {

struct Settings {
  std::string host = "127.0.0.1";
  std::string port = "0";
  std::string mode = "socketio";
  std::chrono::milliseconds test_connect_delay{0};
  std::size_t io_threads = 0;
  std::size_t worker_threads = 0;
  sio::Options options;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "socketio-testhost: %s\n"
               "usage: socketio-testhost [--host H] [--port N] [--path P] [--mode engine|socketio]\n"
               "  [--ping-interval MS] [--ping-timeout MS] [--connect-timeout MS] [--ack-timeout MS]\n"
               "  [--max-payload BYTES] [--max-queued-packets N] [--max-queued-bytes BYTES]\n"
               "  [--ws-max-frame BYTES] [--transports polling,websocket]\n"
               "  [--io-threads N] [--worker-threads N] [--shared-writes N] [--test-connect-delay MS]\n",
               why);
  std::exit(2);
}

std::size_t number(const char* name, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || !end || *end || !*text) usage((std::string("bad number for ") + name).c_str());
  return static_cast<std::size_t>(v);
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    const char* v = argv[++i];
    auto ms = [&] { return std::chrono::milliseconds(number(a.c_str(), v)); };
    if (a == "--host")
      s.host = v;
    else if (a == "--port")
      s.port = v;
    else if (a == "--path")
      s.options.path = v;
    else if (a == "--mode")
      s.mode = v;
    else if (a == "--ping-interval")
      s.options.ping_interval = ms();
    else if (a == "--ping-timeout")
      s.options.ping_timeout = ms();
    else if (a == "--connect-timeout")
      s.options.connect_timeout = ms();
    else if (a == "--ack-timeout")
      s.options.ack_timeout = ms();
    else if (a == "--max-payload")
      s.options.max_payload = number(a.c_str(), v);
    else if (a == "--max-queued-packets")
      s.options.max_queued_packets = number(a.c_str(), v);
    else if (a == "--max-queued-bytes")
      s.options.max_queued_bytes = number(a.c_str(), v);
    else if (a == "--ws-max-frame")
      s.options.ws_max_frame = number(a.c_str(), v);
    else if (a == "--io-threads")
      s.io_threads = number(a.c_str(), v);
    else if (a == "--worker-threads")
      s.worker_threads = number(a.c_str(), v);
    else if (a == "--shared-writes")
      s.options.shared_writes = number(a.c_str(), v);
    else if (a == "--test-connect-delay")
      s.test_connect_delay = ms();
    else if (a == "--transports") {
      std::string t = v;
      s.options.polling = t.find("polling") != std::string::npos;
      s.options.websocket = t.find("websocket") != std::string::npos;
    } else
      usage(("unknown option " + a).c_str());
  }
  if (s.mode != "engine" && s.mode != "socketio") usage("mode must be engine or socketio");
  return s;
}

// Engine mode: every message goes straight back.
class Echo final : public sio::EngineHandler {
 public:
  class Stream final : public sio::Stream {
   public:
    explicit Stream(std::shared_ptr<sio::Connection> c) : conn_(std::move(c)) {}
    void on_message(std::string_view data, bool binary) override {
      auto frame =
          binary ? sio::engine::binary_frame(data) : sio::engine::text_frame(sio::engine::PacketType::message, data);
      conn_->send(sio::make_message({std::move(frame)}));
    }
    void on_close(std::string_view) override { conn_.reset(); }

   private:
    std::shared_ptr<sio::Connection> conn_;
  };

  std::shared_ptr<sio::Stream> on_open(const std::shared_ptr<sio::Connection>& c) override {
    c->cancel_connect_timeout();
    return std::make_shared<Stream>(c);
  }
};

sio::Args tail(const sio::Args& args, std::size_t from) {
  if (args.size() <= from) return {};
  return sio::Args(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
}

std::string text_arg(const sio::Args& args, std::size_t i) {
  return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// The strings of an array argument (nothing when it is not an array).
std::vector<std::string> text_list_arg(const sio::Args& args, std::size_t i) {
  std::vector<std::string> out;
  if (i < args.size() && args[i].is_array())
    for (const auto& v : args[i])
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::atomic<std::size_t> g_last_flood{0};

// Test commands, all acknowledged when the client asks:
//   test:join room / test:leave room / test:rooms          room membership of this socket
//   test:broadcast room event args...                      to(room).emit; ack: delivered count
//   test:broadcast-rooms [rooms] [except] event args...    to(each room).except(each).emit; ack:
//                                                          delivered count
//   test:emit-all event args...                            namespace-wide emit; ack: count
//   test:room-sockets room                                 ack: ids of the sockets in the room
//   test:disconnect-room room                              server-side disconnect of a room
//   test:disconnect close                                  server-side disconnect of this socket
//   test:server-ack event args...                          emits with ack to this socket; ack:
//                                                          {"response":[...]} or {"timeout":true}
//   test:sleep ms                                          a slow handler: sleeps, answers nothing
//   test:slow-message ms args...                           sleeps, then emits "message-back" args
//   test:flood count size                                  emits "flood" count times with a text
//                                                          of size bytes; test:last-flood gives
//                                                          how many the queue took
void add_test_commands(const sio::Namespace& ns, sio::Socket socket) {
  socket.on("test:join", [](sio::Socket s, sio::Args a, sio::Ack ack) {
    s.join(text_arg(a, 0));
    ack({true});
  });
  socket.on("test:leave", [](sio::Socket s, sio::Args a, sio::Ack ack) {
    s.leave(text_arg(a, 0));
    ack({true});
  });
  socket.on("test:rooms", [](sio::Socket s, sio::Args, sio::Ack ack) {
    sio::Value rooms = sio::Value::array();
    for (auto& r : s.rooms()) rooms.push_back(r);
    ack({rooms});
  });
  socket.on("test:broadcast", [ns](sio::Socket, sio::Args a, sio::Ack ack) {
    std::size_t n = ns.to(text_arg(a, 0)).emit(text_arg(a, 1), tail(a, 2));
    ack({n});
  });
  socket.on("test:broadcast-rooms", [ns](sio::Socket, sio::Args a, sio::Ack ack) {
    auto names = [&](std::size_t i) { return text_list_arg(a, i); };
    auto to = names(0);
    if (to.empty()) {
      ack({0});
      return;
    }
    auto target = ns.to(to[0]);
    for (std::size_t i = 1; i < to.size(); ++i) target.to(to[i]);
    for (auto& room : names(1)) target.except(room);
    ack({target.emit(text_arg(a, 2), tail(a, 3))});
  });
  // [prefix, [names], [except rooms], event, ...args]: to the rooms prefix + each name.
  socket.on("test:broadcast-each", [ns](sio::Socket, sio::Args a, sio::Ack ack) {
    auto names = [&](std::size_t i) { return text_list_arg(a, i); };
    const auto to = names(1);
    auto target = ns.to_each(text_arg(a, 0), to);
    for (auto& room : names(2)) target.except(room);
    ack({target.emit(text_arg(a, 3), tail(a, 4))});
  });
  socket.on("test:emit-all", [ns](sio::Socket, sio::Args a, sio::Ack ack) {
    std::size_t n = ns.emit(text_arg(a, 0), tail(a, 1));
    ack({n});
  });
  socket.on("test:room-sockets", [ns](sio::Socket, sio::Args a, sio::Ack ack) {
    sio::Value ids = sio::Value::array();
    for (auto& s : ns.sockets_in(text_arg(a, 0))) ids.push_back(s.id());
    ack({ids});
  });
  socket.on("test:disconnect-room", [ns](sio::Socket, sio::Args a, sio::Ack ack) {
    ack({true});
    ns.disconnect_room(text_arg(a, 0));
  });
  socket.on("test:disconnect", [](sio::Socket s, sio::Args a, sio::Ack) {
    s.disconnect(!a.empty() && a[0].is_boolean() && a[0].get<bool>());
  });
  socket.on("test:server-ack", [](sio::Socket s, sio::Args a, sio::Ack ack) {
    s.emit_with_ack(text_arg(a, 0), tail(a, 1), [ack](std::optional<sio::Args> response) {
      sio::Value result = sio::Value::object();
      if (response)
        result["response"] = sio::Value(*response);
      else
        result["timeout"] = true;
      ack({result});
    });
  });
  socket.on("test:flood", [](sio::Socket s, sio::Args a, sio::Ack) {
    std::size_t count = a.size() > 0 && a[0].is_number_unsigned() ? a[0].get<std::size_t>() : 0;
    std::size_t size = a.size() > 1 && a[1].is_number_unsigned() ? a[1].get<std::size_t>() : 1;
    std::string text(size, 'x');
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (s.emit("flood", {i, text})) ++taken;
    g_last_flood = taken;
  });
  socket.on("test:sleep", [](sio::Socket, sio::Args a, sio::Ack) {
    auto ms = a.size() > 0 && a[0].is_number_unsigned() ? a[0].get<unsigned>() : 0u;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 1000u)));
  });
  socket.on("test:slow-message", [](sio::Socket s, sio::Args a, sio::Ack) {
    auto ms = a.size() > 0 && a[0].is_number_unsigned() ? a[0].get<unsigned>() : 0u;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 1000u)));
    s.emit("message-back", tail(a, 1));
  });
  socket.on("test:last-flood", [](sio::Socket, sio::Args, sio::Ack ack) { ack({g_last_flood.load()}); });
}

void setup_socketio(sio::Server& io, const Settings& settings) {
  io.namespace_("/refused").on_connect([](sio::Socket socket, sio::Value) { socket.disconnect(true); });
  for (const char* name : {"/", "/custom"}) {
    auto ns = io.namespace_(name);
    ns.on_connect([ns, delay = settings.test_connect_delay](sio::Socket socket, sio::Value auth) {
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      socket.emit("auth", {auth.is_object() ? auth : sio::Value::object()});
      socket.on("message", [](sio::Socket s, sio::Args args, sio::Ack) { s.emit("message-back", std::move(args)); });
      socket.on("message-with-ack", [](sio::Socket, sio::Args args, sio::Ack ack) { ack(std::move(args)); });
      socket.on(
          "inline:message",
          [](sio::Socket s, sio::Args args, sio::Ack ack) {
            s.emit("message-back", args);
            ack(std::move(args));
          },
          true);
      socket.on(
          "inline:throw", [](sio::Socket, sio::Args, sio::Ack) { throw std::runtime_error("inline handler failed"); },
          true);
      add_test_commands(ns, socket);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse(argc, argv);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the runtime's threads inherit the mask

  http::RuntimeOptions ropts;
  ropts.io_threads = settings.io_threads;
  ropts.worker_threads = settings.worker_threads;
  ropts.log_target = "socketio_testhost";
  http::Runtime runtime(ropts);

  std::unique_ptr<sio::EngineServer> engine;
  std::unique_ptr<sio::Server> io;
  std::shared_ptr<http::RawHandler> raw;
  if (settings.mode == "engine") {
    engine = std::make_unique<sio::EngineServer>(runtime, settings.options, std::make_shared<Echo>());
    raw = engine->raw_handler();
  } else {
    io = std::make_unique<sio::Server>(runtime, settings.options);
    setup_socketio(*io, settings);
    raw = io->raw_handler();
  }

  http::ServerOptions sopts;
  sopts.log_target = "socketio_testhost";
  http::Server server(runtime, sopts, std::make_shared<const http::Router>(), raw);
  runtime.start();
  try {
    server.bind(settings.host, settings.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "socketio-testhost: %s\n", e.what());
    return 1;
  }
  server.start();
  std::printf("listening %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  std::_Exit(0);
}
