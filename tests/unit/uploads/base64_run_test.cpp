// The vector forms of the intake's Base64 run against its scalar form, on texts around every
// place of a vector step; the lenient decoding built on it is held to the reading byte by byte in
// upload_rules_test.cpp.
#include "uploads/base64_run.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kovra {
namespace {

const std::string DIGITS = "QUJDRGVmZ2hpams0NTY3+/-_zyxwvu9876";

// `length` digits of both alphabets, varied so that every lane of a step holds different ones.
std::string digits(std::size_t length) {
  std::string text;
  for (std::size_t k = 0; k < length; ++k) text.push_back(DIGITS[(k * 7 + k / DIGITS.size()) % DIGITS.size()]);
  return text;
}

struct Outcome {
  Base64Run run;
  std::string out;  // the whole output buffer: bytes past the written ones must stay as they were
  bool operator==(const Outcome& o) const {
    return run.read == o.run.read && run.written == o.run.written && out == o.out;
  }
};

Outcome apart(const Base64RunForm& form, const std::string& text) {
  std::string out(text.size() + 32, '\x5a');
  const Base64Run run = form.decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return {run, out};
}

Outcome in_place(const Base64RunForm& form, const std::string& text) {
  std::string buffer = text;
  const Base64Run run =
      form.decode(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), buffer.data());
  return {run, buffer};
}

// Every form gives the scalar form's answer, apart and in place.
void expect_forms_agree(const std::string& text, const std::string& label) {
  const auto forms = base64_run_forms();
  const Outcome scalar = apart(forms[0], text), scalar_in_place = in_place(forms[0], text);
  for (std::size_t k = 1; k < forms.size(); ++k) {
    ASSERT_TRUE(apart(forms[k], text) == scalar) << forms[k].name << " " << label;
    ASSERT_TRUE(in_place(forms[k], text) == scalar_in_place) << forms[k].name << " in place " << label;
  }
}

TEST(Base64Run, TheScalarFormStopsAtTheFirstStepWithAStranger) {
  const struct {
    std::string text;
    std::size_t read;
    std::string bytes;
  } cases[] = {
      {"", 0, ""},
      {"QUJDQUJ", 0, ""},
      {"QUJDQUJD", 8, "ABCABC"},
      {"QUJDQUJDQUJ", 8, "ABCABC"},
      {"-_-_+/+/", 8, "\xFB\xFF\xBF\xFB\xFF\xBF"},
      {"QUJDQUJ=QUJDQUJD", 0, ""},
      {"QUJDQUJDQQ==QUJD", 8, "ABCABC"},
  };
  for (const auto& c : cases) {
    std::string out(c.text.size(), '\0');
    const Base64Run run =
        base64_run_forms()[0].decode(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), out.data());
    EXPECT_EQ(run.read, c.read) << c.text;
    EXPECT_EQ(out.substr(0, run.written), c.bytes) << c.text;
  }
}

TEST(Base64Run, VectorFormsAnswerAsTheScalarOne) {
  // Each byte value in each of the first 96 places of a text of 128 digits: a stranger ends the
  // run at its step, a digit of either alphabet is decoded in every lane.
  const std::string run = digits(128);
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 96; ++at) {
      std::string text = run;
      text[at] = static_cast<char>(b);
      expect_forms_agree(text, "byte " + std::to_string(b) + " at " + std::to_string(at));
    }
  }
  // Every length from 0 to 100, with a stranger or padding at every place.
  const std::string_view strangers[] = {"=", "==", " ", "\n", "\xE2\x80\xA8", "\x80", std::string_view("\0", 1),
                                        ".", ","};
  for (std::size_t length = 0; length <= 100; ++length) {
    const std::string text = digits(length);
    expect_forms_agree(text, "length " + std::to_string(length));
    for (std::size_t at = 0; at < length; ++at) {
      for (std::string_view stranger : strangers) {
        std::string with = text;
        with.insert(at, stranger);
        expect_forms_agree(with, "length " + std::to_string(length) + " at " + std::to_string(at));
      }
    }
  }
}

}  // namespace
}  // namespace kovra
