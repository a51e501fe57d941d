// Activity feed records: the role gate, mentions, the writer of "Activity" rows and the page size.
#include "projects/activity.h"

#include "access/perm.h"
#include "core/error.h"
#include "core/js.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "projects/activity_store.h"
#include "stream/emit.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

namespace kovra {

namespace {

// Accepts ASCII bytes alone, so the first byte of a multi-byte UTF-8 character ends a handle:
// "@ayşe" gives "ay". The argument is unsigned, so bytes above 0x7F compare as large values and
// fail each range.
bool is_handle_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

std::vector<std::string> parse_mentions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      ++i;
      continue;
    }
    std::size_t start = i + 1;
    std::size_t end = start;
    while (end < text.size() && is_handle_byte(static_cast<unsigned char>(text[end]))) ++end;
    // A bare "@" yields no handle. Scanning resumes right after it, so in "@@ali" the second "@"
    // still starts the handle "ali".
    if (end == start) {
      i = start;
      continue;
    }
    std::string handle;
    // The spare byte leaves room for one "I", which grows from one byte to two; a handle with more
    // of them just makes the string reallocate.
    handle.reserve(end - start + 1);
    for (std::size_t k = start; k < end; ++k) {
      char c = text[k];
      // Tested before the general A to Z range, which would otherwise turn "I" into a plain "i".
      // "ALI" becomes "alı" while "Ali" becomes "ali", so the two count as different handles.
      if (c == 'I') {
        handle += "\xC4\xB1";  // U+0131 dotless i
      } else if (c >= 'A' && c <= 'Z') {
        handle.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        handle.push_back(c);
      }
    }
    if (std::find(out.begin(), out.end(), handle) == out.end()) out.push_back(std::move(handle));
    i = end;
  }
  return out;
}

std::vector<std::string> resolve_mentions(const AppState& state, const std::string& organization_id,
                                          const std::string& project_id, std::string_view text) {
  // The handles are already lower case: the full lower-case mapping changes none of the
  // characters a handle can hold.
  std::vector<std::string> handles = parse_mentions(text);
  // A text without mentions returns here, before any database connection is taken.
  if (handles.empty()) return {};
  return find_mentioned_users(state, organization_id, project_id, handles);
}

NewActivity new_activity_default() { return NewActivity{}; }

// Measures the text as activity_preview would collapse it, without building a string. The two
// functions must keep the same blank rule, or the cut could change the stored preview. The result
// is a view into the caller's text and must not outlive it.
std::string_view activity_preview_source(std::string_view text) {
  // Once the collapsed text passes 140 units, what follows cannot change its first 140.
  std::size_t units = 0;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    if (is_unicode_white_space(cp)) {
      // A blank run is remembered here and counted when the next visible character arrives, so
      // leading and trailing blanks add nothing.
      pending_blank = units > 0;
      continue;
    }
    units += (pending_blank ? 1 : 0) + (cp > 0xFFFF ? 2 : 1);
    pending_blank = false;
    // i already stands past the character just counted, so the cut can't split a UTF-8 sequence.
    if (units > 140) return text.substr(0, i);
  }
  return text;
}

std::int64_t activity_page_size(const std::string* limit) {
  double n = 60;
  if (limit) {
    const std::optional<double> parsed = parse_js_number(*limit);
    if (parsed && *parsed != 0) n = *parsed;
  }
  // Clamping comes before the cast so that a huge value can't overflow the integer. A parsed 500
  // becomes 200, 12.9 becomes 12, and 0.5 or -5 becomes 1.
  n = std::min(200.0, std::max(1.0, n));
  return static_cast<std::int64_t>(std::trunc(n));
}

std::string activity_preview(std::string_view full_text) {
  // Shortening first bounds the work and the reservation below, however long the message is.
  const std::string_view text = activity_preview_source(full_text);
  std::string collapsed;
  collapsed.reserve(text.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (is_unicode_white_space(cp)) {
      pending_blank = !collapsed.empty();
      continue;
    }
    // The blank is written just before the next visible character, so "  a \n b " becomes "a b"
    // with nothing to trim at the end.
    if (pending_blank) collapsed.push_back(' ');
    pending_blank = false;
    collapsed.append(text.substr(start, i - start));
  }
  return truncate_utf16(collapsed, 140);
}

void create_activity(const AppState& state, std::vector<NewActivity> records) {
  try {
    for (auto& r : records) {
      if (r.user_id.empty() || r.user_id == r.actor_id) continue;
      std::optional<json::Value> activity = insert_activity(state, r, activity_preview(r.preview));
      // A missing row ends the whole call, like an exception does; later records are not tried.
      if (!activity) return;
      // Sent after the insert, because the event carries the JSON of the stored row, including its
      // generated id and time.
      emit_to_users(state, {r.user_id}, events::activity_new(std::move(*activity)));
    }
  } catch (const std::exception&) {
    // A failed record ends the call; the rows written so far stay and the caller carries on.
  }
}

}  // namespace kovra
