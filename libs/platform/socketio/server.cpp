// The socket.io server: namespaces with their rooms and broadcasts, the socket.io side of each
// Engine.IO connection (connect, events, acknowledgements, attachments, input pauses), and the
// Socket, Ack and Broadcast handles.
#include "socketio/server.h"

#include "http/server.h"
#include "log/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace platform::socketio {

namespace detail {

namespace {

constexpr std::size_t kDrainBatch = 64;
// What one waiting attachment costs beyond its bytes, counted against Options::max_payload.
constexpr std::size_t kAttachmentOverhead = 64;

void log_failure(const std::string& target, std::string_view what, const std::string& nsp, std::string_view cause) {
  platform::log::error(target, what, {{"namespace", nsp}, {"error", std::string(cause)}});
}

// Runs an application handler; a failure is logged and does not reach the worker pool.
template <class F>
void guarded(const Options& opts, std::string_view what, const std::string& nsp, F&& f) {
  // Both clauses are needed, as an application may throw something not derived from
  // std::exception. Code after a guarded call thus still runs, which `drain` and `connect` depend
  // on to keep their state right.
  try {
    f();
  } catch (const std::exception& e) {
    log_failure(opts.log_target, what, nsp, e.what());
  } catch (...) {
    log_failure(opts.log_target, what, nsp, "unknown exception");
  }
}

// Connect, connect error and disconnect packets carry no acknowledgement id. `data` may be null,
// and then only the header is written.
std::shared_ptr<const Message> control_packet(wire::PacketType type, std::string_view nsp, const Value* data) {
  return make_message(wire::encode(type, nsp, std::nullopt, data));
}

}  // namespace

// Per-connection count of the events waiting for their handlers; pauses the connection's input
// when it grows past the limit and resumes it at half.
struct InputGate {
  // The limit is raised to at least 2. With 100, input stops at the 100th waiting event and
  // resumes when 50 are left; the gap keeps the connection from switching at every event.
  InputGate(std::shared_ptr<Connection> c, std::size_t limit)
      : conn(std::move(c)), max(std::max<std::size_t>(limit, 2)) {}

  void added() {
    std::lock_guard lk(mu);
    if (++pending >= max && !paused) {
      paused = true;
      // Called with `mu` held, so that pauses and resumes reach the connection in the order in
      // which `paused` changed.
      conn->pause_input(true);
    }
  }
  void done() {
    std::lock_guard lk(mu);
    // Each call must match an earlier `added`: the count is unsigned and would wrap below zero.
    --pending;
    if (paused && pending <= max / 2) {
      paused = false;
      conn->pause_input(false);
    }
  }

  std::shared_ptr<Connection> conn;
  const std::size_t max;
  std::mutex mu;
  std::size_t pending = 0;
  bool paused = false;
};

// The shared state behind every `Namespace` handle. `sockets` owns its entries, while the rooms
// hold plain pointers. These stay valid because `close` takes a socket out of the map and out of
// its rooms under one exclusive lock.
struct NamespaceState {
  NamespaceState(platform::http::Runtime& rt, std::shared_ptr<const Options> o, std::string n)
      : runtime(rt), opts(std::move(o)), name(std::move(n)) {}

  platform::http::Runtime& runtime;
  std::shared_ptr<const Options> opts;
  const std::string name;

  // Guards only `on_connect`, apart from `mu`, so that setting a handler does not wait for
  // broadcasts.
  std::mutex handler_mu;
  Namespace::ConnectHandler on_connect;

  // Names looked up as views as well (a room name built in a reused buffer).
  struct NameHash {
    using is_transparent = void;
    // The standard gives a string and a view of the same characters the same hash, so a view finds
    // the entry without a temporary string.
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  // A room's sockets in no particular order. Each socket keeps its slot in every room it is in,
  // so that leaving is a swap with the last one, and a broadcast walks one array per room.
  struct Room {
    std::vector<SocketState*> sockets;
  };

  // Sockets and rooms. Broadcasts hold it shared while they queue; joins and leaves hold it alone.
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<SocketState>, NameHash, std::equal_to<>> sockets;
  std::unordered_map<std::string, Room, NameHash, std::equal_to<>> rooms;

  Namespace::ConnectHandler connect_handler() {
    std::lock_guard lk(handler_mu);
    return on_connect;
  }

  // Room membership; the caller holds `mu` alone. `join` of a room the socket is in does nothing.
  void join(SocketState& s, const std::string& room);
  void leave(SocketState& s, std::size_t membership);

  // Calls f(SocketState*) for every target once; the caller holds `mu` (shared). The rooms are
  // `to` and, with `names`, `prefix` + each of them.
  template <class F>
  void for_each_target(const std::vector<std::string>& to, std::string_view prefix,
                       const std::vector<std::string_view>* names, const std::vector<std::string>& except, F&& f) const;
  // Calls add(room name, room or null) for the room `prefix` + each of `names`; under `mu` (shared).
  template <class Add>
  void find_prefixed(std::string_view prefix, const std::vector<std::string_view>& names, Add&& add) const;
};

// Shared state of one acknowledgement the client asked for. The weak pointer lets an `Ack` kept by
// the application outlive the socket without holding it in memory, and `used` allows one answer.
struct AckState {
  std::weak_ptr<SocketState> socket;
  std::uint64_t id = 0;
  std::atomic<bool> used{false};
};

// One client in one namespace. Events and the disconnect pass through `inbox`; whoever sets
// `running` is the only one to run event and disconnect handlers until it clears it, so these
// never overlap and keep their order. `ready` holds them back while the connect handler works.
// Room membership belongs to the namespace's lock and not to this one's `mu`.
struct SocketState : std::enable_shared_from_this<SocketState> {
  SocketState(std::shared_ptr<NamespaceState> n, std::shared_ptr<Connection> c, std::shared_ptr<InputGate> g)
      : ns(std::move(n)), conn(std::move(c)), gate(std::move(g)), id(random_id()) {}

