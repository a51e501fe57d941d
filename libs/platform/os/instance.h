// One running instance per user and name: an abstract Unix socket that the first process binds
// and keeps for its whole life; a later start connects, sends one byte and learns that another
// instance runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::os {

struct InstanceClaim {
  bool first = false;  // this process now holds the name
  int listen_fd = -1;  // the held socket (first only); never closed by this library
};

// Binds the abstract socket "\0<name>-<uid>". When another process holds it, sends it one byte
// (failures ignored) and answers first = false. A socket that cannot be made at all also
// answers first = false, as if another instance held the name.
InstanceClaim claim_instance(std::string_view name);

// Serves a held claim: calls `on_signal` for every connection that sent at least one byte.
// Returns when accepting fails for another reason than an interruption.
void serve_instance_signals(int listen_fd, const std::function<void()>& on_signal);

// Names the calling thread; the name is cut to the 15 bytes the kernel keeps (never inside a
// UTF-8 sequence).
void set_current_thread_name(std::string_view name);

}  // namespace platform::os
