// The statements of the project notes: a note of the project, the caller's pages of notes,
// creation, the versioned update and deletion, each answered with the ProjectNoteJson.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The note of the project; none when the project has no such note.
std::optional<json::Value> find_note(const AppState& state, const std::string& note_id, const std::string& project_id);

// The project's team notes and the user's own, pinned first and then the latest change first, at
// most `limit`; with `before`, only those changed before it.
json::Value visible_notes(const AppState& state, const std::string& project_id, const std::string& user_id,
                          std::int64_t limit, const std::optional<std::string>& before);

// A note to insert, its values as they are stored.
struct NewNote {
  std::string project_id;
  std::string author_id;
  std::string title;
  std::string body;
  std::string visibility;
  bool pinned = false;
};

// Inserts the note (version 1, createdAt = updatedAt = now) and gives its ProjectNoteJson.
json::Value insert_note(const AppState& state, const NewNote& note);

// The fields an update writes; those it does not give stay as stored.
struct NoteChanges {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> visibility;
  std::optional<bool> pinned;
};

// Updates the note (the version one past the row's, updatedAt = now) and gives its
// ProjectNoteJson; with `version`, only while the row still has that version. None when no row was
// written.
std::optional<json::Value> write_note(const AppState& state, const std::string& note_id, const NoteChanges& changes,
                                      const std::optional<std::int64_t>& version);

// Deletes the note; a row gone meanwhile is the internal error.
void remove_note(const AppState& state, const std::string& note_id);

}  // namespace kovra
