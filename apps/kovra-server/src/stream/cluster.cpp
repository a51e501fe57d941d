// The cluster bus: the publisher, the listening connection, the heartbeat with the cleanup of
// gone servers, and the stream's own notices (deliveries to sockets, presence, user states).
#include "stream/cluster.h"

#include "core/body.h"
#include "core/ids.h"
#include "log/log.h"
#include "ops/cluster_mode.h"
#include "ops/migrate.h"
#include "pg/pg.h"
#include "stream/cluster_store.h"
#include "stream/presence.h"
#include "stream/stream_internal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace kovra {

namespace {

constexpr std::string_view CLUSTER_LOG = "kovra_server::cluster";
constexpr const char* CHANNEL = "kovra_cluster";
// NOTIFY takes payloads shorter than 8000 bytes; larger notices go through a payload row.
constexpr std::size_t NOTICE_LIMIT = 7900;
// Notices per statement of the publisher.
constexpr std::size_t NOTICES_PER_STATEMENT = 256;
// What may wait for the publisher (a database that does not answer), and what the listener may
// have handed on before the dispatcher takes it (a slow statement there): beyond it notices are lost.
constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{256} << 20;
// Payload rows and rows of ended calls are removed once this old.
constexpr int PAYLOAD_KEEP_SECONDS = 60;
constexpr int ENDED_CALL_KEEP_SECONDS = 300;
constexpr std::int64_t ADVISORY_KEY = 7304110058;
// The names let an operator (and the cluster test) find the bus's own sessions in pg_stat_activity.
const std::vector<std::string> LISTENER_SETUP = {"SET TimeZone = 'UTC'",
                                                 "SET application_name = 'kovra_cluster_listener'"};

std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The kinds the bus receives itself, the catalogue's first; a module registers the others
// (ClusterBus::on).
bool received_by_bus(ClusterNoticeKind kind) {
  const auto bus_end = CLUSTER_NOTICE_KINDS.begin() + BUS_NOTICE_KINDS;
  return std::find(CLUSTER_NOTICE_KINDS.begin(), bus_end, kind) != bus_end;
}

const std::string* text_at(const json::Value& array, std::size_t i) {
  if (!array.is_array() || array.size() <= i || !array[i].is_string()) return nullptr;
  return &array[i].get_ref<const std::string&>();
}

std::vector<std::string> string_list(const json::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& item : value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

std::string cluster_json(const json::Value& value) { return json::write(value); }

struct ClusterBus::Impl {
  Options options;
  std::string id = random_uuid_v4();
  std::unordered_map<char, Handler> handlers;  // by the kind's letter
  std::vector<std::function<void(const AppState&)>> resyncs;
  std::vector<std::function<void(const AppState&, const std::string&)>> gones;
  AppState state;  // from start on
  std::weak_ptr<Impl> self;

  // The heartbeat's write and the leave, one at a time: a heartbeat never revives a row marked
  // as left.
  std::mutex heartbeat_mu;
  std::atomic<bool> leaving{false};
  // Servers that said they leave, until their row is taken.
  std::mutex left_mu;
  std::unordered_set<std::string> left;

  std::shared_mutex counting_mu;
  std::atomic<bool> dirty{false};       // a row write failed: the rows are written again
  std::array<std::mutex, 64> state_mu;  // user-state writes, by user

  // Publisher.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::vector<std::string> queue;
  std::size_t queued_bytes = 0;
  bool dropping = false;
  // Lines queued and lines the publisher is done with (sent or given up), for the leave's wait.
  std::uint64_t queued_lines = 0;
  std::uint64_t done_lines = 0;
  std::condition_variable done_cv;
  std::uint64_t seq = 0;  // publisher thread only

  // What the listener hands on to the dispatcher, in order: batches of notices, and steps that
  // must come after the batches before them (the resynchronisation of a new connection).
  struct Handed {
    std::vector<pg::Notification> batch;
    std::function<void()> step;
  };
  std::mutex handed_mu;
  std::condition_variable handed_cv;
  std::deque<Handed> handed;
  std::size_t handed_bytes = 0;
  bool handed_dropping = false;

  // Dispatcher thread only: the last sequence number seen per sender.
  std::unordered_map<std::string, std::uint64_t> last_seq;

  // ---- publishing ----

  // Returns the line's number in the queue's order, 0 when it was dropped.
  std::uint64_t enqueue(std::string line) {
    std::uint64_t number = 0;
    {
      std::lock_guard lock(queue_mu);
      if (queued_bytes + line.size() > MAX_QUEUED_BYTES) {
        if (!dropping) platform::log::warn(CLUSTER_LOG, "küme: yayın kuyruğu dolu; bildirimler kayboluyor");
        dropping = true;
        return 0;
      }
      queued_bytes += line.size();
      number = ++queued_lines;
      queue.push_back(std::move(line));
    }
    queue_cv.notify_one();
    return number;
  }

  struct Envelope {
    std::string text;  // the notice, or for a stored one the array of its lines
    std::uint64_t seq = 0;
    bool stored = false;
  };

  std::vector<Envelope> pack(std::vector<std::string>& lines) {
    std::vector<Envelope> out;
    const std::string sender = json_text(id);
    const auto head = [&](std::uint64_t q) { return "{\"s\":" + sender + ",\"q\":" + std::to_string(q) + ",\"n\":["; };
    Envelope current;
    const auto close = [&] {
      if (current.text.empty()) return;
      current.text += "]}";
      out.push_back(std::move(current));
      current = Envelope{};
    };
    const std::size_t overhead = head(seq + lines.size() + 1).size() + 2;
    for (auto& line : lines) {
      if (line.size() + overhead > NOTICE_LIMIT) {
        close();
        out.push_back(Envelope{"[" + line + "]", ++seq, true});
        continue;
      }
      if (!current.text.empty() && current.text.size() + 1 + line.size() + 2 > NOTICE_LIMIT) close();
      if (current.text.empty()) {
        current.seq = ++seq;
        current.text = head(current.seq);
      } else {
        current.text += ',';
      }
      current.text += line;
    }
    close();
    return out;
  }

  // One statement for a batch of envelopes, in their order: the stored ones get their payload
  // rows (ids drawn first, so that each notice can name its row) in the same statement, and so
  // are committed before any notice is delivered.
  void send(pg::Session& conn, const std::vector<Envelope>& envelopes) {
    for (std::size_t from = 0; from < envelopes.size(); from += NOTICES_PER_STATEMENT) {
      const std::size_t to = std::min(envelopes.size(), from + NOTICES_PER_STATEMENT);
      std::vector<std::string> texts, seqs, stored;
      for (std::size_t i = from; i < to; ++i) {
        texts.push_back(envelopes[i].text);
        seqs.push_back(std::to_string(envelopes[i].seq));
        stored.push_back(envelopes[i].stored ? "true" : "false");
      }
      notify_cluster(conn, CHANNEL, texts, seqs, stored, id);
    }
  }

  void publish_loop() {
    std::unique_ptr<pg::Lease> conn;
    for (;;) {
      std::vector<std::string> lines;
      {
        std::unique_lock lock(queue_mu);
        queue_cv.wait(lock, [&] { return !queue.empty(); });
        lines.swap(queue);
        queued_bytes = 0;
        dropping = false;
      }
      const std::vector<Envelope> envelopes = pack(lines);
      for (int attempt = 1;; ++attempt) {
        try {
          // The publisher's name tells the servers apart: "kovra_cluster_publisher <HTTP port>".
          if (!conn)
            conn = pg::connect(options.database_url,
                               {"SET TimeZone = 'UTC'", "SET application_name = 'kovra_cluster_publisher " +
                                                            std::to_string(options.port) + "'"},
                               std::chrono::seconds(10));
          send(*conn, envelopes);
          break;
        } catch (const std::exception& e) {
          conn.reset();
          if (attempt == 3) {
            platform::log::warn(CLUSTER_LOG,
                                "küme: " + std::to_string(envelopes.size()) + " bildirim gönderilemedi: " + e.what());
            break;
          }
          // A notice sent twice is dropped by its receivers (its number is not new to them).
          std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
        }
      }
      {
        std::lock_guard lock(queue_mu);
        done_lines += lines.size();
      }
      done_cv.notify_all();
    }
  }

  // ---- receiving ----

  // The listener only receives: what it gets goes to the dispatcher thread, which reads the
  // payload rows and the viewers of channels and delivers. A slow statement there leaves the
  // listening connection reading on (PostgreSQL's one notify queue is not held up by this server).
  void hand_on(std::vector<pg::Notification> batch) {
    std::size_t bytes = 0;
    for (const auto& n : batch) bytes += n.payload.size();
    {
      std::lock_guard lock(handed_mu);
      if (handed_bytes + bytes > MAX_QUEUED_BYTES) {
        if (!handed_dropping)
          platform::log::warn(CLUSTER_LOG, "küme: gelen bildirim kuyruğu dolu; bildirimler kayboluyor");
        handed_dropping = true;
        return;
      }
      handed_bytes += bytes;
      handed.push_back(Handed{std::move(batch), {}});
    }
    handed_cv.notify_one();
  }

  // Runs `step` on the dispatcher after what was handed on before it, and waits for it; what it
  // throws is thrown here.
  void run_on_dispatcher(std::function<void()> step) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
      std::lock_guard lock(handed_mu);
      handed.push_back(Handed{{}, [step = std::move(step), done] {
                                try {
                                  step();
                                  done->set_value();
                                } catch (...) {
                                  done->set_exception(std::current_exception());
                                }
                              }});
    }
    handed_cv.notify_one();
    finished.get();
  }

