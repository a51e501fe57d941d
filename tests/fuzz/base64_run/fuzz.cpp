// Every vector form of the intake's run of whole Base64 groups against the scalar form, on the
// text itself and in place. The first byte of the input chooses how the rest becomes the text:
// below 128 it is the text as it stands; otherwise each byte below 0xF0 becomes one of the 66
// digits of both alphabets and each other byte a byte that is no digit, so that long runs with
// strangers among them come often. The first byte's low five bits also move the text against the
// vector width.
#include "uploads/base64_run.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
constexpr char STRANGERS[] = "= \n\r\t.,:@[`{\x7f\x80\xe2\xff";

struct Outcome {
  kovra::Base64Run run;
  std::string out;  // the output buffer whole, its bytes past the written ones included
};

Outcome decode(const kovra::Base64RunForm& form, const std::string& text, std::size_t shift) {
  std::string out(shift + text.size(), '\x5a');
  const auto run = form.decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data() + shift);
  return {run, out};
}

Outcome decode_in_place(const kovra::Base64RunForm& form, const std::string& text, std::size_t shift) {
  std::string buffer = std::string(shift, '\x5a') + text;
  const auto run =
      form.decode(reinterpret_cast<const unsigned char*>(buffer.data()) + shift, text.size(), buffer.data());
  return {run, buffer};
}

[[noreturn]] void differ(const char* form, const char* how, const Outcome& scalar, const Outcome& other) {
  std::fprintf(stderr, "%s %s: scalar read %zu wrote %zu, it read %zu wrote %zu; outputs %s\n", form, how,
               scalar.run.read, scalar.run.written, other.run.read, other.run.written,
               scalar.out == other.out ? "equal" : "differ");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t shift = data[0] & 31;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] >= 128) {
    for (char& c : text) {
      const auto b = static_cast<unsigned char>(c);
      c = b < 0xF0 ? DIGITS[b % 66] : STRANGERS[b - 0xF0];
    }
  }
  const auto forms = kovra::base64_run_forms();
  const Outcome scalar = decode(forms[0], text, shift);
  const Outcome scalar_in_place = decode_in_place(forms[0], text, shift);
  for (std::size_t k = 1; k < forms.size(); ++k) {
    const std::string name(forms[k].name);
    const Outcome apart = decode(forms[k], text, shift);
    if (apart.run.read != scalar.run.read || apart.run.written != scalar.run.written || apart.out != scalar.out) {
      differ(name.c_str(), "apart", scalar, apart);
    }
    const Outcome in_place = decode_in_place(forms[k], text, shift);
    if (in_place.run.read != scalar_in_place.run.read || in_place.run.written != scalar_in_place.run.written ||
        in_place.out != scalar_in_place.out) {
      differ(name.c_str(), "in place", scalar_in_place, in_place);
    }
  }
  return 0;
}
