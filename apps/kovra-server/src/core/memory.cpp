// The allocator's share of the server's memory: few malloc arenas, and freed memory handed back to
// the system after a wave of closed connections or a large request.
#include "core/memory.h"

#include "core/state.h"
#include "http/runtime.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kovra {

namespace {

constexpr int ARENAS = 2;
// Closed connections that make a wave, and the quiet that ends it.
constexpr std::uint64_t WAVE_CLOSES = 256;
constexpr std::chrono::milliseconds WAVE_QUIET{3000};
// When the second trim after a large request comes.
constexpr std::chrono::milliseconds AFTER_ANSWER{2000};

std::atomic<std::uint64_t> closes{0};
std::atomic<std::int64_t> last_close{0};
std::atomic<bool> trim_pending{false};

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's mallctl when the server runs on jemalloc (its normal build), else null.
Mallctl jemalloc_ctl() {
  static const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return mallctl;
}

// The free memory of every arena handed back to the system: through jemalloc's mallctl when the
// server runs on jemalloc, else through glibc's malloc_trim.
void trim() {
  if (const auto mallctl = jemalloc_ctl()) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
    return;
  }
  malloc_trim(0);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void trim_when_quiet() {
  runtime().after(WAVE_QUIET, [] {
    if (now_ms() - last_close.load() < WAVE_QUIET.count()) return trim_when_quiet();
    closes.store(0);
    trim_pending.store(false);
    runtime().spawn_blocking([] { trim(); });
  });
}

}  // namespace

void return_freed_memory() {
  try {
    runtime().spawn_blocking([] { trim(); });
    runtime().after(AFTER_ANSWER, [] { runtime().spawn_blocking([] { trim(); }); });
  } catch (...) {
    // A runtime that is stopping takes no more work; nothing is lost but the trim.
  }
}

void return_freed_memory_now() { trim(); }

namespace {

// The pages of the calling thread's stack below the frames in use, handed back to the system: a
// handler with deep calls or large locals leaves them resident for as long as the thread lives.
// The 64 KiB just below this frame stay, for the calls still to come.
void release_unused_stack() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto low = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < low + (64u << 10)) return;
  const auto end = (here - (64u << 10)) & ~(page - 1);
  if (end > low) madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

}  // namespace

void release_idle_thread_memory() noexcept {
  release_unused_stack();
  const auto mallctl = jemalloc_ctl();
  if (!mallctl) return;
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (mallctl("thread.arena", &arena, &size, nullptr, 0) != 0) return;
  const std::string purge = "arena." + std::to_string(arena) + ".purge";
  mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

void bound_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  mallopt(M_ARENA_MAX, ARENAS);
}

void note_connection_closed() {
  last_close.store(now_ms());
  if (closes.fetch_add(1) + 1 < WAVE_CLOSES || trim_pending.exchange(true)) return;
  trim_when_quiet();
}

}  // namespace kovra
