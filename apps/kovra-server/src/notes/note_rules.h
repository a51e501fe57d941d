// The rules of the project notes: the input rules of a body, the visibility an update writes, the
// version test, and who sees a note.
#pragma once

#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// A note's creation.
struct NoteDraft {
  std::string title;  // cut to the 200 UTF-16 units that are stored
  std::string body;
  bool team = false;    // "visibility" is "TEAM"
  bool pinned = false;  // "pinned" is true
  // Order: title, body, visibility, pinned; throws 400 VALIDATION_ERROR naming the first that fails.
  static NoteDraft read(const json::Value& body);
};

// A note's edit. A null title or body passes the reader and is refused by refuse_cleared, once
// the caller may edit the note.
struct NotePatch {
  bool title_null = false;
  std::optional<std::string> title;  // cut to the 200 stored units; none keeps it
  bool body_null = false;
  std::optional<std::string> body;  // none keeps it
  bool visibility_sent = false;
  std::optional<std::string> visibility;  // "TEAM" or "PRIVATE"; none with visibility_sent: another value
  std::optional<bool> pinned;             // when sent: whether it is true
  std::optional<json::Value> version;     // a whole number of at least 1, when sent and not null
  // Order: title, body, visibility, pinned, version; throws 400 VALIDATION_ERROR naming the first
  // that fails.
  static NotePatch read(const json::Value& body);
  // The 400 VALIDATION_ERROR naming "title", then "body", when it was sent as null.
  void refuse_cleared() const;
};

// The visibility an update writes: none when the body has no "visibility", the body's "TEAM" or
// "PRIVATE", else (null) the stored note's.
std::optional<std::string> resolve_note_visibility(const NotePatch& patch, const json::Value& stored);

// A number sent as "version" against the stored integer.
bool same_note_version(const json::Value& sent, std::int64_t stored);

// The text of a member of the note JSON, or empty when it is not a text.
std::string note_text(const json::Value& note, const char* key);

// A note whose visibility is "TEAM".
bool is_team_note(const json::Value& note);

// A team note, or the user's own: another member's private note reads as missing.
bool note_visible_to(const json::Value& note, const std::string& user_id);

}  // namespace kovra
