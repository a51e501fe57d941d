// The event catalogue against the protocol's event list, and the payloads whose keys depend on
// their arguments.
#include "stream/server_events.h"

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The protocol's event list: every event the server sends.
const std::vector<std::string> kProtocolServerEvents = {
    "activity:new",
    "board:deleted",
    "board:updated",
    "call:declined",
    "call:ended",
    "call:force-mute",
    "call:incoming",
    "call:left",
    "call:refused",
    "call:signal",
    "call:state",
    "category:created",
    "category:deleted",
    "channel:created",
    "channel:deleted",
    "channel:permissions",
    "channel:updated",
    "direct:conversation",
    "direct:created",
    "direct:deleted",
    "direct:reactions",
    "direct:updated",
    "document:access",
    "document:created",
    "document:cursor",
    "document:deleted",
    "document:permissions",
    "document:revoked",
    "document:updated",
    "friend:accepted",
    "friend:blocked",
    "friend:removed",
    "friend:request",
    "friend:unblocked",
    "group:created",
    "group:left",
    "group:message",
    "group:message:deleted",
    "group:message:updated",
    "group:reactions",
    "group:reply",
    "group:updated",
    "hub:changed",
    "library:playing",
    "message:created",
    "message:deleted",
    "message:reactions",
    "message:updated",
    "note:changed",
    "organization:member:joined",
    "organization:member:removed",
    "organization:updated",
    "permissions:changed",
    "presence:activity",
    "presence:self",
    "presence:update",
    "project:created",
    "project:deleted",
    "project:invite",
    "project:member:joined",
    "project:member:removed",
    "project:members",
    "project:permissions",
    "project:purged",
    "project:removed",
    "project:updated",
    "release:deleted",
    "release:live",
    "release:published",
    "release:updated",
    "roles:changed",
    "screenshot:added",
    "screenshot:deleted",
    "screenshot:updated",
    "server:banned",
    "server:permissions",
    "sprint:deleted",
    "sprint:updated",
    "task:comment",
    "task:comment:deleted",
    "task:comment:reactions",
    "task:deleted",
    "task:moved",
    "task:updated",
    "typing",
    "update:published",
    "usergroup:changed",
    "usergroup:removed",
    "voice:presence",
};

// The protocol's client events, in the order the stream registers their handlers.
const std::vector<std::string> kProtocolClientEvents = {
    "subscribe",        "presence:snapshot", "presence:prefer", "presence:idle", "typing",      "activity:set",
    "library:announce", "document:cursor",   "call:start",      "call:invite",   "call:accept", "call:decline",
    "call:leave",       "call:sync",         "call:media",      "call:moderate", "call:signal",
};

// Joins the names with ", " for a failure message. The separator is left out while the result is
// still empty, and a set iterates in sorted order, so {"b", "a"} gives "a, b". An empty set gives
// "none", which keeps the message readable.
std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "none" : out;
}

