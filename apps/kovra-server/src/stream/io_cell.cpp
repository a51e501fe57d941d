// The set-once cell of the socket.io server's handle.
#include "stream/io_cell.h"

#include "stream/stream_internal.h"

namespace kovra {

// Fills the cell once under the mutex; the atomic flag lets `get` answer null without locking
// before that.
void IoCell::set(std::shared_ptr<StreamHandle> handle) {
  std::lock_guard lock(mu_);
  if (filled_.load()) return;
  handle_ = std::move(handle);
  filled_.store(true);
}

std::shared_ptr<StreamHandle> IoCell::get() const {
  if (!filled_.load()) return nullptr;
  std::lock_guard lock(mu_);
  return handle_;
}

void IoCell::release() {
  // Declared before the lock, so the handle is destroyed after the mutex is unlocked.
  std::shared_ptr<StreamHandle> handle;
  std::lock_guard lock(mu_);
  handle.swap(handle_);
}

}  // namespace kovra