  struct Task {
    bool disconnect = false;
    std::string name;  // event name, or the disconnect reason
    Args args;
    std::optional<std::uint64_t> ack_id;
  };
  struct PendingAck {
    std::uint64_t id;
    Socket::AckCallback callback;
    platform::http::Timer timer;
  };

  std::shared_ptr<NamespaceState> ns;
  std::shared_ptr<Connection> conn;
  // Shared by all sockets of the connection, so events waiting in any of its namespaces count
  // towards one limit.
  std::shared_ptr<InputGate> gate;
  const std::string id;
  // Goes from true to false once, through the exchange in `close`, and is read without a lock
  // elsewhere.
  std::atomic<bool> connected{true};
  // The rooms the socket is in, each with its slot in the room's array; under ns->mu.
  struct Membership {
    std::string room;
    std::size_t slot = 0;
  };
  std::vector<Membership> rooms;

  struct Registered {
    std::string name;
    std::shared_ptr<const Socket::EventHandler> handler;
    bool nonblocking = false;
  };

  std::mutex mu;  // everything below
  std::vector<Registered> handlers;
  // A table that many sockets may share; `find_handler` asks it only after the socket's own
  // handlers.
  std::shared_ptr<const EventTable> shared_handlers;
  std::shared_ptr<const Socket::DisconnectHandler> on_disconnect;
  std::vector<Task> inbox;
  // Index of the next task to run. Taking a task moves this on instead of shifting the vector; the
  // space is reclaimed once everything queued has been taken.
  std::size_t inbox_head = 0;
  // True while a drain is running or scheduled, or while `deliver` runs a handler in place. It is
  // read and set under `mu`, so two threads cannot both start one.
  bool running = false;
  bool ready = false;
  std::any data;
  std::uint64_t next_ack = 0;
  std::vector<PendingAck> acks;

  Socket handle() { return Socket(shared_from_this()); }

  // Queues a task; starts a drain on the worker pool when none runs and events may flow.
  void push(Task task) {
    bool start = false;
    {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(task));
      // When a drain is already at work it will find the new task itself, and when the socket is
      // not ready `mark_ready` starts one later.
      if (!running && ready) running = start = true;
    }
    if (start) ns->runtime.spawn([self = shared_from_this()] { self->drain(); });
  }

  void push_event(std::string name, Args args, std::optional<std::uint64_t> ack_id) {
    // Counted before the task is visible; a drain on another thread could otherwise call `done`
    // first and take the count below zero.
    gate->added();
    push(Task{false, std::move(name), std::move(args), ack_id});
  }

  // An event just read, on the connection's I/O thread. A non-blocking handler runs right here
  // when nothing of this socket is queued or running: it holds `running` meanwhile, as a drain
  // does, so that whatever arrives or is queued (a disconnect too) waits behind it. Anything
  // else is queued for the pool.
  void deliver(std::string name, Args args, std::optional<std::uint64_t> ack_id) {
    Found found;
    {
      std::lock_guard lk(mu);
      // All three conditions keep the order of events. With a task queued or a handler running,
      // running this one here would let it overtake.
      if (ready && !running && inbox_head >= inbox.size()) {
        found = find_handler(name);
        if (found.call && found.nonblocking)
          running = true;
        else
          found = {};
      }
    }
    if (!found.call) return push_event(std::move(name), std::move(args), ack_id);
    // Runs without the lock, so the handler may call back into the socket. The event never enters
    // the queue and is not counted by the gate.
    run_event(*found.call, std::move(args), ack_id);
    bool more = false;
    {
      std::lock_guard lk(mu);
      // Tasks may have arrived during the handler, and `push` started no drain because `running`
      // was set. If so, `running` stays true and passes to the drain spawned below; otherwise it
      // is cleared under the same lock that saw the queue empty.
      more = ready && inbox_head < inbox.size();
      if (!more) running = false;
    }
    if (more) ns->runtime.spawn([self = shared_from_this()] { self->drain(); });
  }

  // A handler found for an event, kept alive by the socket's own entry or by the shared table.
  struct Found {
    // Only one of the two owners is set. It keeps the handler alive outside the lock, even if the
    // application replaces the handler or the table while the call is running.
    std::shared_ptr<const Socket::EventHandler> own;
    std::shared_ptr<const EventTable> table;
    const Socket::EventHandler* call = nullptr;
    bool nonblocking = false;
  };

  // Under `mu`: the socket's own handler of `name`, else the shared table's.
  Found find_handler(const std::string& name) const {
    Found found;
    // The first match wins; `Socket::on` keeps one entry for each name, so there is no second one
    // to find.
    for (const auto& h : handlers) {
      if (h.name == name) {
        found.own = h.handler;
        found.call = found.own.get();
        found.nonblocking = h.nonblocking;
        return found;
      }
    }
    if (!shared_handlers) return found;
    for (const auto& entry : *shared_handlers) {
      if (entry.name == name) {
        found.table = shared_handlers;
        // Points into the table, which `found.table` holds on to for as long as the result lives.
        found.call = &entry.handler;
        found.nonblocking = entry.nonblocking;
        break;
      }
    }
    return found;
  }

  void run_event(const Socket::EventHandler& handler, Args args, std::optional<std::uint64_t> ack_id) {
    // Without an id the handler gets an empty `Ack`, and calling that just returns false. With
    // one, the answer goes back under the client's id.
    Ack ack;
    if (ack_id) {
      auto st = std::make_shared<AckState>();
      st->socket = weak_from_this();
      st->id = *ack_id;
      ack = Ack(std::move(st));
    }
    guarded(*ns->opts, "event handler failed", ns->name, [&] { handler(handle(), std::move(args), std::move(ack)); });
  }

