// Voice and video calls: the in-memory call state. Only what the connection of a socket needs is
// here so far; rooms, ringing and signalling join it later.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "http/runtime.h"

namespace kovra {

// In-memory call state, behind its own lock. The lock may be held while a call room's lock is
// taken, never the reverse; it is never held together with the presence lock, nor across a
// query, an emit or any other wait.
struct CallRegistry {
  std::mutex mu;
  // The pending call-leave task of each user whose last socket has closed: at most one per user.
  // A new socket of the user cancels it; a new last disconnect replaces (and cancels) it.
  std::unordered_map<std::string, platform::http::Timer> leave_timers;
};

}  // namespace kovra
