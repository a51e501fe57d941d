// The streaming intake reader against the whole-body reader: every body of the tables is fed in
// pieces of every size from one byte to the whole body (the large ones in sizes spread up to
// 1 MiB), and each answer must be the whole-body reader's and the one the table expects.
#include "intake_oracle.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using intake_test::Answer;
using intake_test::streamed_answer;
using intake_test::whole_body_answer;
using namespace std::string_literals;

// "201 <stored bytes>" or "<status> <the refusal's JSON>".
std::string brief(const Answer& a) {
  // The three stored fields are joined by "|" in the layout that stored() builds, so one text
  // comparison covers the name, the declared type and the bytes. A body that decodes to ABC with
  // no name or type gives "201 dosya|application/octet-stream|ABC".
  return std::to_string(a.status) + " " + (a.status == 201 ? a.name + "|" + a.declared + "|" + a.bytes : a.body);
}

const std::string INVALID_FILE = R"(400 {"code":"INVALID_FILE","message":"Dosya verisi geçersiz."})";
// Also the expected answer when the prefix is good and the text is not empty but decodes to no
// byte, as with "====", a lone "Q" or "!!". A text with nothing after the comma is INVALID_FILE
// instead.
const std::string FILE_SIZE = R"(400 {"code":"FILE_SIZE","message":"Dosya 250 MB sınırını aşıyor."})";
// The fault is pasted in as it stands, so a caller must pass it already escaped for JSON. That is
// why the control character row writes four backslashes in an ordinary literal: two reach the JSON
// text and stand for one in the message.
std::string bad_json(std::string_view fault) {
  return R"(400 {"message":")" + std::string(fault) + R"(","error":"Bad Request","statusCode":400})";
}
// The defaults are the name and type expected when the body gives neither, so most rows need to
// state only the decoded bytes.
std::string stored(std::string_view bytes, std::string_view name = "dosya",
                   std::string_view declared = "application/octet-stream") {
  return "201 " + std::string(name) + "|" + std::string(declared) + "|" + std::string(bytes);
}
std::string nul_in(std::string_view member) {
  return R"(400 {"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":")" +
         std::string(member) + R"("})";
}

// Feeds `body` in every piece size in `sizes` and expects the whole-body answer, which must be
// `expected`.
void expect_everywhere(const std::string& body, const std::string& expected, const std::vector<std::size_t>& sizes,
                       const std::string& label) {
  const Answer whole = whole_body_answer(body);
  // The whole-body answer is checked against the table before it serves as the measure for the
  // pieces. A failed ASSERT leaves only this function, so the caller's loop goes on with its next
  // case.
  ASSERT_EQ(brief(whole), expected) << label;
  for (std::size_t piece : sizes) {
    const Answer streamed = streamed_answer(body, piece);
    if (streamed != whole) {
      // The answer is cut to 300 bytes because a stored one may carry more than a MiB of decoded
      // data.
      ADD_FAILURE() << label << " in pieces of " << piece << ": " << brief(streamed).substr(0, 300);
      // The first piece size that differs ends the case, so one fault does not repeat for each
      // remaining size.
      return;
    }
  }
}

// For an empty body the loop adds nothing, and the last entry alone makes sure that it is still
// fed once. For the short table bodies that entry is a piece larger than the whole body.
std::vector<std::size_t> every_size_up_to(std::size_t n) {
  std::vector<std::size_t> sizes;
  for (std::size_t k = 1; k <= n; ++k) sizes.push_back(k);
  sizes.push_back(1 << 20);
  return sizes;
}

