// The set-once cell that holds the socket.io server's "/stream" side once the server has mounted
// it; the emit helpers read it and send nothing while it is empty.
#pragma once

#include "core/state.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kovra {

// The set-once cell for the socket.io server handle. Readers that find it empty send nothing.
struct StreamHandle;  // the socket.io server's "/stream" side; defined with the namespace
struct IoCell {
  // Keeps the first handle it receives; later ones are dropped.
  void set(std::shared_ptr<StreamHandle> handle);
  std::shared_ptr<StreamHandle> get() const;
  // Empties the cell when the server fails before it serves: the handle holds the state, and so
  // this cell, and is freed only once the cell lets it go.
  void release();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<StreamHandle> handle_;
  std::atomic<bool> filled_{false};
};
// The state's `io` slot holds it.
template <>
struct SlotContent<IoSlot> {
  using type = IoCell;
};

}  // namespace kovra
