// The wall clock in milliseconds.
#include "core/clock.h"

#include <chrono>

namespace kovra {

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kovra
