// The texts of the reader's faults (ParseError::description), for the readers that must give
// the same answers as parse() (a streaming reader of one route's body).
#pragma once

namespace platform::json::faults {

// Holds the fault texts that the strict reader throws by pointer in a Fault; read_document copies
// the text into ParseError::description, and message() appends the line and column to it.
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
// Also used inside a list or object, when the text ends after a comma or within a number or a word
// such as `tru`.
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
// Overflow only: 1e999 is refused, while 1e-999 reads as zero.
inline constexpr const char* kOutOfRange = "number out of range";
inline constexpr const char* kInvalidUnicode = "invalid unicode code point";
inline constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeString = "key must be a string";
// Also covers a trailing surrogate that comes first, and a leading one followed by an escape that
// is not a trailing surrogate.
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";
inline constexpr const char* kDuplicateKey = "duplicate key";

}  // namespace platform::json::faults
