// The statements of the chat groups calls use: the group of a group call with its members, the
// notice a new group call posts in it, and the chat group of a voice channel's call, created or
// joined by the channel's viewers.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The group's project, home flag and member ids (physical row order) when the user is a member of
// that group of the organization.
struct GroupForCall {
  std::optional<std::string> project_id;
  bool home = false;
  std::vector<std::string> members;
};
std::optional<GroupForCall> read_call_group(const AppState& state, const std::string& group_id,
                                            const std::string& organization_id, const std::string& user_id);

// What a chat group is linked to: its project, or the voice channel whose call made it.
enum class CallGroupLink { project, channel };
// The group's link of that kind; none without a row or a link.
std::optional<std::string> read_call_group_link(const AppState& state, const std::string& group_id, CallGroupLink link);

// The ids of the group's members.
std::vector<std::string> call_group_member_ids(const AppState& state, const std::string& group_id);

// Each member's "lastReadAt" of the group as the clients' time text, none for a member who has
// not read it.
std::vector<std::pair<std::string, std::optional<std::string>>> chat_group_read_marks(const AppState& state,
                                                                                      const std::string& group_id);

// The system message of the caller that tells the group a call started, with the id given; and
// that message as the group-message JSON of clients (none when it is gone).
void insert_call_notice(const AppState& state, const std::string& id, const std::string& group_id,
                        const std::string& caller, const std::string& content);
std::optional<json::Value> read_call_notice_json(const AppState& state, const std::string& id);

// Within `tx`: the transaction's lock of the voice channel's chat group, taken before looking for
// it, so that calls rung in the channel at once find or make one group between them.
void lock_channel_call_group(pg::Session& tx, const std::string& channel_id);
// The chat group of the organization's voice channel, if there is one.
std::optional<std::string> find_channel_call_group(pg::Session& tx, const std::string& organization_id,
                                                   const std::string& channel_id);
// Within `tx`: a new chat group of the channel and its project, made by `starter`; and one of its
// members.
void insert_channel_call_group(pg::Session& tx, const std::string& group_id, const std::string& organization_id,
                               const std::string& name, const std::string& starter, const std::string& channel_id,
                               const std::string& project_id, const std::string& now);
void insert_channel_call_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id,
                                      const std::string& now);
// Within `tx`: a member added to the channel's group; nothing when the user is one already.
void add_channel_call_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id,
                                   const std::string& now);
// The channel's group as the group JSON of clients, its members in row order; none when it is gone.
std::optional<json::Value> read_channel_call_group_json(const AppState& state, const std::string& group_id);

}  // namespace kovra
