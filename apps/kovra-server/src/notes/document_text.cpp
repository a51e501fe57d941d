// The plain text of a document's content (for mention search and previews) and the size of its
// compact JSON text.
#include "notes/document_text.h"

#include "projects/project_rules.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kovra {

namespace {

void append_plain_text(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string: append_without_tags(out, value.get_ref<const std::string&>()); return;
    case json::Value::value_t::array: {
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(' ');
        first = false;
        append_plain_text(out, element);
      }
      return;
    }
    case json::Value::value_t::object: {
      // Array-index keys come first in numeric order; the others keep their place.
      std::vector<std::pair<std::string_view, const json::Value*>> indices;
      std::vector<const json::Value*> others;
      others.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        if (array_index_value(key)) {
          indices.emplace_back(key, &member);
        } else {
          others.push_back(&member);
        }
      }
      std::stable_sort(indices.begin(), indices.end(),
                       [](const auto& a, const auto& b) { return compare_object_keys(a.first, b.first); });
      bool first = true;
      auto visit = [&](const json::Value& member) {
        if (!first) out.push_back(' ');
        first = false;
        append_plain_text(out, member);
      };
      for (const auto& [key, member] : indices) visit(*member);
      for (const json::Value* member : others) visit(*member);
      return;
    }
    default: return;
  }
}

}  // namespace

std::string document_plain_text(const json::Value& content) {
  std::string out;
  append_plain_text(out, content);
  return out;
}

void append_without_tags(std::string& out, std::string_view text) {
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t open = text.find('<', from);
    // The first ">" after an opening "<" ends its tag; with none left, no later "<" opens one.
    const std::size_t close = open == std::string_view::npos ? open : text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    if (close == open + 1) {
      // "<>" holds no character: the "<" stays and the search goes on at the ">".
      out.append(text.substr(from, close - from));
      from = close;
      continue;
    }
    out.append(text.substr(from, open - from));
    out.push_back(' ');
    from = close + 1;
  }
  if (from < text.size()) out.append(text.substr(from));
}

std::size_t utf16_units_of_utf8(std::string_view bytes) {
  std::size_t units = 0;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      ++units;
    } else if (b >= 0xF0) {
      units += 2;
    } else if (b >= 0xC0) {
      ++units;
    }
  }
  return units;
}

}  // namespace kovra
