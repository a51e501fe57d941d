// The rules of the project notes: the input rules of a body, the visibility an update writes, the
// version test, and who sees a note.
#pragma once

#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The input rules of a create or update body, in the order title, body, visibility, pinned and,
// when `with_version`, version; throws 400 VALIDATION_ERROR naming the first failing field.
void validate_note_input(const json::Value& body, bool with_version);

// The visibility an update writes: none when the body has no "visibility", the body's "TEAM" or
// "PRIVATE", else (null) the stored note's.
std::optional<std::string> resolve_note_visibility(const json::Value& body, const json::Value& stored);

// A number sent as "version" against the stored integer.
bool same_note_version(const json::Value& sent, std::int64_t stored);

// The text of a member of the note JSON, or empty when it is not a text.
std::string note_text(const json::Value& note, const char* key);

// A note whose visibility is "TEAM".
bool is_team_note(const json::Value& note);

// A team note, or the user's own: another member's private note reads as missing.
bool note_visible_to(const json::Value& note, const std::string& user_id);

}  // namespace kovra
