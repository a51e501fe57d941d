// The pure rules of calls: the length of an answered call, how a user is rung, and the generated
// name of a voice channel's chat group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

// The length of an answered call in whole seconds, rounded half up, at least 1.
std::int64_t call_duration_seconds(std::int64_t answered_at_ms, std::int64_t now_ms);
// "reject" without an open socket or a readable preference, "silent" for BUSY, "reject" for
// INVISIBLE, "ring" otherwise (exact comparison).
std::string ring_preference_for(bool connected, const std::optional<std::string>& status_preference);
// The generated name of a voice channel's chat group: the trimmed, distinct, non-empty names in
// Turkish order, the first four joined with ", " and " +N" for the rest, at most 60 UTF-16 units;
// "Yeni grup" without a name.
std::string channel_call_group_name(const std::vector<std::string>& display_names);

}  // namespace kovra
