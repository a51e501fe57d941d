// The places of a server's connections: a bound on those from one address, a bound on all of them,
// and the list of the connections that hold no request, from which the longest idle are closed to
// make room for new connections once all the places are taken.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace platform::http {

class Places;

// One connection's place, given back when the last holder lets it go. The connection says when it
// holds no request (idle) and when it holds one again (busy), on its own executor.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  Admission(std::shared_ptr<Places> places, std::string address);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

  // The connection holds no request from now on: to make room, its place may be taken back by
  // `close`, run on `executor`, which ends the connection (or finds it ending) and says true, or
  // says false when the connection holds a request again by then.
  void idle(boost::asio::any_io_executor executor, std::function<bool()> close);
  // It holds a request: it keeps its place.
  void busy();

 private:
  friend class Places;
  std::shared_ptr<Places> places_;
  std::string address_;
  void list();
  // guarded by the places' mutex
  bool idle_ = false;     // the connection holds no request
  bool closing_ = false;  // taken off the idle list to be closed
  bool listed_ = false;   // on the idle list: idle and not closing
  std::list<Admission*>::iterator place_;
  boost::asio::any_io_executor executor_;
  std::function<bool()> close_;
};

class Places : public std::enable_shared_from_this<Places> {
 public:
  // `per_address`: connections from one address at once; `total`: all connections at once; 0: no
  // bound.
  Places(std::size_t per_address, std::size_t total) : per_address_(per_address), total_(total) {}

  // A place for a new connection from `address`; null when that address has all its places taken.
  // It is given even when all the server's places are taken: make_room() then takes one back.
  std::shared_ptr<Admission> admit(const std::string& address);

  // Once all the places are taken (those of connections being closed aside), closes connections
  // that hold no request, the longest idle first, until one place is free again. False when none
  // is: every connection holds a request. Without a bound on all connections, true.
  bool make_room();
  // Closes connections that hold no request, the longest idle first, until `n` are being closed
  // (for descriptors that run short). Without a bound on all connections, none.
  void shed(std::size_t n);
  // Whether connections are being closed to make room.
  bool closing() const;

  // Connections with a place, and of them those that hold no request.
  std::size_t open() const;
  std::size_t idle() const;

 private:
  friend class Admission;
  struct Close;
  void take_longest_idle(std::vector<Close>& closes);
  static void run(std::vector<Close>& closes);

  const std::size_t per_address_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> addresses_;  // connections open, per remote address
  std::size_t open_ = 0;
  std::size_t closing_ = 0;     // taken off the idle list to be closed, not gone yet
  std::list<Admission*> idle_;  // the longest idle first
};

}  // namespace platform::http
