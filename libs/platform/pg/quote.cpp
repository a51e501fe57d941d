// Quoting for the few places where text must be spliced into SQL, and array literals.
#include "pg/pg.h"

namespace platform::pg {

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Like the server's own quote_literal(): a text with a backslash becomes an E'' literal with
// the backslashes doubled, so the result means the same whatever standard_conforming_strings is.
std::string quote_literal(std::string_view text) {
  const bool escape = text.find('\\') != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + 3);
  if (escape) out += 'E';
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Every element is double-quoted, so empty texts, blanks, commas, braces and the word NULL all
// stay plain texts; inside the quotes only '"' and '\' need a backslash.
std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace platform::pg
