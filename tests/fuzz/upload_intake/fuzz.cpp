// The upload intake's streaming reader against the whole-body reader: the first byte of the input
// chooses the size of the pieces (1 to 256 bytes), the rest is the body. Any difference between
// the two answers, or between the verdict and the bytes written, is a crash.
#include "uploads/intake_oracle.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = kovra::intake_test::whole_body_answer(body);
  const auto streamed = kovra::intake_test::streamed_answer(body, piece);
  if (!(whole == streamed)) {
    std::fprintf(stderr, "whole: %u %s\nstreamed (pieces of %zu): %u %s\n", whole.status, whole.body.c_str(), piece,
                 streamed.status, streamed.body.c_str());
    std::abort();
  }
  return 0;
}