  void mark_ready() {
    bool start = false;
    {
      std::lock_guard lk(mu);
      // May be called twice: by `start_events` from inside the connect handler, and again when
      // that handler has returned. Only the first call has an effect.
      if (ready) return;
      ready = true;
      // Events held back until now need a drain, as `push` did not start one while `ready` was
      // false.
      if (!running && inbox_head < inbox.size()) running = start = true;
    }
    if (start) ns->runtime.spawn([self = shared_from_this()] { self->drain(); });
  }

  // Runs on the worker pool with `running` already set by whoever spawned it. Each round takes one
  // task under the lock and runs it without the lock, until the queue is empty.
  void drain() {
    for (std::size_t n = 0;; ++n) {
      if (n == kDrainBatch) {
        // Give other sockets a turn; `running` stays set.
        ns->runtime.spawn([self = shared_from_this()] { self->drain(); });
        return;
      }
      Task task;
      Found found;
      std::shared_ptr<const Socket::DisconnectHandler> dhandler;
      {
        std::lock_guard lk(mu);
        if (inbox_head >= inbox.size() || !ready) {
          // Cleared under the same lock as the check for an empty queue. A `push` right after it
          // sees false and starts a new drain, so no task is left behind.
          running = false;
          return;
        }
        task = std::move(inbox[inbox_head++]);
        // The queue is reset only when the last task has been taken. A vector that grew past 64
        // entries in a burst is swapped for an empty one, so that an idle socket does not keep the
        // memory.
        if (inbox_head == inbox.size()) {
          inbox.clear();
          inbox_head = 0;
          if (inbox.capacity() > 64) std::vector<Task>().swap(inbox);
        }
        // What to call is picked while the lock is held, so a handler registered after the task
        // was queued is still found.
        if (task.disconnect) {
          dhandler = on_disconnect;
        } else {
          found = find_handler(task.name);
        }
      }
      if (task.disconnect) {
        if (dhandler)
          guarded(*ns->opts, "disconnect handler failed", ns->name, [&] { (*dhandler)(handle(), task.name); });
        // Nothing runs on this socket any more: drop what the application attached.
        std::any old_data;
        // The old contents are swapped out under the lock and destroyed after it is released,
        // because destructors of application objects may call back into this socket. Emptying them
        // also breaks cycles in which a handler holds the socket's own handle.
        decltype(handlers) old_handlers;
        std::shared_ptr<const EventTable> old_table;
        std::shared_ptr<const Socket::DisconnectHandler> old_dh;
        {
          std::lock_guard lk(mu);
          old_data.swap(data);
          old_handlers.swap(handlers);
          old_table.swap(shared_handlers);
          old_dh.swap(on_disconnect);
        }
        // Skips `gate->done()`: `close` queues the disconnect through `push` directly, without
        // counting it.
        continue;
      }
      if (found.call) run_event(*found.call, std::move(task.args), task.ack_id);
      // Also called for an event without a handler, since every queued event was counted.
      gate->done();
    }
  }

  // Ends the socket locally: out of the namespace and its rooms, pending acknowledgements
  // answered with none, the disconnect handler queued behind the held events.
  void close(std::string_view reason) {
    // The client, the server and a lost connection may all end a socket at once; only the first
    // caller goes on. Clearing the flag before taking the namespace lock is what `Socket::join`
    // depends on.
    if (!connected.exchange(false)) return;
    {
      // The map entry and the room entries go in one step, so a broadcast sees the socket in both
      // or in neither. Rooms are left from the last one back, which spares shifting the vector.
      std::unique_lock lk(ns->mu);
      auto it = ns->sockets.find(id);
      if (it != ns->sockets.end() && it->second.get() == this) ns->sockets.erase(it);
      while (!rooms.empty()) ns->leave(*this, rooms.size() - 1);
    }
    std::vector<PendingAck> failed;
    {
      std::lock_guard lk(mu);
      // Taken out under the lock, so an answer or a timeout arriving now finds no entry and each
      // callback runs once.
      failed.swap(acks);
    }
    for (auto& p : failed) {
      p.timer.cancel();
      if (p.callback)
        ns->runtime.spawn([ns = ns, cb = std::move(p.callback)] {
          guarded(*ns->opts, "acknowledgement callback failed", ns->name, [&] { cb(std::nullopt); });
        });
    }
    // Goes in even while the socket is not ready; it then waits until the connect handler is done,
    // so the disconnect handler does not run before that.
    push(Task{true, std::string(reason), {}, std::nullopt});
  }

  // Called when the client's answer has been read. The callback runs on the worker pool and not on
  // the connection's thread.
  void resolve_ack(std::uint64_t ack_id, Args args) {
    PendingAck found{};
    bool have = false;
    {
      std::lock_guard lk(mu);
      for (auto it = acks.begin(); it != acks.end(); ++it) {
        if (it->id == ack_id) {
          found = std::move(*it);
          acks.erase(it);
          have = true;
          break;
        }
      }
    }
    // An unknown id is ignored: the entry may have timed out already, or the client may have
    // answered twice.
    if (!have) return;
    found.timer.cancel();
    if (found.callback)
      ns->runtime.spawn([ns = ns, cb = std::move(found.callback), args = std::move(args)]() mutable {
        guarded(*ns->opts, "acknowledgement callback failed", ns->name, [&] { cb(std::move(args)); });
      });
  }