  void dispatch_loop() {
    for (;;) {
      std::deque<Handed> items;
      {
        std::unique_lock lock(handed_mu);
        handed_cv.wait(lock, [&] { return !handed.empty(); });
        items.swap(handed);
        handed_bytes = 0;
        handed_dropping = false;
      }
      // The batches that came together are received as one (their sockets written once); a step
      // runs between the batches before and after it.
      std::vector<pg::Notification> notices;
      const auto flush = [&] {
        if (notices.empty()) return;
        try {
          receive(notices);
        } catch (const std::exception& e) {
          platform::log::warn(CLUSTER_LOG, std::string("küme: bildirimler işlenemedi: ") + e.what());
        }
        notices.clear();
      };
      for (auto& item : items) {
        if (item.step) {
          flush();
          item.step();
          continue;
        }
        for (auto& n : item.batch) notices.push_back(std::move(n));
      }
      flush();
    }
  }

  // The notices of one wait, in their order; the payload rows they name are read in one query.
  void receive(const std::vector<pg::Notification>& batch) {
    struct Notice {
      std::string sender;
      json::Value value;
      std::string row;  // the payload row of a stored notice
    };
    std::vector<Notice> notices;
    std::vector<std::string> rows;
    for (const auto& n : batch) {
      auto v = json::parse(n.payload);
      if (!v || !v->is_object()) continue;
      const json::Value* s = find_member(*v, "s");
      const json::Value* q = find_member(*v, "q");
      if (!s || !s->is_string() || !q || !q->is_number_unsigned()) continue;
      const std::string& sender = s->get_ref<const std::string&>();
      if (sender == id) continue;
      const std::uint64_t number = q->get<std::uint64_t>();
      std::uint64_t& last = last_seq[sender];
      if (number <= last) continue;
      if (last != 0 && number != last + 1)
        platform::log::warn(CLUSTER_LOG, "küme: " + sender + " sunucusunun " + std::to_string(number - last - 1) +
                                             " bildirimi kayıp");
      last = number;
      Notice notice{sender, std::move(*v), {}};
      if (const json::Value* r = find_member(notice.value, "r"); r && r->is_number_integer()) {
        notice.row = json::write(*r);
        rows.push_back(notice.row);
      }
      notices.push_back(std::move(notice));
    }
    std::unordered_map<std::string, json::Value> stored;
    if (!rows.empty()) {
      try {
        pg::Lease lease = state.db->acquire();
        stored = read_cluster_payloads(lease, rows);
      } catch (const std::exception& e) {
        // The stored notices of the batch are lost (each is named below); the others go out.
        platform::log::warn(CLUSTER_LOG, std::string("küme: saklı bildirimler okunamadı: ") + e.what());
      }
    }
    ChannelNoticeMemo memo;
    // The sockets that several of these notices reach are written once for all of them.
    const sio::WakeTogether together;
    for (const auto& notice : notices) {
      const json::Value* lines = find_member(notice.value, "n");
      if (!notice.row.empty()) {
        auto it = stored.find(notice.row);
        if (it == stored.end()) {
          platform::log::warn(CLUSTER_LOG, "küme: " + notice.sender + " sunucusunun saklı bildirimi bulunamadı");
          continue;
        }
        lines = &it->second;
      }
      if (!lines || !lines->is_array()) continue;
      for (const auto& line : *lines) {
        try {
          dispatch(notice.sender, line, memo);
        } catch (const std::exception& e) {
          platform::log::warn(CLUSTER_LOG, std::string("küme: bildirim işlenemedi: ") + e.what());
        }
      }
    }
  }

