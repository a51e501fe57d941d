// The allocator's share of the server's memory: few malloc arenas, and freed memory handed back
// to the system after a wave of closed connections or a large request.
#pragma once

#include <cstddef>

namespace kovra {

// Bounds the number of malloc arenas, before the threads start: with one arena per thread that
// ever contended, memory freed in one thread's arena stays there while others grow, and the
// resident size creeps up from one wave of connections to the next. MALLOC_ARENA_MAX in the
// environment, when set, is left to decide. (glibc's allocator only: the normal build allocates
// through jemalloc, whose arenas share their free pages and hand them back after a while.)
void bound_allocator_arenas();

// A connection closed. Once many have closed since the last time, the free memory of every arena
// is handed back to the system as soon as no connection has closed for a few seconds (on the
// blocking pool of the runtime).
void note_connection_closed();

// A request that held tens of megabytes has let them go: the free memory of every arena is handed
// back to the system now and once more a little later, when the answer has been written (on the
// blocking pool of the runtime). Without it the allocator keeps the freed memory for good.
void return_freed_memory();
// The free memory of every arena handed back to the system at once, on the calling thread: for a
// handler that has just let a large part of its request go and goes on with the rest.
void return_freed_memory_now();

// For a thread that has gone idle: the objects the allocator keeps cached for this thread alone go
// back to its arena, the arena's free pages and the unused depth of the thread's stack to the
// system. A worker thread that handled a burst (a wave of connects, a fan-out) would otherwise keep
// up to about a megabyte cached and its stack's high-water mark for as long as it waits, and the
// server has dozens of them.
void release_idle_thread_memory() noexcept;

// Calls return_freed_memory when it goes out of scope, if the request's body had at least
// LARGE_REQUEST_BYTES: declared first in a handler, it runs after the handler's other locals are
// gone.
inline constexpr std::size_t LARGE_REQUEST_BYTES = 8u << 20;
class ReturnFreedMemory {
 public:
  explicit ReturnFreedMemory(std::size_t body_bytes) : large_(body_bytes >= LARGE_REQUEST_BYTES) {}
  ReturnFreedMemory(const ReturnFreedMemory&) = delete;
  ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
  ~ReturnFreedMemory() {
    if (large_) return_freed_memory();
  }

 private:
  bool large_;
};

}  // namespace kovra