TEST(UploadIntakeReader, AnswersAsTheWholeBodyReaderInPiecesOfEverySize) {
  // With the outer object, 126 arrays make 127 levels, the deepest nesting that is accepted.
  const std::string deep_ok =
      R"({"x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"data":"data:;base64,QUJD"})";
  // One array more makes 128 levels. The text before the arrays is 32 bytes long, so the 127th
  // bracket stands at column 159, which is where the table expects the refusal.
  const std::string too_deep =
      R"({"data":"data:;base64,QUJD","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The rows also fix which finding wins. Broken JSON is reported even where the data member is
  // absent or was good, and a later data member replaces an earlier one whatever either held: 5
  // and then a data URL is stored, the reverse is refused.
  const struct {
    // Columns in the expected faults count bytes from 1 on the current line. A raw line break
    // after "QU" is reported where it stands, at column 25, but an ill-formed byte in the same
    // place is reported at the string's closing quote, column 28.
    std::string body, expected;
  } cases[] = {
      // Stored: the fields in any order, the data before the name and the type.
      {R"({"data":"data:;base64,QUJD"})", stored("ABC")},
      {R"({"data":"data:image/png;base64,QUJD","type":"image/png","name":"a.txt"})",
       stored("ABC", "a.txt", "image/png")},
      {R"({"type":"x","data":"data:;base64,QUJD","name":["a","b"]})", stored("ABC", "a,b", "x")},
      {"\r\n { \"data\" :\t\"data:\\n;base64, Q U\\tJD \" ,\n\"name\":{\"k\":[1,2.5e3,-0,true,null]} }\n ",
       stored("ABC", "[object Object]")},
      {R"({"data":"data:;base64,QU\u004aD","name":"\ud83d\ude00\u0041"})", stored("ABC", "😀A")},
      {R"({"data":"data:;base64,QQ==QUJD"})", stored("A")},
      {R"({"data":"data:;base64,ş!-_-_+/+/\/"})", stored("\xfb\xff\xbf\xfb\xff\xbf")},
      {R"({"data":"data:;base64,QUI"})", stored("AB")},
      {R"({"data":"data:;base64,QUJD\u2027"})", stored("ABC")},
      {R"({"data":["data:;base64,QUJD"]})", stored("ABC")},
      {R"({"data":5,"data":"data:;base64,QUJD"})", stored("ABC")},
      {R"({"data":"data:;base64,QUJD","data":"data:;base64,QQ"})", stored("A")},
      {R"({"data":"data:;base64,QUJDRA","x":99999999999999999999999,"y":-1.5E-7})", stored("ABCD")},
      {deep_ok, stored("ABC")},
      // Refused for the data text.
      {R"({"data":"data:;base64,QUJD","data":5})", INVALID_FILE},
      {R"({"x":{"data":"data:;base64,QUJD"}})", INVALID_FILE},
      {R"({"data":"DATA:;base64,QUJD"})", INVALID_FILE},
      {R"({"data":"data:a;b;base64,QUJD"})", INVALID_FILE},
      {R"({"data":"data:;base64,"})", INVALID_FILE},
      {R"({"data":"data:;base64,QU\nJD"})", INVALID_FILE},
      {R"({"data":"data:;base64,QQ==\r"})", INVALID_FILE},
      {R"({"data":"data:;base64,QUJD\u2028"})", INVALID_FILE},
      {R"({"data":"data:;base64,QQ==)"
       "\xe2\x80\xa9"
       R"("})",
       INVALID_FILE},
      {R"({"data":"data:;bas"})", INVALID_FILE},
      {R"({"data":true})", INVALID_FILE},
      {R"([{"data":"data:;base64,QUJD"}])", INVALID_FILE},
      {"\f \n", INVALID_FILE},
      {"", INVALID_FILE},
      {R"({"data":"data:;base64,===="})", FILE_SIZE},
      {R"({"data":"data:;base64,Q"})", FILE_SIZE},
      {R"({"data":["data:;base64,!!"]})", FILE_SIZE},
      // Refused as JSON, also after a good data text, and before the checks of the data.
      {R"({"data":"data:;base64,QUJD)", bad_json("EOF while parsing a string at line 1 column 26")},
      {R"({"data":"data:;base64,QUJD")", bad_json("EOF while parsing an object at line 1 column 27")},
      {"{\"data\":\"data:;base64,QU\xff"
       "JD\"}",
       bad_json("invalid unicode code point at line 1 column 28")},
      {"{\"data\":\"data:;base64,QUJD\",\n\"x\":\"\xc3\"}", bad_json("invalid unicode code point at line 2 column 7")},
      {"{\"data\":\"data:;base64,QU\nJD\"}",
       bad_json("control character (\\\\u0000-\\\\u001F) found while parsing a string at line 1 column 25")},
      {R"({"data":"data:;base64,QUJD",})", bad_json("trailing comma at line 1 column 29")},
      {R"({"data":"data:;base64,QUJD"} x)", bad_json("trailing characters at line 1 column 30")},
      {R"({"data":"data:;base64,QUJD" "name"})", bad_json("expected `,` or `}` at line 1 column 29")},
      {R"({"data" "data:;base64,QUJD"})", bad_json("expected `:` at line 1 column 9")},
      {R"({data:1})", bad_json("key must be a string at line 1 column 2")},
      {R"({"data":"data:;base64,QU\xJD"})", bad_json("invalid escape at line 1 column 26")},
      {R"({"data":"data:;base64,QUJD","n":[1,2)", bad_json("EOF while parsing a list at line 1 column 36")},
      {R"({"data":"data:;base64,QUJD","n":[1,])", bad_json("trailing comma at line 1 column 36")},
      {R"({"data":"data:;base64,QUJD","n":1e999})", bad_json("number out of range at line 1 column 37")},
      {R"({"data":"data:;base64,QUJD","n":-2.5e999})", bad_json("number out of range at line 1 column 40")},
      {R"({"data":"data:;base64,QUJD","n":[1e308,-0.0e-999]})", stored("ABC")},
      {R"({"data":"data:;base64,QUJD","n":01})", bad_json("invalid number at line 1 column 34")},
      {R"({"data":"data:;base64,QUJD","n":-})", bad_json("invalid number at line 1 column 34")},
      {R"({"data":"data:;base64,QUJD","n":1.})", bad_json("invalid number at line 1 column 35")},
      {R"({"data":"data:;base64,QUJD","n":1e)", bad_json("EOF while parsing a value at line 1 column 34")},
      {R"({"data":"data:;base64,QUJD","n":tru)", bad_json("EOF while parsing a value at line 1 column 35")},
      {R"({"data":"data:;base64,QUJD","n":nul1})", bad_json("expected ident at line 1 column 36")},
      {R"({"data":"data:;base64,QUJD","n":+1})", bad_json("expected value at line 1 column 33")},
      {R"({"name":"\udc00","data":"data:;base64,QUJD"})",
       bad_json("lone leading surrogate in hex escape at line 1 column 15")},
      {R"({"name":"\ud83dx","data":"data:;base64,QUJD"})",
       bad_json("unexpected end of hex escape at line 1 column 16")},
      {R"({"name":"\ud83d\u0041"})", bad_json("lone leading surrogate in hex escape at line 1 column 21")},
      {R"({"name":"\u12")", bad_json("invalid escape at line 1 column 14")},
      {R"({"name":"\u12)", bad_json("EOF while parsing a string at line 1 column 13")},
      {too_deep, bad_json("recursion limit exceeded at line 1 column 159")},
      {"\f{}", bad_json("expected value at line 1 column 1")},
      {"{\"data\":\"data:;base64,QUJD\"}\n\n  ,", bad_json("trailing characters at line 3 column 3")},
      // Refused for U+0000 in a member, the first such member in the object's order.
      {R"({"data":"data:;base64,QUJD","x":["\u0000"]})", nul_in("x")},
      {R"({"data":"data:;base64,Q\u0000UJD"})", nul_in("data")},
      {R"({"y":{"\u0000":1},"x":"\u0000","data":"data:;base64,QUJD"})", nul_in("y")},
      {R"({"x":"\u0000","x":1,"data":"data:;base64,QUJD"})", stored("ABC")},
      {R"({"x":1,"data":"data:;base64,QUJD","x":"\u0000"})", nul_in("x")},
      // A key is no text of a member: U+0000 in one is kept.
      {"{\"a\\u0000\":1,\"data\":\"data:;base64,QUJD\"}", stored("ABC")},
      {R"(["\u0000"])", INVALID_FILE},
  };
  // The body doubles as its label. A body of n bytes is read n + 1 times in pieces, which is
  // affordable only because these bodies are short.
  for (const auto& c : cases) expect_everywhere(c.body, c.expected, every_size_up_to(c.body.size()), c.body);
}

