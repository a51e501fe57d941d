// Project notes with team or private visibility, a version against lost edits and the
// "note:changed" event.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The select-list expression that builds the ProjectNoteJson of a "ProjectNote" row `n`: every
// statement that reads or writes a note answers with it.
const std::string& project_note_json_sql();

// The input rules of a create or update body, in the order title, body, visibility, pinned and,
// when `with_version`, version; throws 400 VALIDATION_ERROR naming the first failing field.
void validate_note_input(const json::Value& body, bool with_version);

// The visibility an update writes: none when the body has no "visibility", the body's "TEAM" or
// "PRIVATE", else (null) the stored note's.
std::optional<std::string> resolve_note_visibility(const json::Value& body, const json::Value& stored);

// Sends "note:changed" {"projectId", "action", "noteId"[, "note"]}: to the project's online
// members for a team note, else to its author; a team note turned private is then withdrawn from
// the members with "deleted" and "hiddenFor". Never fails.
void emit_note_changed(const AppState& state, const std::string& organization_id, const json::Value& note,
                       const std::string& action, const json::Value* embedded,
                       const std::optional<std::string>& earlier_visibility);

// The notes routes.
platform::http::Router notes_router(const AppState& state);

}  // namespace kovra
