// A call room as the row of a cluster's call table holds it: written and read back it is the
// same room, and a damaged row reads as defaults, never as a failure.
#include "calls/calls_internal.h"

#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using calls_internal::load_room_state;
using calls_internal::room_state_text;

// Adds the named recipe on top of whatever the room already holds and clears nothing, so callers
// that want exactly that recipe pass a fresh room. A name without a branch, such as "empty",
// leaves just the id and the organization set. The same reference is returned so that the call can
// sit inside room_state_text.
CallRoom& fill(CallRoom& room, const char* what) {
  room.id = "call-1";
  room.organization_id = "org";
  const std::string w = what;
  if (w == "ringing direct") {
    room.kind = "direct";
    room.project_id = "proje";
    room.caller = "a";
    room.callee = "b";
    room.participants = {CallParticipant{"a"}};
    room.invited = {"b"};
    room.conversation_id = "dm";
    room.log_state = CallRoom::LogState::writing;
    room.pending_log_end.emplace("CALL_MISSED", "Cevapsız arama");
    room.ring_at = 1'760'000'045'000;
  } else if (w == "answered channel") {
    room.kind = "channel";
    room.channel_id = "kanal";
    CallParticipant loud{"a"};
    loud.muted = true;
    loud.video = "evet";  // what the client sent, kept as it came
    loud.screen = json::Value(7);
    // This is 2^64 - 1. Read through a signed integer or a double it would come back changed, and
    // the comparison of rewind after the round trip would show it.
    loud.rewind = 18'446'744'073'709'551'615u;
    room.participants = {loud, CallParticipant{"ç"}};
    room.answered_at = 1'760'000'000'123;
    room.log_message_id = "mesaj";
    room.log_state = CallRoom::LogState::written;
  } else if (w == "ended group") {
    room.kind = "group";
    room.group_id = "grup";
    room.caller = "a";
    room.ended = true;
  }
  return room;
}

TEST(CallRoomState, WrittenAndReadBackIsTheSameRoom) {
  for (const char* what : {"ringing direct", "answered channel", "ended group", "empty"}) {
    SCOPED_TRACE(what);
    CallRoom room;
    const std::string text = room_state_text(fill(room, what));
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    CallRoom back;
    back.id = room.id;
    // What the copy held before is replaced, not merged.
    back.participants = {CallParticipant{"eski"}};
    back.invited = {"eski"};
    back.ended = true;
    back.pending_log_end.emplace("x", "y");
    load_room_state(back, *parsed);
    // The rewritten text covers whatever room_state_text writes, beyond the four participant
    // fields compared below. Any stale "eski" or "x" value that survived the load and is written
    // out would differ here.
    EXPECT_EQ(room_state_text(back), text);
    // The loop indexes both lists by the room's size, so a shorter copy has to stop the test
    // before it is read past its end.
    ASSERT_EQ(back.participants.size(), room.participants.size());
    for (std::size_t i = 0; i < room.participants.size(); ++i) {
      EXPECT_EQ(back.participants[i].user_id, room.participants[i].user_id);
      EXPECT_EQ(back.participants[i].muted, room.participants[i].muted);
      EXPECT_EQ(back.participants[i].video, room.participants[i].video);
      EXPECT_EQ(back.participants[i].rewind, room.participants[i].rewind);
    }
  }
}

TEST(CallRoomState, DamagedRowsReadAsDefaults) {
  // The last row is used again by its index, 3, after the loop, so a new row must not go before
  // it.
  const char* rows[] = {
      "null",
      "[]",
      "{}",
      R"({"kind": 5, "participants": [7, [], [3], ["a", true, null, 1, 2, -4]], "invited": [1, "b"],
          "answeredAt": "x", "logState": 9, "pendingLogEnd": ["only one"], "ended": "true", "ringAt": 1.5})",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    auto parsed = json::parse(row);
    ASSERT_TRUE(parsed);
    CallRoom room;
    // The room starts with real values, so a load that merely skipped bad members would leave
    // "channel" and the answer time behind and fail below.
    fill(room, "answered channel");
    load_room_state(room, *parsed);
    if (!parsed->is_object()) {
      EXPECT_EQ(room.kind, "channel");  // not a room's state: the copy stays as it was
      continue;
    }
    EXPECT_EQ(room.kind, "");
    EXPECT_FALSE(room.answered_at || room.ring_at || room.pending_log_end || room.channel_id);
    EXPECT_FALSE(room.ended);
    EXPECT_EQ(room.log_state, CallRoom::LogState::none);
    // In the last row -4 has no unsigned form and reads as 0. For "{}" this also fails if the
    // filled participant with the largest rewind was kept.
    for (const auto& p : room.participants) EXPECT_EQ(p.rewind, 0u) << p.user_id;
  }
  CallRoom room;
  load_room_state(room, *json::parse(rows[3]));
  // Of the four entries 7 is no array, [] has no id and [3] has an id that is not text, so "a"
  // alone remains, in spite of its own bad rewind.
  ASSERT_EQ(room.participants.size(), 1u);
  EXPECT_EQ(room.participants[0].user_id, "a");
  EXPECT_EQ(room.participants[0].deafened, json::Value());
  EXPECT_EQ(room.invited, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace kovra