  // Run by the timer. Whichever of this, `resolve_ack` and `close` removes the entry under `mu`
  // gets the callback; the others find nothing.
  void expire_ack(std::uint64_t ack_id) {
    Socket::AckCallback cb;
    {
      std::lock_guard lk(mu);
      for (auto it = acks.begin(); it != acks.end(); ++it) {
        if (it->id == ack_id) {
          cb = std::move(it->callback);
          acks.erase(it);
          break;
        }
      }
    }
    if (cb) guarded(*ns->opts, "acknowledgement callback failed", ns->name, [&] { cb(std::nullopt); });
  }
};

void NamespaceState::join(SocketState& s, const std::string& room) {
  for (const auto& m : s.rooms)
    if (m.room == room) return;
  // The first socket to join creates the room here, and `leave` erases it when the last one goes.
  auto& members = rooms[room].sockets;
  // The slot is the array's size before the push, which is the index the socket gets on the next
  // line.
  s.rooms.push_back({room, members.size()});
  members.push_back(&s);
}

// Cost does not depend on the room's size. When A leaves the array [A, B, C], C moves to slot 0,
// C's own record is changed from 2 to 0, and the last element is removed.
void NamespaceState::leave(SocketState& s, std::size_t membership) {
  const auto& m = s.rooms[membership];
  if (auto r = rooms.find(m.room); r != rooms.end()) {
    auto& members = r->second.sockets;
    SocketState* last = members.back();
    // When the leaving socket is itself the last one, nothing has to move and the pop is enough.
    if (last != &s) {
      members[m.slot] = last;
      for (auto& other : last->rooms) {
        if (other.room == m.room) {
          other.slot = m.slot;
          break;
        }
      }
    }
    members.pop_back();
    if (members.empty()) rooms.erase(r);
  }
  // Must come last: `m` refers to the element erased here, and its name and slot are used until
  // now.
  s.rooms.erase(s.rooms.begin() + static_cast<std::ptrdiff_t>(membership));
}

// Picks the sockets in three ways: all of them when no room is named, one room walked directly, or
// several rooms collected and stripped of duplicates. Each name is tried both as a room and as a
// socket id.
template <class F>
void NamespaceState::for_each_target(const std::vector<std::string>& to, std::string_view prefix,
                                     const std::vector<std::string_view>* names, const std::vector<std::string>& except,
                                     F&& f) const {
  // Socket ids are all of one length: a room name of another length needs no look-up among them.
  const std::size_t id_size = sockets.empty() ? 0 : sockets.begin()->first.size();
  // Lets a socket be addressed by its id as if it sat in a room of that name, without such a room
  // being stored.
  auto by_id = [&](std::string_view room) -> SocketState* {
    if (room.size() != id_size) return nullptr;
    auto s = sockets.find(room);
    return s == sockets.end() ? nullptr : s->second.get();
  };
  auto room_of = [&](std::string_view room) -> const Room* {
    auto r = rooms.find(room);
    return r == rooms.end() ? nullptr : &r->second;
  };
  std::vector<const SocketState*> excluded;
  for (const auto& room : except) {
    if (const Room* r = room_of(room)) excluded.insert(excluded.end(), r->sockets.begin(), r->sockets.end());
    if (auto* s = by_id(room)) excluded.push_back(s);
  }
  // Sorted once so that `visit` can use a binary search. Duplicates, from a socket in two excluded
  // rooms, do no harm to it.
  std::sort(excluded.begin(), excluded.end());
  auto visit = [&](SocketState* s) {
    if (!excluded.empty() && std::binary_search(excluded.begin(), excluded.end(), s)) return;
    f(s);
  };
  const std::size_t named = to.size() + (names ? names->size() : 0);
  // No names usually means everybody. A list that was given but is empty means nobody, otherwise a
  // broadcast to an empty set of rooms would reach the whole namespace.
  if (named == 0) {
    if (names) return;  // an empty list of rooms: nobody
    for (const auto& [sid, s] : sockets) visit(s.get());
    return;
  }
  // Every named room in turn; the prefixed names are built in one reused buffer.
  std::string key;
  // The view handed to `take` points into `key` for the prefixed names and is overwritten by the
  // next one, so `take` must not keep it.
  auto each_room = [&](auto&& take) {
    for (const auto& room : to) take(std::string_view(room));
    if (!names) return;
    for (const auto& name : *names) {
      key.assign(prefix);
      key.append(name);
      take(std::string_view(key));
    }
  };
  // Within a single room no socket appears twice, so this path needs no vector and no sorting.
  if (named == 1) {
    each_room([&](std::string_view room) {
      const SocketState* id_socket = by_id(room);
      // A socket may have joined a room named like its own id. It is then met in the array, and
      // this flag stops the second visit below.
      bool id_seen = false;
      if (const Room* r = room_of(room)) {
        for (SocketState* s : r->sockets) {
          if (s == id_socket) id_seen = true;
          visit(s);
        }
      }
      if (id_socket && !id_seen) visit(const_cast<SocketState*>(id_socket));
    });
    return;
  }
  // Several rooms: every socket once (a socket may sit in more than one of them).
  std::vector<SocketState*> targets;
  targets.reserve(named);
  // Also the callback for `find_prefixed`, which has already looked the room up; only the look-up
  // as a socket id is left to do.
  auto add = [&](std::string_view room, const Room* r) {
    if (r) targets.insert(targets.end(), r->sockets.begin(), r->sockets.end());
    if (auto* s = by_id(room)) targets.push_back(s);
  };
  for (const auto& room : to) add(room, room_of(room));
  if (names) find_prefixed(prefix, *names, add);
  // Sorting by address puts repeats side by side for `unique`: with rooms {A, B} and {B, C}, B is
  // collected twice and visited once.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // The sockets and their connections are fetched a few targets ahead of their turn.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // In two stages, because reading `conn` needs the socket itself: an entry's socket is fetched
    // 16 steps ahead, and 8 steps later its connection, by when the socket should be in the cache.
    if (i + 2 * kAhead < targets.size()) __builtin_prefetch(targets[i + 2 * kAhead]);
    if (i + kAhead < targets.size()) __builtin_prefetch(targets[i + kAhead]->conn.get());
    visit(targets[i]);
  }
}