  // `memo` carries the viewers of a channel from one "V" line to the next of the same channel. A
  // line of a kind the catalogue does not list is passed over.
  void dispatch(const std::string& sender, const json::Value& line, ChannelNoticeMemo& memo) {
    const std::string* letter = text_at(line, 0);
    if (!letter) return;
    const std::optional<ClusterNoticeKind> kind = cluster_notice_kind(*letter);
    if (kind != ClusterNoticeKind::channel_viewers) memo.forget();
    if (!kind) return;
    const auto ns = stream_of(state);
    if (*kind == ClusterNoticeKind::users) {
      const std::string* event = text_at(line, 1);
      if (!event || line.size() < 4 || !ns) return;
      const std::vector<std::string> ids = string_list(line[2]);
      if (!ids.empty()) ns->to_each("user:", ids).emit(*event, sio::Args{line[3]});
    } else if (*kind == ClusterNoticeKind::organization) {
      const std::string* event = text_at(line, 1);
      const std::string* org = text_at(line, 2);
      if (event && org && line.size() >= 4 && ns) ns->to("org:" + *org).emit(*event, sio::Args{line[3]});
    } else if (*kind == ClusterNoticeKind::channel_viewers) {
      deliver_channel_notice(state, line, memo);
    } else if (*kind == ClusterNoticeKind::disconnect) {
      const std::string* user = text_at(line, 1);
      if (user && ns) ns->disconnect_room("user:" + *user, true);
    } else if (*kind == ClusterNoticeKind::presence) {
      const std::string* user = text_at(line, 1);
      if (!user || line.size() < 3 || !line[2].is_boolean()) return;
      set_holder(*user, sender, line[2].get<bool>());
    } else if (*kind == ClusterNoticeKind::user_state || *kind == ClusterNoticeKind::user_state_cleared) {
      apply_user_state(line, *kind == ClusterNoticeKind::user_state_cleared);
    } else if (*kind == ClusterNoticeKind::rows_rewritten) {
      reload_mirror();
    } else if (*kind == ClusterNoticeKind::server_gone) {
      if (const std::string* gone = text_at(line, 1)) drop_server(*gone);
    } else if (*kind == ClusterNoticeKind::leaving) {
      // The sender leaves and has marked its row silent: a sweep takes it now, off this thread
      // (one server wins the row and takes the sender's sockets as closed).
      {
        std::lock_guard lock(left_mu);
        left.insert(sender);
      }
      runtime().spawn([impl = self.lock()] {
        if (!impl) return;
        try {
          impl->sweep();
        } catch (const std::exception& e) {
          platform::log::warn(CLUSTER_LOG, std::string("küme: ayrılan sunucu alınamadı: ") + e.what());
        }
      });
    } else if (auto h = handlers.find(static_cast<char>(*kind)); h != handlers.end()) {
      if (line.size() >= 2) h->second(state, line[1]);
    }
  }

