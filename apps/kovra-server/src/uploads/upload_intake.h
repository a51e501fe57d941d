// The upload intake's reading of its body: the JSON object scanned as it arrives, the data URL's
// Base64 text decoded on the way, every check of the intake made as the bytes pass.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovra {

inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 262144000;
// How many decoded bytes the content sniffer looks at.
inline constexpr std::size_t UPLOAD_HEAD_BYTES = 4096;

// The default for a missing value and for null, false, 0 and ""; otherwise String() of it.
std::string js_string_or(const platform::json::Value* value, std::string_view fallback);

// Base64 in the standard and the URL-safe alphabet, also mixed: the first "=" ends the text,
// other bytes outside the alphabets are skipped, and bits short of a whole byte at the end are
// dropped.
std::string decode_base64_lenient(std::string_view text);
// decode_base64_lenient into `out`, which may be `text.data()` itself or lie before it: the bytes
// written never overtake the text still to be read. Returns the count written. With `line_break`
// given, it is set when the text holds a line feed, a carriage return, U+2028 or U+2029, also
// after the "=" that ends the decoding.
std::size_t decode_base64_lenient_into(std::string_view text, char* out, bool* line_break = nullptr);

// Where the Base64 text of a data URL begins: "data:", a media type without ";", ";base64," and
// at least one character; none when the text is no such data URL. The Base64 text must also lie
// on one line, which the decoder checks.
std::optional<std::size_t> data_url_base64_start(std::string_view text);

// The display name of an upload from its "name" member: control characters and the nine
// characters no file name may hold become "_", cut to 180 UTF-16 units; "dosya" when empty.
std::string upload_display_name(const platform::json::Value* name);
// The declared type from the "type" member, cut to 120 UTF-16 units.
std::string upload_declared_type(const platform::json::Value* type);

// What the intake decides about a body, in the order of its checks: a body that is no JSON, a
// member holding U+0000, a "data" member that is no data URL on one line, a decoded size of 0
// or over MAX_UPLOAD_BYTES; otherwise the file is to be stored.
struct IntakeVerdict {
  enum class Kind { stored, bad_json, nul_member, invalid_file, file_size };
  Kind kind = Kind::invalid_file;
  platform::json::ParseError fault;  // bad_json
  std::string member;                // nul_member: the member's name
  // stored:
  std::string name;      // the display name
  std::string declared;  // the declared type
  std::uint64_t size = 0;
  std::string head;  // the first UPLOAD_HEAD_BYTES decoded bytes

  bool operator==(const IntakeVerdict&) const;
};

// Throws the answer to a verdict other than `stored`: the body's JSON fault as read_json_body
// answers it, the VALIDATION_ERROR naming the member, INVALID_FILE or FILE_SIZE.
void throw_intake_refusal(const IntakeVerdict& verdict);

// Where the decoded bytes of the data URL go while the body is read.
class IntakeOutput {
 public:
  virtual ~IntakeOutput() = default;
  // A later "data" member replaces the one before: what was written so far does not count.
  virtual void restart() = 0;
  // The next decoded bytes, in blocks of up to a quarter MiB; never more than MAX_UPLOAD_BYTES
  // in all since the last restart.
  virtual void append(std::string_view bytes) = 0;
};

// Reads an upload's body in pieces of any size, holding no more of it than a block of decoded
// bytes, the "name" and "type" members and the names of the top-level members. Gives the
// verdict that reading the whole body as a JSON object would give (read_json_body's rules: a
// blank body is an empty object, the last member of a name counts), and writes the decoded bytes
// of the last string "data" member to the output as they come. A "data" member of another JSON
// type is decoded at the end, from its String() form, and written then.
class UploadIntakeReader {
 public:
  explicit UploadIntakeReader(IntakeOutput& output);
  ~UploadIntakeReader();
  UploadIntakeReader(const UploadIntakeReader&) = delete;
  UploadIntakeReader& operator=(const UploadIntakeReader&) = delete;

  void feed(std::string_view bytes);
  // Once, after the last piece.
  IntakeVerdict finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kovra