template <class Add>
void NamespaceState::find_prefixed(std::string_view prefix, const std::vector<std::string_view>& names,
                                   Add&& add) const {
  // In groups: each step of the look-up (bucket, node, its key, the room's array) is started for
  // the whole group before the first result is used, so that the group's memory is fetched at
  // once rather than one cache miss after the other.
  constexpr std::size_t kGroup = 16;
  std::array<std::string, kGroup> keys;
  std::array<std::size_t, kGroup> buckets{};
  std::array<const Room*, kGroup> found{};
  const std::size_t bucket_count = rooms.bucket_count();
  // The last group may be smaller: 40 names are handled as 16, 16 and 8. The keys and results are
  // reused by the next group, so `add` must not keep its view.
  for (std::size_t at = 0; at < names.size(); at += kGroup) {
    const std::size_t n = std::min(kGroup, names.size() - at);
    for (std::size_t k = 0; k < n; ++k) {
      keys[k].assign(prefix);
      keys[k].append(names[at + k]);
      // `bucket` must not be called on a table without buckets, hence the test here and around the
      // prefetch loops.
      buckets[k] = bucket_count ? rooms.bucket(keys[k]) : 0;
    }
    if (bucket_count) {
      for (std::size_t k = 0; k < n; ++k) {
        auto it = rooms.begin(buckets[k]);
        if (it != rooms.end(buckets[k])) __builtin_prefetch(&*it);
      }
      // A separate loop, as reading the node for its key would stall if done straight after asking
      // for that node.
      for (std::size_t k = 0; k < n; ++k) {
        auto it = rooms.begin(buckets[k]);
        if (it != rooms.end(buckets[k])) __builtin_prefetch(it->first.data());
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      // The look-up that counts. The loops before it only touch the first node of each bucket and
      // change no result.
      auto r = rooms.find(keys[k]);
      found[k] = r == rooms.end() ? nullptr : &r->second;
      if (found[k] && !found[k]->sockets.empty()) __builtin_prefetch(found[k]->sockets.data());
    }
    // Called for names without a room too, with null, because such a name may still be a socket
    // id.
    for (std::size_t k = 0; k < n; ++k) add(std::string_view(keys[k]), found[k]);
  }
}

// State shared by the `Server` and every connection's stream. `mu` guards the map of namespaces
// only; each namespace has its own locks.
struct ServerCore {
  ServerCore(platform::http::Runtime& rt, Options o)
      : runtime(rt), opts(std::make_shared<const Options>(std::move(o))) {}

  platform::http::Runtime& runtime;
  std::shared_ptr<const Options> opts;
  mutable std::mutex mu;
  // The transparent comparison allows look-ups by string_view.
  std::map<std::string, std::shared_ptr<NamespaceState>, std::less<>> namespaces;

  std::shared_ptr<NamespaceState> find(std::string_view name) const {
    std::lock_guard lk(mu);
    auto it = namespaces.find(name);
    return it == namespaces.end() ? nullptr : it->second;
  }
};

namespace {

// The socket.io side of one Engine.IO connection; lives on the connection's strand.
class SioStream final : public Stream {
 public:
  // `gate_` is built from `conn_` and `core_`, so it has to stay declared after both of them.
  SioStream(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn)
      : core_(std::move(core)),
        conn_(std::move(conn)),
        gate_(std::make_shared<InputGate>(conn_, core_->opts->max_pending_events)) {}

  // A packet is either complete in its text, or parked in `partial_` until the announced number of
  // binary messages has followed. Nothing else may come in between; anything out of place ends the
  // connection.
  void on_message(std::string_view data, bool binary) override {
    if (failed_) return;
    if (binary) {
      if (!partial_) return fail();
      pending_bytes_ += data.size() + kAttachmentOverhead;
      // Checked before the bytes are stored. The fixed extra for each attachment makes many tiny
      // or empty ones count as well.
      if (pending_bytes_ > core_->opts->max_payload) return fail();
      attachments_.emplace_back(data);
      if (attachments_.size() == partial_->attachments) {
        // The packet and the attachment state are moved out and reset before `dispatch`, so the
        // stream is ready for the next packet whatever the dispatch does.
        wire::Packet p = std::move(*partial_);
        partial_.reset();
        bool ok = !p.data || wire::reconstruct(*p.data, attachments_);
        attachments_.clear();
        pending_bytes_ = 0;
        if (!ok) return fail();
        dispatch(std::move(p));
      }
      return;
    }
    if (partial_) return fail();  // attachments were due
    auto p = wire::decode(data);
    if (!p) return fail();
    if ((p->type == wire::PacketType::binary_event || p->type == wire::PacketType::binary_ack) && p->attachments > 0) {
      // The count is the client's own claim, so it is held against the limit before it sizes the
      // reservation below.
      if (p->attachments > core_->opts->max_attachments) return fail();
      // The packet waits for its attachments; together they stay within one payload.
      pending_bytes_ = data.size() + kAttachmentOverhead;
      attachments_.reserve(p->attachments);
      partial_ = std::move(*p);
      return;
    }
    // A binary packet announcing no attachments is complete already. Running it against an empty
    // list refuses any placeholder in it, since every index is out of range.
    if (p->data && (p->type == wire::PacketType::binary_event || p->type == wire::PacketType::binary_ack)) {
      std::vector<std::string> none;
      if (!wire::reconstruct(*p->data, none)) return fail();
    }
    dispatch(std::move(*p));
  }

  void on_close(std::string_view reason) override {
    // The list is taken out first and then cleared explicitly, because a moved-from vector is not
    // promised to be empty. A second call finds no sockets.
    auto sockets = std::move(sockets_);
    sockets_.clear();
    for (auto& [nsp, s] : sockets) s->close(reason);
    partial_.reset();
    attachments_.clear();
    pending_bytes_ = 0;
  }

 private:
  // A packet the protocol does not allow: the connection ends.
  void fail() {
    // Set first, so that messages still coming in are ignored. The sockets are closed here before
    // the connection, which gives their disconnect handlers this reason.
    failed_ = true;
    on_close("parse error");
    conn_->close();
  }

  std::shared_ptr<SocketState> find(const std::string& nsp) {
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      if (it->first != nsp) continue;
      if (it->second->connected) return it->second;
      // The server side closes a socket without touching this list, so stale entries are cleared
      // when next looked up. The iterator is dead after the erase, hence the return.
      sockets_.erase(it);  // disconnected by the server meanwhile
      return nullptr;
    }
    return nullptr;
  }

  void dispatch(wire::Packet p) {
    switch (p.type) {
      case wire::PacketType::connect: connect(p.nsp, p.data ? std::move(*p.data) : Value()); return;
      case wire::PacketType::disconnect:
        if (auto s = find(p.nsp)) {
          // Removed before closing, so a new connect to the same namespace starts with a fresh
          // socket.
          std::erase_if(sockets_, [&](const auto& e) { return e.second == s; });
          s->close("client namespace disconnect");
        }
        return;
      case wire::PacketType::event:
      case wire::PacketType::binary_event: {
        auto s = find(p.nsp);
        // Events for a namespace that is gone are dropped once the client has been connected
        // somewhere, as they may have been under way when the server disconnected it.
        if (!s) {
          // The first packet of a connection must be a connect.
          if (!ever_connected_) fail();
          return;
        }
        // `wire::decode` has made sure of a non-empty array with a string in front, which these
        // accesses need. The name and the arguments are moved out, not copied.
        auto& arr = p.data->get_ref<Args&>();
        std::string name = std::move(arr[0].get_ref<std::string&>());
        Args args(std::make_move_iterator(arr.begin() + 1), std::make_move_iterator(arr.end()));
        s->deliver(std::move(name), std::move(args), p.id);
        return;
      }
      case wire::PacketType::ack:
      case wire::PacketType::binary_ack:
        // The id is present, since `decode` refuses an acknowledgement without one.
        if (auto s = find(p.nsp)) s->resolve_ack(*p.id, std::move(p.data->get_ref<Args&>()));
        return;
      // Only the server sends this type; from a client it is a protocol error.
      case wire::PacketType::connect_error: fail(); return;
    }
  }

  void connect(const std::string& nsp, Value auth) {
    auto ns = core_->find(nsp);
    // The refusal leaves the connection open, but the connect timeout keeps running until some
    // namespace accepts the client.
    if (!ns) {
      Value err = Value::object();
      platform::json::append_member(err, "message", "Invalid namespace");
      conn_->send_control(control_packet(wire::PacketType::connect_error, nsp, &err));
      return;
    }
    if (find(nsp)) return;  // already connected to it
    auto s = std::make_shared<SocketState>(ns, conn_, gate_);
    {
      // Registers the socket before the answer goes out, so its id can be looked up by the time
      // the client learns it.
      std::unique_lock lk(ns->mu);
      ns->sockets.emplace(s->id, s);
    }
    sockets_.emplace_back(nsp, s);
    // The timeout covers the whole connection, so only its first successful connect cancels it.
    if (!ever_connected_) {
      ever_connected_ = true;
      conn_->cancel_connect_timeout();
    }
    Value answer = Value::object();
    platform::json::append_member(answer, "sid", s->id);
    conn_->send_control(control_packet(wire::PacketType::connect, nsp, &answer));
    auto handler = ns->connect_handler();
    if (!handler) {
      // Without a connect handler there is nothing to wait for, and events may flow at once.
      s->mark_ready();
      return;
    }
    // Runs on the pool, while the client may already be sending events. They wait in the inbox, so
    // the handler can register event handlers before the first one is delivered.
    ns->runtime.spawn([s, handler = std::move(handler), auth = std::move(auth)]() mutable {
      guarded(*s->ns->opts, "connect handler failed", s->ns->name, [&] { handler(s->handle(), std::move(auth)); });
      // Outside the guarded call, so events are released even when the handler has thrown.
      s->mark_ready();
    });
  }

  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<InputGate> gate_;
  std::vector<std::pair<std::string, std::shared_ptr<SocketState>>> sockets_;
  std::optional<wire::Packet> partial_;
  std::vector<std::string> attachments_;
  // The waiting packet's text and its attachments so far, with their bookkeeping.
  std::size_t pending_bytes_ = 0;
  bool ever_connected_ = false;
  bool failed_ = false;
};

// Gives each new connection its own stream; what the streams share is the core.
class SioHandler final : public EngineHandler {
 public:
  explicit SioHandler(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<Stream> on_open(const std::shared_ptr<Connection>& connection) override {
    return std::make_shared<SioStream>(core_, connection);
  }

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace

}  // namespace detail

// ---- Ack ------------------------------------------------------------------------------------

bool Ack::operator()(Args args) const {
  // The exchange lets one caller through, even with several threads answering. An attempt uses the
  // acknowledgement up even if the socket proves to be gone.
  if (!state_ || state_->used.exchange(true)) return false;
  auto s = state_->socket.lock();
  if (!s || !s->connected) return false;
  return s->conn->send(make_message(wire::encode_ack(s->ns->name, state_->id, args)));
}

// ---- Socket ---------------------------------------------------------------------------------

const std::string& Socket::id() const { return state_->id; }
const std::string& Socket::nsp() const { return state_->ns->name; }
const std::string& Socket::remote_ip() const { return state_->conn->remote_ip(); }
const std::string& Socket::query() const { return state_->conn->query(); }
// An empty handle counts as not connected.
bool Socket::connected() const { return state_ && state_->connected; }

void Socket::on(std::string event, EventHandler handler, bool nonblocking) const {
  // Wrapped before the lock is taken. The shared pointer lets a call in progress keep the old
  // handler while this replaces it.
  auto h = std::make_shared<const EventHandler>(std::move(handler));
  std::lock_guard lk(state_->mu);
  for (auto& existing : state_->handlers) {
    if (existing.name == event) {
      existing.handler = std::move(h);
      existing.nonblocking = nonblocking;
      return;
    }
  }
  state_->handlers.push_back({std::move(event), std::move(h), nonblocking});
}

// Replaces any table set before. Handlers registered with `on` still take precedence over entries
// of the same name.
void Socket::on_events(std::shared_ptr<const EventTable> table) const {
  std::lock_guard lk(state_->mu);
  state_->shared_handlers = std::move(table);
}

void Socket::on_disconnect(DisconnectHandler handler) const {
  auto h = std::make_shared<const DisconnectHandler>(std::move(handler));
  std::lock_guard lk(state_->mu);
  state_->on_disconnect = std::move(h);
}

// For use inside a connect handler that wants events before it returns; without it they are held
// until then.
void Socket::start_events() const { state_->mark_ready(); }

bool Socket::emit(std::string_view event, Args args) const {
  if (!state_ || !state_->connected) return false;
  return state_->conn->send(make_message(wire::encode_event(state_->ns->name, event, args, std::nullopt)));
}

bool Socket::emit_with_ack(std::string_view event, Args args, AckCallback callback,
                           std::optional<std::chrono::milliseconds> timeout) const {
  if (!state_ || !state_->connected) return false;
  auto& s = *state_;
  std::uint64_t ack_id;
  {
    std::lock_guard lk(s.mu);
    ack_id = s.next_ack++;
    // Registered before the packet is sent: the answer may be read on another thread before `send`
    // returns, and would find no entry otherwise.
    s.acks.push_back(detail::SocketState::PendingAck{ack_id, std::move(callback), {}});
  }
  auto forget = [&] {
    std::lock_guard lk(s.mu);
    std::erase_if(s.acks, [&](const auto& p) { return p.id == ack_id; });
  };
  // A packet that was not taken can get no answer, so the entry is removed before false is
  // returned.
  if (!s.conn->send(make_message(wire::encode_event(s.ns->name, event, args, ack_id)))) {
    forget();
    return false;
  }
  // The timer holds the socket weakly, so a long timeout does not keep a closed one in memory.
  auto timer = s.ns->runtime.after(timeout.value_or(s.ns->opts->ack_timeout),
                                   [weak = std::weak_ptr<detail::SocketState>(state_), ack_id] {
                                     if (auto st = weak.lock()) st->expire_ack(ack_id);
                                   });
  bool stored = false;
  {
    // The entry is searched again, as it may have been answered, expired or failed since the lock
    // was last held. If it is still there it gets the timer, so that an answer can cancel it.
    std::lock_guard lk(s.mu);
    for (auto& p : s.acks) {
      if (p.id == ack_id) {
        p.timer = timer;
        stored = true;
        break;
      }
    }
  }
  if (!stored) timer.cancel();  // answered (or failed) already
  return true;
}

void Socket::join(const std::string& room) const {
  auto& s = *state_;
  std::unique_lock lk(s.ns->mu);
  // Checked under the namespace lock. `close` clears the flag before it takes this lock, so either
  // false is seen here, or `close` still has to run its cleanup and removes the new membership.
  // Without this a room could keep a pointer to a dead socket.
  if (!s.connected) return;
  s.ns->join(s, room);
}

void Socket::leave(const std::string& room) const {
  auto& s = *state_;
  std::unique_lock lk(s.ns->mu);
  for (std::size_t i = 0; i < s.rooms.size(); ++i) {
    // Returns at once, because the removal shifts the indexes of the remaining memberships. A room
    // the socket is not in is ignored.
    if (s.rooms[i].room == room) return s.ns->leave(s, i);
  }
}

std::vector<std::string> Socket::rooms() const {
  std::vector<std::string> out;
  std::shared_lock lk(state_->ns->mu);
  out.reserve(state_->rooms.size());
  for (const auto& m : state_->rooms) out.push_back(m.room);
  return out;
}

void Socket::disconnect(bool close_connection) const {
  if (!state_ || !state_->connected) return;
  // The packet is handed over before the local close, and before the connection may be closed as
  // well.
  state_->conn->send_control(detail::control_packet(wire::PacketType::disconnect, state_->ns->name, nullptr));
  state_->close("server namespace disconnect");
  if (close_connection) state_->conn->close();
}

void Socket::set_data(std::any value) const {
  std::lock_guard lk(state_->mu);
  state_->data = std::move(value);
}

// Returns a copy of the stored std::any, so the caller can use it without the lock.
std::any Socket::data_any() const {
  std::lock_guard lk(state_->mu);
  return state_->data;
}

// ---- Broadcast ------------------------------------------------------------------------------

Broadcast& Broadcast::to(std::string room) {
  rooms_.push_back(std::move(room));
  return *this;
}

Broadcast& Broadcast::to_each(std::string_view prefix, const std::vector<std::string>& names) {
  // Makes views into the caller's strings, which must stay alive and unchanged until the broadcast
  // has been sent.
  return to_each(prefix, std::vector<std::string_view>(names.begin(), names.end()));
}

Broadcast& Broadcast::to_each(std::string_view prefix, std::vector<std::string_view> names) {
  // A second call replaces the first one's list, whereas rooms added with `to` pile up and are
  // used along with it.
  prefix_ = prefix;
  names_ = std::move(names);
  // Tells an empty list from no list: with the flag set and no names the broadcast reaches nobody,
  // without it everybody.
  named_ = true;
  return *this;
}

Broadcast& Broadcast::except(std::string room) {
  except_.push_back(std::move(room));
  return *this;
}

std::size_t Broadcast::emit(std::string_view event, Args args) const {
  // The packet is encoded once, and all targets share the same message.
  return send(make_message(wire::encode_event(ns_->name, event, args, std::nullopt)));
}

std::size_t Broadcast::emit_text(std::string_view event, std::string_view argument) const {
  return send(make_message(wire::encode_event_text(ns_->name, event, argument)));
}

namespace {

// The batch of the WakeAfterAnswer alive on this thread, if any.
thread_local SendBatch* t_after_answer_batch = nullptr;

}  // namespace

WakeAfterAnswer::WakeAfterAnswer() {
  // An outer batch on this thread already collects the wake-ups; this object then does nothing,
  // and its destructor leaves the outer one alone.
  if (t_after_answer_batch) return;
  // Shared with the callback, because that runs after the answer and may outlive this object. The
  // thread's plain pointer is valid only until the destructor resets it.
  auto batch = std::make_shared<SendBatch>();
  // When the callback cannot be registered no batch is set, and each broadcast wakes its own
  // writers.
  if (!platform::http::run_after_answer([batch] { batch->flush(); })) return;
  t_after_answer_batch = batch.get();
  owner_ = true;
}

WakeAfterAnswer::~WakeAfterAnswer() {
  if (owner_) t_after_answer_batch = nullptr;
}

WakeTogether::WakeTogether() {
  if (t_after_answer_batch) return;
  batch_ = std::make_unique<SendBatch>();
  t_after_answer_batch = batch_.get();
}

WakeTogether::~WakeTogether() {
  if (!batch_) return;
  // Reset before flushing, so nothing can add to a batch that is on its way out.
  t_after_answer_batch = nullptr;
  batch_->flush();
}

std::size_t Broadcast::send(std::shared_ptr<const Message> msg) const {
  std::size_t n = 0;
  // Declared before the lock and therefore destroyed after it. Swapping the two lines would wake
  // writers while the namespace is still locked.
  SendBatch own;  // wakes the writers after the lock is released
  SendBatch* batch = t_after_answer_batch ? t_after_answer_batch : &own;
  std::shared_lock lk(ns_->mu);
  ns_->for_each_target(rooms_, prefix_, named_ ? &names_ : nullptr, except_, [&](detail::SocketState* s) {
    // Counts the sockets whose connection took the message. The flag is tested because a socket
    // being closed clears it before it leaves the namespace.
    if (s->connected && s->conn->send(msg, batch)) ++n;
  });
  return n;
}

std::vector<Socket> Broadcast::sockets() const {
  std::vector<Socket> out;
  std::shared_lock lk(ns_->mu);
  ns_->for_each_target(rooms_, prefix_, named_ ? &names_ : nullptr, except_,
                       [&](detail::SocketState* s) { out.push_back(s->handle()); });
  return out;
}

void Broadcast::disconnect(bool close_connection) const {
  // Works on a list of handles after the lock is released. Disconnecting takes the namespace lock
  // alone and would deadlock inside the shared one.
  for (auto& s : sockets()) s.disconnect(close_connection);
}

// ---- Namespace ------------------------------------------------------------------------------

const std::string& Namespace::name() const { return state_->name; }

void Namespace::on_connect(ConnectHandler handler) const {
  std::lock_guard lk(state_->handler_mu);
  // Affects later connects only; one already under way has taken its own copy of the handler.
  state_->on_connect = std::move(handler);
}

// The chained call returns a reference, so the move turns the temporary into the result without
// copying its lists.
Broadcast Namespace::to(std::string room) const { return std::move(Broadcast(state_).to(std::move(room))); }
Broadcast Namespace::to_each(std::string_view prefix, const std::vector<std::string>& names) const {
  return std::move(Broadcast(state_).to_each(prefix, names));
}
Broadcast Namespace::to_each(std::string_view prefix, std::vector<std::string_view> names) const {
  return std::move(Broadcast(state_).to_each(prefix, std::move(names)));
}
Broadcast Namespace::except(std::string room) const { return std::move(Broadcast(state_).except(std::move(room))); }
std::size_t Namespace::emit(std::string_view event, Args args) const {
  // A broadcast without rooms, which reaches every socket of the namespace.
  return Broadcast(state_).emit(event, std::move(args));
}
std::vector<Socket> Namespace::sockets() const { return Broadcast(state_).sockets(); }
std::vector<Socket> Namespace::sockets_in(const std::string& room) const { return to(room).sockets(); }

std::optional<Socket> Namespace::socket(const std::string& id) const {
  std::shared_lock lk(state_->mu);
  auto it = state_->sockets.find(id);
  if (it == state_->sockets.end()) return std::nullopt;
  return it->second->handle();
}

void Namespace::disconnect_room(const std::string& room, bool close_connection) const {
  to(room).disconnect(close_connection);
}

// ---- Server ---------------------------------------------------------------------------------

Server::Server(platform::http::Runtime& runtime, Options options)
    : core_(std::make_shared<detail::ServerCore>(runtime, std::move(options))),
      engine_(std::make_unique<EngineServer>(runtime, *core_->opts, std::make_shared<detail::SioHandler>(core_))) {}

Server::~Server() = default;

Namespace Server::namespace_(const std::string& name) {
  std::lock_guard lk(core_->mu);
  // Indexing creates an empty slot for a new name, which is filled under the same lock. Later
  // calls with that name get handles to the same state.
  auto& slot = core_->namespaces[name];
  if (!slot) slot = std::make_shared<detail::NamespaceState>(core_->runtime, core_->opts, name);
  return Namespace(slot);
}

// Only looks the name up and, unlike `namespace_`, never creates it.
std::optional<Namespace> Server::of(std::string_view name) const {
  auto ns = core_->find(name);
  if (!ns) return std::nullopt;
  return Namespace(ns);
}

std::shared_ptr<platform::http::RawHandler> Server::raw_handler() const { return engine_->raw_handler(); }

const Options& Server::options() const { return *core_->opts; }

}  // namespace platform::socketio