  // ---- the presence mirror ----

  void set_holder(const std::string& user, const std::string& server, bool holds) {
    auto& presence = *state.presence;
    std::lock_guard lock(presence.mu);
    auto it = presence.remote.find(user);
    if (holds) {
      if (it == presence.remote.end()) {
        presence.remote.emplace(user, std::vector<std::string>{server});
        presence.remote_changed();
      } else if (std::find(it->second.begin(), it->second.end(), server) == it->second.end()) {
        it->second.push_back(server);
      }
      return;
    }
    if (it == presence.remote.end()) return;
    ++presence.remote_removals;
    std::erase(it->second, server);
    if (it->second.empty()) {
      presence.remote.erase(it);
      presence.remote_changed();
    }
  }

  void drop_server(const std::string& server) {
    auto& presence = *state.presence;
    std::lock_guard lock(presence.mu);
    bool changed = false;
    ++presence.remote_removals;
    for (auto it = presence.remote.begin(); it != presence.remote.end();) {
      std::erase(it->second, server);
      if (it->second.empty()) {
        it = presence.remote.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) presence.remote_changed();
  }

  // ["S", user, stamp, idle, activity or null] or ["X", user, stamp]: applied when newer than
  // what the registry holds of the user.
  void apply_user_state(const json::Value& line, bool clear) {
    const std::string* user = text_at(line, 1);
    if (!user || line.size() < 3 || !line[2].is_number_integer()) return;
    const std::int64_t stamp = line[2].get<std::int64_t>();
    if (!clear && (line.size() < 5 || !line[3].is_boolean())) return;
    auto& presence = *state.presence;
    std::lock_guard lock(presence.mu);
    auto& known = presence.state_stamps[*user];
    if (stamp <= known) return;
    known = stamp;
    const bool idle = !clear && line[3].get<bool>();
    if (idle)
      presence.idle.insert(*user);
    else
      presence.idle.erase(*user);
    if (!clear && line[4].is_object())
      presence.upsert_activity(*user, line[4]);
    else
      presence.remove_activities(*user);
  }

  // ---- this server's rows and the resynchronisation ----

  // Writes this server's presence rows from the registry's counts; no count changes meanwhile.
  void write_own_rows() {
    std::unique_lock lock(counting_mu);
    std::vector<std::string> users;
    std::vector<std::string> counts;
    {
      std::lock_guard registry(state.presence->mu);
      for (const auto& [user, count] : state.presence->connections) {
        users.push_back(user);
        counts.push_back(std::to_string(count));
      }
    }
    state.db->transaction([&](pg::Transaction& tx) { replace_cluster_sockets(tx, id, users, counts); });
    dirty = false;
  }

  // A server wrote its rows again (["W"]): what it holds is read afresh, since the notices of
  // the time its rows were missing may have said otherwise.
  void reload_mirror() {
    auto remote = remote_socket_holders(state, id);
    auto& presence = *state.presence;
    std::lock_guard lock(presence.mu);
    presence.remote = std::move(remote);
    ++presence.remote_removals;
    presence.remote_changed();
  }

  void resync() {
    write_own_rows();
    enqueue(ClusterNotice::rows_rewritten().take());
    auto remote = remote_socket_holders(state, id);
    std::vector<ClusterUserState> states = read_cluster_user_states(state);
    {
      auto& presence = *state.presence;
      std::lock_guard lock(presence.mu);
      presence.remote = std::move(remote);
      ++presence.remote_removals;
      presence.remote_changed();
      presence.idle.clear();
      presence.activities.clear();
      for (auto& [user, idle, activity, stamp] : states) {
        if (idle) presence.idle.insert(user);
        if (activity && activity->is_object()) presence.upsert_activity(user, std::move(*activity));
        auto& known = presence.state_stamps[user];
        known = std::max(known, stamp);
      }
    }
    for (const auto& step : resyncs) step(state);
  }

  void listen_loop(std::promise<void>* first) {
    for (;;) {
      try {
        auto listener = pg::Listener::open(options.database_url, {CHANNEL}, LISTENER_SETUP, std::chrono::seconds(10));
        // After the notices of the connection before have been dealt with.
        run_on_dispatcher([this] { resync(); });
        if (first) {
          first->set_value();
          first = nullptr;
        } else {
          platform::log::info(CLUSTER_LOG, "küme: dinleme bağlantısı yeniden açıldı; durum yeniden okundu");
        }
        for (;;) {
          std::vector<pg::Notification> batch = listener->wait(std::chrono::seconds(1));
          if (!batch.empty()) hand_on(std::move(batch));
        }
      } catch (const std::exception& e) {
        if (first) {
          first->set_exception(std::current_exception());
          return;
        }
        platform::log::warn(CLUSTER_LOG,
                            std::string("küme: dinleme bağlantısı koptu: ") + e.what() + "; yeniden bağlanılıyor");
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  }

  // ---- heartbeat and gone servers ----

  void insert_own_row(pg::Session& session) {
    insert_cluster_server(session, id, options.host, options.port, static_cast<long>(::getpid()), options.schema);
  }

  // Every local user's presence again (spawned; they batch).
  void republish_local_users() {
    std::vector<std::string> users;
    {
      std::lock_guard lock(state.presence->mu);
      for (const auto& [user, count] : state.presence->connections) users.push_back(user);
    }
    for (auto& user : users) runtime().spawn([s = state, user = std::move(user)] { publish_presence(s, user); });
  }

  void take_over(const std::string& gone, const std::string& where) {
    const std::vector<std::string> users = remove_cluster_sockets(state, gone);
    enqueue(ClusterNotice::server_gone(gone).take());
    drop_server(gone);
    bool said_leave = false;
    {
      std::lock_guard lock(left_mu);
      said_leave = left.erase(gone) != 0;
    }
    const std::string why = said_leave
                                ? std::string("ayrıldı")
                                : std::to_string(ops::CLUSTER_SILENCE_SECONDS) + " sn sessiz kaldı, gitmiş sayıldı";
    platform::log::info(CLUSTER_LOG, "küme: " + gone + " (" + where + ") " + why + "; " + std::to_string(users.size()) +
                                         " kullanıcının bağlantıları kapandı");
    const auto handle = state.io ? state.io->get() : nullptr;
    for (const auto& user : users) {
      bool connected = false;
      {
        std::lock_guard lock(state.presence->mu);
        connected = state.presence->connected_locked(user);
      }
      if (!connected && handle)
        for (const auto& feature : handle->features)
          if (feature.last_disconnect) feature.last_disconnect(state, user);
      runtime().spawn([s = state, user] { publish_presence(s, user); });
    }
    for (const auto& step : gones) step(state, gone);
  }

  // Takes the servers silent too long (or marked as left) as gone.
  void sweep() {
    for (const auto& [gone, where] : remove_silent_cluster_servers(state, ops::CLUSTER_SILENCE_SECONDS, id))
      take_over(gone, where);
  }

  void heartbeat_loop() {
    std::uint64_t tick = 0;
    for (;;) {
      std::this_thread::sleep_for(options.heartbeat);
      ++tick;
      try {
        std::unique_lock beat(heartbeat_mu);
        if (leaving) return;
        if (!write_cluster_heartbeat(state, id)) {
          // Taken as gone by the others (a database that did not answer): join again, with the
          // rows and the presence of this server's users.
          platform::log::warn(CLUSTER_LOG, "küme: bu sunucu gitmiş sayılmıştı; yeniden katılıyor");
          {
            pg::Lease lease = state.db->acquire();
            insert_own_row(lease);
          }
          write_own_rows();
          republish_local_users();
        }
        beat.unlock();
        sweep();
        if (dirty) write_own_rows();
        if (tick % 15 == 0) {
          delete_old_cluster_payloads(state, PAYLOAD_KEEP_SECONDS);
          delete_old_cluster_calls(state, ENDED_CALL_KEEP_SECONDS);
        }
      } catch (const std::exception& e) {
        platform::log::warn(CLUSTER_LOG, std::string("küme: yaşam sinyali yazılamadı: ") + e.what());
      }
    }
  }
};

std::shared_ptr<ClusterBus> ClusterBus::from_config(const AppConfig& config) {
  if (!config.cluster) return nullptr;
  Options options;
  options.database_url = config.database_url.value_or("");
  options.host = ops::cluster_host_name();
  options.port = std::atoi(config.port.c_str());
  options.schema = ops::migrations().empty() ? std::string() : std::string(ops::migrations().back().name);
  return std::make_shared<ClusterBus>(std::move(options));
}

ClusterBus::ClusterBus(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

ClusterBus::~ClusterBus() = default;

const std::string& ClusterBus::server_id() const { return impl_->id; }

void ClusterBus::on(ClusterNoticeKind kind, Handler handler) {
  const std::string letter = cluster_notice_letter(kind);
  if (cluster_notice_kind(letter) != kind) throw std::logic_error("küme: \"" + letter + "\" bildirim kataloğunda yok");
  if (received_by_bus(kind) || impl_->handlers.contains(letter.front()))
    throw std::logic_error("küme: \"" + letter + "\" bildiriminin zaten bir alıcısı var");
  impl_->handlers.emplace(letter.front(), std::move(handler));
}

std::vector<ClusterNoticeKind> ClusterBus::kinds_without_receiver() const {
  std::vector<ClusterNoticeKind> out;
  for (const ClusterNoticeKind kind : CLUSTER_NOTICE_KINDS)
    if (!received_by_bus(kind) && !impl_->handlers.contains(static_cast<char>(kind))) out.push_back(kind);
  return out;
}

void ClusterBus::on_resync(std::function<void(const AppState&)> step) { impl_->resyncs.push_back(std::move(step)); }

void ClusterBus::on_server_gone(std::function<void(const AppState&, const std::string&)> step) {
  impl_->gones.push_back(std::move(step));
}

void ClusterBus::start(const AppState& state) {
  if (const auto missing = kinds_without_receiver(); !missing.empty()) {
    std::string letters;
    for (const ClusterNoticeKind kind : missing) letters += (letters.empty() ? "" : ", ") + cluster_notice_letter(kind);
    throw std::logic_error("küme: alıcısı olmayan bildirimler: " + letters);
  }
  Impl& impl = *impl_;
  impl.state = state;
  impl.self = impl_;
  std::size_t others = 0;
  {
    pg::Lease lease = state.db->acquire();
    ops::ensure_cluster_schema(lease);
    auto tx = lease.begin();
    lock_cluster_key(*tx, static_cast<long long>(ADVISORY_KEY));
    others = ops::live_cluster_servers(*tx).size();
    // Alone: whatever calls and user states are stored belong to servers that are gone.
    if (others == 0) clear_left_by_gone_servers(*tx);
    impl.insert_own_row(*tx);
    tx->commit();
  }
  std::thread([impl = impl_] { impl->dispatch_loop(); }).detach();
  std::promise<void> first;
  std::future<void> listening = first.get_future();
  std::thread([impl = impl_, first = &first] { impl->listen_loop(first); }).detach();
  listening.get();
  std::thread([impl = impl_] { impl->publish_loop(); }).detach();
  std::thread([impl = impl_] { impl->heartbeat_loop(); }).detach();
  platform::log::info(CLUSTER_LOG, "küme kipi: sunucu " + impl.id + " (" + impl.options.host + ":" +
                                       std::to_string(impl.options.port) + ") katıldı; " + std::to_string(others) +
                                       " başka sunucu çalışıyor");
}

bool ClusterBus::leave(std::chrono::milliseconds wait) {
  Impl& impl = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  try {
    std::lock_guard beat(impl.heartbeat_mu);
    if (impl.leaving) return true;
    impl.leaving = true;
    mark_cluster_server_left(impl.state, impl.id);
  } catch (const std::exception& e) {
    platform::log::warn(CLUSTER_LOG, std::string("küme: ayrılış yazılamadı: ") + e.what());
    return false;
  }
  platform::log::info(CLUSTER_LOG, "küme: sunucu " + impl.id + " kurulumdan ayrılıyor");
  const std::uint64_t target = impl.enqueue(ClusterNotice::leaving().take());
  if (target == 0) return false;
  std::unique_lock lock(impl.queue_mu);
  return impl.done_cv.wait_until(lock, deadline, [&] { return impl.done_lines >= target; });
}

void ClusterBus::publish(ClusterNotice notice) {
  pg::after_commit([impl = impl_, line = std::move(notice).take()]() mutable { impl->enqueue(std::move(line)); });
}

std::shared_lock<std::shared_mutex> ClusterBus::counting() { return std::shared_lock(impl_->counting_mu); }

void ClusterBus::socket_counted(const AppState& state, const std::string& user_id, int delta, bool first_or_last) {
  // Leaving: the others have taken (or are taking) this server's rows; a row written now would
  // outlive it.
  if (impl_->leaving) return;
  try {
    count_cluster_sockets(state, impl_->id, user_id, delta);
  } catch (const std::exception& e) {
    impl_->dirty = true;
    platform::log::warn(CLUSTER_LOG, std::string("küme: bağlantı sayısı yazılamadı: ") + e.what());
  }
  if (first_or_last) publish(ClusterNotice::presence(user_id, delta > 0));
}

std::unordered_map<std::string, std::vector<std::string>> ClusterBus::remote_online(pg::Session& tx) {
  return remote_socket_holders(tx, impl_->id);
}

void ClusterBus::user_state_changed(const AppState& state, const std::string& user_id) {
  std::lock_guard order(impl_->state_mu[std::hash<std::string>{}(user_id) % impl_->state_mu.size()]);
  bool idle = false;
  std::optional<json::Value> activity;
  {
    std::lock_guard lock(state.presence->mu);
    idle = state.presence->idle.contains(user_id);
    activity = state.presence->activity_for(user_id);
  }
  const std::string activity_text = activity ? json::write(*activity) : std::string();
  try {
    const auto written =
        write_cluster_user_state(state, user_id, idle,
                                 activity ? std::optional<std::string_view>(activity_text) : std::nullopt);
    if (!written) return;
    const std::int64_t stamp = *written;
    {
      std::lock_guard lock(state.presence->mu);
      auto& known = state.presence->state_stamps[user_id];
      known = std::max(known, stamp);
    }
    publish(ClusterNotice::user_state(user_id, stamp, idle,
                                      activity ? std::optional<std::string_view>(activity_text) : std::nullopt));
  } catch (const std::exception& e) {
    platform::log::warn(CLUSTER_LOG, std::string("küme: kullanıcı durumu yazılamadı: ") + e.what());
  }
}

void ClusterBus::clear_user_states(const AppState& state, pg::Session& tx, const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return;
  const std::vector<std::pair<std::string, std::int64_t>> cleared = delete_cluster_user_states(tx, user_ids);
  {
    auto& presence = *state.presence;
    std::lock_guard lock(presence.mu);
    for (const auto& user : user_ids) {
      presence.idle.erase(user);
      presence.remove_activities(user);
    }
    for (const auto& [user, stamp] : cleared) {
      auto& known = presence.state_stamps[user];
      known = std::max(known, stamp);
    }
  }
  for (const auto& [user, stamp] : cleared) publish(ClusterNotice::user_state_cleared(user, stamp));
}

}  // namespace kovra
