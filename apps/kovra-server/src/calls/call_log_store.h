// The statements of a direct call's log: the pair's conversation of the call's scope, the start
// record written into it, its rewrite at the end, and the record as clients see it.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The conversation of the pair (`user_a` the lesser id) in the organization and the project
// (none: outside any project), created when missing; a creation that loses to a concurrent one
// reads the winner's row. None when not even that row can be read.
std::optional<std::string> find_or_create_call_conversation(const AppState& state, const std::string& organization_id,
                                                            const std::string& user_a, const std::string& user_b,
                                                            const std::optional<std::string>& project_id);
// The start record "CALL_STARTED" of the caller, with the id given.
void insert_call_start_record(const AppState& state, const std::string& message_id, const std::string& conversation_id,
                              const std::string& caller);
// The conversation moves up and shows again on both sides.
void reopen_call_conversation(const AppState& state, const std::string& conversation_id);
// The record's end form: how many rows changed (0 when it is gone).
std::uint64_t rewrite_call_record(const AppState& state, const std::string& message_id, const std::string& kind,
                                  const std::string& content);
// The record as the direct-message JSON of clients; none when it is gone.
std::optional<json::Value> read_call_record_json(const AppState& state, const std::string& message_id);

}  // namespace kovra