// Compares the two lists as sets, so their order is free here. Both differences are taken, because
// a name absent from one side and a name added on the other need different corrections and are
// reported apart.
TEST(EventCatalogue, SendsExactlyTheProtocolsServerEvents) {
  // The vector keeps repeated names while the set built from it collapses them, so unequal sizes
  // reveal a duplicate that the set comparison below could not see.
  std::vector<std::string> catalogue(std::begin(kServerEventNames), std::end(kServerEventNames));
  const std::set<std::string> ours(catalogue.begin(), catalogue.end());
  EXPECT_EQ(ours.size(), catalogue.size()) << "a name is listed twice";
  const std::set<std::string> protocol(kProtocolServerEvents.begin(), kProtocolServerEvents.end());
  // std::set_difference needs both ranges sorted, which iterating a std::set guarantees. The
  // inserter lets the output sets grow as names arrive.
  std::set<std::string> missing, extra;
  std::set_difference(protocol.begin(), protocol.end(), ours.begin(), ours.end(),
                      std::inserter(missing, missing.end()));
  // The same call with the ranges swapped: what the catalogue has and the protocol list lacks.
  std::set_difference(ours.begin(), ours.end(), protocol.begin(), protocol.end(), std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << "not in the catalogue: " << listed(missing);
  EXPECT_TRUE(extra.empty()) << "not in the protocol: " << listed(extra);
}

// Comparing vectors makes position and length count as well as content. Two swapped names fail
// here, though they would pass a set comparison like the one used for the server events.
TEST(EventCatalogue, ReceivesTheProtocolsClientEventsInOrder) {
  const std::vector<std::string> ours(std::begin(kClientEventNames), std::end(kClientEventNames));
  EXPECT_EQ(ours, kProtocolClientEvents);
}

TEST(EventCatalogue, NamesAreLowerCaseAndColonJoined) {
  // Segments are joined by single colons, and each segment is made of a-z words joined by single
  // hyphens. "call:force-mute" and "group:message:deleted" match; "call:", "a--b", "Task:moved"
  // and names with digits or underscores do not. std::regex_match must consume the whole string,
  // so the pattern needs no anchors.
  const std::regex shape("[a-z]+(-[a-z]+)*(:[a-z]+(-[a-z]+)*)*");
  for (std::string_view name : kServerEventNames) EXPECT_TRUE(std::regex_match(std::string(name), shape)) << name;
  for (std::string_view name : kClientEventNames) EXPECT_TRUE(std::regex_match(std::string(name), shape)) << name;
}

// Writes the value as JSON text. Comparing text rather than values makes the order of the keys and
// the choice between a null and an absent key part of what is checked.
std::string text_of(const json::Value& value) {
  std::string out;
  json::write_to(out, value);
  return out;
}

// The events whose keys depend on the arguments, each form as clients receive it.
TEST(EventCatalogue, PayloadFormsKeepTheirKeysAndOrder) {
  // One small object serves as the message, note, sprint, call and signal data in the cases below.
  // Some builders take its address, so it has to exist before the table is built.
  const json::Value message = json::Value::object({{"id", "m"}});
  // `what` labels a failure, since several cases share one event name. `name` and `payload` are
  // the exact texts expected.
  struct Case {
    const char* what;
    ServerEvent event;
    const char* name;
    const char* payload;
  };
  // An absent argument has two outcomes, and the table pins which one applies to each key. A post
  // without a parent still writes "parentId":null but has no parentReplies, while a reply to m0
  // with 3 replies writes both. A forwarded copy has no channelName key at all. A missing project
  // becomes "projectId":null, yet an unset hidden, hiddenFor, reload or data leaves its key out.
  // The form argument also decides key order: DirectForm::message puts the message first,
  // DirectForm::call_log puts it last.
  const Case cases[] = {
      {"a post", events::message_created("p", "c", "general", std::nullopt, message), "message:created",
       R"({"projectId":"p","channelId":"c","channelName":"general","parentId":null,"message":{"id":"m"}})"},
      {"a reply", events::message_created("p", "c", "general", events::ParentOfReply{"m0", 3}, message),
       "message:created",
       R"({"projectId":"p","channelId":"c","channelName":"general","parentId":"m0","parentReplies":3,)"
       R"("message":{"id":"m"}})"},
      {"a forwarded copy", events::message_created("p", "c", std::nullopt, std::nullopt, message), "message:created",
       R"({"projectId":"p","channelId":"c","parentId":null,"message":{"id":"m"}})"},
      {"a direct message", events::direct_created("d", std::nullopt, message, events::DirectForm::message),
       "direct:created", R"({"message":{"id":"m"},"conversationId":"d","projectId":null})"},
      {"a call log record", events::direct_updated("d", "p", message, events::DirectForm::call_log), "direct:updated",
       R"({"conversationId":"d","projectId":"p","message":{"id":"m"}})"},
      {"a direct reaction", events::direct_reactions("d", "p", "m", json::Value::array()), "direct:reactions",
       R"({"messageId":"m","rows":[],"conversationId":"d","projectId":"p"})"},
      {"a new conversation", events::direct_conversation("d", nullptr, std::nullopt), "direct:conversation",
       R"({"conversationId":"d","projectId":null})"},
      {"a hidden conversation", events::direct_conversation("d", "p", true), "direct:conversation",
       R"({"conversationId":"d","projectId":"p","hidden":true})"},
      {"an override changed", events::channel_permissions("p", "c", std::nullopt), "channel:permissions",
       R"({"projectId":"p","channelId":"c"})"},
      {"a member's view set", events::channel_permissions("p", "c", events::ChannelVisibility{"o", false}),
       "channel:permissions", R"({"organizationId":"o","projectId":"p","channelId":"c","visible":false})"},
      {"a note with its row", events::note_changed("p", "updated", "n", &message, std::nullopt), "note:changed",
       R"({"projectId":"p","action":"updated","noteId":"n","note":{"id":"m"}})"},
      {"a note withdrawn", events::note_changed("p", "deleted", "n", nullptr, std::string("u")), "note:changed",
       R"({"projectId":"p","action":"deleted","noteId":"n","hiddenFor":"u"})"},
      {"a sprint", events::sprint_updated(message, std::nullopt), "sprint:updated", R"({"sprint":{"id":"m"}})"},
      {"a sprint activated", events::sprint_updated(message, true), "sprint:updated",
       R"({"sprint":{"id":"m"},"reload":true})"},
      {"a signal without data", events::call_signal("k", "u", nullptr), "call:signal", R"({"callId":"k","from":"u"})"},
      {"a signal with data", events::call_signal("k", "u", &message), "call:signal",
       R"({"callId":"k","from":"u","data":{"id":"m"}})"},
      {"a friend removed", events::friend_removed("r", "a", "b", "b", "declined"), "friend:removed",
       R"({"requestId":"r","userIds":["a","b"],"byId":"b","reason":"declined"})"},
      {"an incoming call", events::call_incoming(message, "u", "Ayşe", false), "call:incoming",
       R"({"call":{"id":"m"},"from":{"userId":"u","displayName":"Ayşe"},"silent":false})"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every form
  // that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.name, c.name) << c.what;
    EXPECT_EQ(text_of(c.event.payload), c.payload) << c.what;
  }
  // This builder takes the tasks as JSON text already written and returns a payload that is text
  // too, so it is compared without text_of. The array must appear in the result unchanged, not
  // quoted as a string, while the board id is an ordinary string that must be escaped: b" comes
  // out as "b\"".
  const ServerTextEvent moved = events::task_moved(R"([{"id":"t"}])", "p", "b\"");
  EXPECT_EQ(moved.name, "task:moved");
  EXPECT_EQ(moved.payload.text, R"({"tasks":[{"id":"t"}],"projectId":"p","boardId":"b\""})");
}

}  // namespace
}  // namespace kovra