// Bodies of a few MiB: the data text crosses every piece and the output's blocks; the answers
// that depend on the body's end come out as the whole-body reader gives them.
TEST(UploadIntakeReader, LargeBodiesInPiecesUpToOneMiB) {
  std::string bytes;
  // As 251 is prime and does not divide 7919, the values 0 to 250 each occur once before the
  // pattern repeats. That period is no power of two, so a block lost, doubled or swapped at a
  // power-of-two boundary changes the result.
  for (std::size_t k = 0; bytes.size() < (1u << 20) + 12345; ++k) bytes.push_back(static_cast<char>(k * 7919 % 251));
  const std::string base64 = [&] {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Only whole groups of three are encoded, so the text carries no padding: the 1060921 bytes
    // give 353640 groups, 1414560 digits, and one byte is left over.
    for (std::size_t k = 0; k + 3 <= bytes.size(); k += 3) {
      // Without the casts a byte above 127 could be negative where char is signed, and its sign
      // bits would overwrite the other bytes of the group.
      const unsigned v = (static_cast<unsigned char>(bytes[k]) << 16) |
                         (static_cast<unsigned char>(bytes[k + 1]) << 8) | static_cast<unsigned char>(bytes[k + 2]);
      // The shifts 18, 12, 6 and 0 take the digits from the top: ABC is 0x414243, which splits
      // into 16, 20, 9 and 3, "QUJD". The counter must be signed, since it ends at -6.
      for (int s = 18; s >= 0; s -= 6) out.push_back(ALPHABET[(v >> s) & 63]);
    }
    return out;
  }();
  // Drops the byte that was not encoded: 1414560 / 4 * 3 is 1060920.
  const std::string decoded = bytes.substr(0, base64.size() / 4 * 3);
  // The string and the object are left open, so that each case can end them in its own way or, for
  // the body that breaks off, not at all.
  const std::string url = R"({"data":"data:application/octet-stream;base64,)" + base64;
  // A label names each case because the bodies are too long for a message. An empty expected text
  // means that the whole-body reader supplies the answer.
  const struct {
    std::string label, body, expected;
  } cases[] = {
      {"whole", url + R"(","name":"b.bin"})", stored(decoded, "b.bin")},
      {"blanks and an escape inside",
       R"({"data":"data:;base64,)" + base64.substr(0, 1000) + " \\u0041 " + base64.substr(1000) + R"("})", ""},
      {"a line break at the end", url + R"(\n"})", INVALID_FILE},
      {"U+2028 after the end", url + R"(==\u2028"})", INVALID_FILE},
      {"invalid UTF-8 at the end", url + "\xc3\"}",
       bad_json("invalid unicode code point at line 1 column " + std::to_string(url.size() + 2))},
      {"broken off", url, bad_json("EOF while parsing a string at line 1 column " + std::to_string(url.size()))},
      {"U+0000 in a later member", url + R"(","z":"\u0000"})", nul_in("z")},
      {"a later data member", url + R"(","data":"data:;base64,QUJD"})", stored("ABC")},
      {"a later data member that is no data URL", url + R"(","data":"x"})", INVALID_FILE},
  };
  // Sizes next to powers of two put the cuts just before, on and just after such boundaries, and
  // the odd ones move them through the four-digit groups. Even the largest piece is shorter than
  // these bodies, so each of them is cut at least once.
  const std::vector<std::size_t> sizes = {1,      2,      3,      5,      7,       8,      9,     13,
                                          64,     1000,   4095,   4096,   4097,    65535,  65536, 262143,
                                          262144, 262145, 300007, 524288, 1048575, 1048576};
  for (const auto& c : cases) {
    // A middle escape moves the Base64 text by one character: its answer is the whole body's.
    const std::string expected = c.expected.empty() ? brief(whole_body_answer(c.body)) : c.expected;
    if (c.expected.empty()) {
      // Here the expected text comes from the reader that it is then compared with, so this status
      // check is what keeps a refusal from passing as the right answer.
      ASSERT_EQ(whole_body_answer(c.body).status, 201u) << c.label;
    }
    expect_everywhere(c.body, expected, sizes, c.label);
  }
}

}  // namespace
}  // namespace kovra
