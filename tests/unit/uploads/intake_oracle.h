// The upload intake's answer to a body two ways: by the streaming reader fed in pieces, and by
// the whole-body reader (read_json_body's parse_json_body, then the data URL and its decoding
// on the whole text), which is the oracle of the streaming one.
#pragma once

#include "core/body.h"
#include "core/error.h"
#include "json/json.h"
#include "uploads/upload_intake.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::intake_test {

// A refusal's status and body, or what is stored (status 201).
struct Answer {
  unsigned status = 0;
  std::string body;  // the refusal's JSON
  std::string name, declared, bytes;

  bool operator==(const Answer&) const = default;
};

inline Answer refusal(const IntakeVerdict& verdict) {
  try {
    throw_intake_refusal(verdict);
  } catch (const ApiError& e) {
    return Answer{e.status, json::write(e.body), {}, {}, {}};
  }
  return Answer{0, "no refusal", {}, {}, {}};
}

inline Answer refusal(IntakeVerdict::Kind kind) {
  IntakeVerdict verdict;
  verdict.kind = kind;
  return refusal(verdict);
}

inline Answer whole_body_answer(std::string_view body) {
  json::Value object;
  try {
    object = parse_json_body(body);
  } catch (const ApiError& e) {
    return Answer{e.status, json::write(e.body), {}, {}, {}};
  }
  std::string text = js_string_or(find_member(object, "data"), "");
  const auto start = data_url_base64_start(text);
  if (!start) return refusal(IntakeVerdict::Kind::invalid_file);
  bool line_break = false;
  std::string bytes = decode_base64_lenient(std::string_view(text).substr(*start));
  decode_base64_lenient_into(std::string_view(text).substr(*start), text.data(), &line_break);
  if (line_break) return refusal(IntakeVerdict::Kind::invalid_file);
  if (bytes.empty() || bytes.size() > MAX_UPLOAD_BYTES) return refusal(IntakeVerdict::Kind::file_size);
  return Answer{201,
                {},
                upload_display_name(find_member(object, "name")),
                upload_declared_type(find_member(object, "type")),
                std::move(bytes)};
}

// Keeps what the reader writes, as the stored file would hold it.
class MemoryOutput : public IntakeOutput {
 public:
  void restart() override { bytes.clear(); }
  void append(std::string_view more) override { bytes.append(more); }
  std::string bytes;
};

// The streaming reader's answer with the body fed in pieces of `piece` bytes. The verdict's size
// and head are checked against what was written; a mismatch answers status 1.
inline Answer streamed_answer(std::string_view body, std::size_t piece) {
  MemoryOutput out;
  UploadIntakeReader reader(out);
  for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(body.substr(at, piece));
  const IntakeVerdict verdict = reader.finish();
  if (verdict.kind != IntakeVerdict::Kind::stored) return refusal(verdict);
  if (verdict.size != out.bytes.size() || verdict.head != out.bytes.substr(0, UPLOAD_HEAD_BYTES)) {
    return Answer{1, "size or head differ from the bytes written", {}, {}, {}};
  }
  return Answer{201, {}, verdict.name, verdict.declared, std::move(out.bytes)};
}

}  // namespace kovra::intake_test
