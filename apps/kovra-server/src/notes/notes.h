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

// Sends "note:changed" {"projectId", "action", "noteId"[, "note"]}: to the project's online
// members for a team note, else to its author; a team note turned private is then withdrawn from
// the members with "deleted" and "hiddenFor". Never fails.
void emit_note_changed(const AppState& state, const std::string& organization_id, const json::Value& note,
                       const std::string& action, const json::Value* embedded,
                       const std::optional<std::string>& earlier_visibility);

// The notes routes.
platform::http::Router notes_router(const AppState& state);

}  // namespace kovra
