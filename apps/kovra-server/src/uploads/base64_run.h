// The run of whole Base64 groups that the upload intake decodes in bulk: digits of the standard
// and the URL-safe alphabet, also mixed, eight at a time while every one of them is a digit. The
// byte-wise reading around it (the "=", the skipped bytes, the line breaks) stays with its callers.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kovra {

struct Base64Run {
  std::size_t read = 0;     // bytes of the text taken, a multiple of 8
  std::size_t written = 0;  // bytes decoded, 6 for every 8 read
};

// Decodes the steps of eight bytes at the start of in[0, n) while all eight are digits; stops
// before the first step that holds another byte or that the text cannot fill. Writes exactly
// `written` bytes to `out`, never ahead of what it has read: `out` may be `in` itself or lie
// before it. Takes the widest form this processor runs (AVX2, SSSE3, else the scalar one); every
// form gives the same answer.
Base64Run decode_base64_run(const unsigned char* in, std::size_t n, char* out);

// One group of four digits at `in` to its three bytes at `out`; false, with nothing written, when
// one of the four is no digit.
bool decode_base64_group(const unsigned char* in, char* out);

// Each form of decode_base64_run that this processor runs, the scalar one first: for the tests
// that hold the vector forms to the scalar one.
struct Base64RunForm {
  std::string_view name;
  Base64Run (*decode)(const unsigned char* in, std::size_t n, char* out);
};
std::span<const Base64RunForm> base64_run_forms();

}  // namespace kovra
