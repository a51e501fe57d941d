// The allocator's share of the server's memory: few malloc arenas, and freed memory handed back
// to the system after a wave of closed connections.
#pragma once

namespace kovra {

// Bounds the number of malloc arenas, before the threads start: with one arena per thread that
// ever contended, memory freed in one thread's arena stays there while others grow, and the
// resident size creeps up from one wave of connections to the next. MALLOC_ARENA_MAX in the
// environment, when set, is left to decide.
void bound_allocator_arenas();

// A connection closed. Once many have closed since the last time, the free memory of every arena
// is handed back to the system as soon as no connection has closed for a few seconds (on the
// blocking pool of the runtime).
void note_connection_closed();

}  // namespace kovra
