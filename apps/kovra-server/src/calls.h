// Voice and video calls.
#pragma once

#include <mutex>

namespace kovra {

// In-memory call state, behind its own lock.
struct CallRegistry {
  std::mutex mu;
};

}  // namespace kovra
