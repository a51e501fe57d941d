// The keys of the project permission catalogue as one type. A key is written either as one of the
// named constants below or as a literal that the compiler checks against the catalogue: a
// misspelt key does not compile, and no text read at run time becomes a key.
#pragma once

#include <array>
#include <string_view>

namespace kovra {

// The 29 keys in catalogue order (the catalogue itself is PERMISSION_CATALOG, access/perm.h).
inline constexpr std::array<std::string_view, 29> PERMISSION_KEYS = {
    "admin.panel",         "organization.manage", "member.roles",    "member.invite",       "member.kick",
    "usergroup.manage",    "channel.view",        "channel.manage",  "channel.permissions", "message.send",
    "message.attach",      "message.react",       "message.forward", "message.delete_any",  "message.delete_unlimited",
    "message.mention_all", "thread.reply",        "call.start",      "voice.connect",       "voice.speak",
    "voice.video",         "screen.share",        "screen.annotate", "task.create",         "board.manage",
    "release.publish",     "release.download",    "direct.send",     "group.create",
};

class PermKey {
 public:
  // Compiles only for a key of PERMISSION_KEYS.
  consteval PermKey(const char* key) : key_(key) {
    bool known = false;
    for (std::string_view k : PERMISSION_KEYS) known = known || k == key_;
    if (!known) throw "not a key of the permission catalogue";
  }
  constexpr std::string_view text() const { return key_; }
  constexpr operator std::string_view() const { return key_; }
  friend constexpr bool operator==(PermKey a, PermKey b) { return a.key_ == b.key_; }
  friend constexpr bool operator==(std::string_view text, PermKey key) { return text == key.key_; }

 private:
  std::string_view key_;
};

namespace perm {
inline constexpr PermKey ADMIN_PANEL = "admin.panel";
inline constexpr PermKey ORGANIZATION_MANAGE = "organization.manage";
inline constexpr PermKey MEMBER_ROLES = "member.roles";
inline constexpr PermKey MEMBER_INVITE = "member.invite";
inline constexpr PermKey MEMBER_KICK = "member.kick";
inline constexpr PermKey USERGROUP_MANAGE = "usergroup.manage";
inline constexpr PermKey CHANNEL_VIEW = "channel.view";
inline constexpr PermKey CHANNEL_MANAGE = "channel.manage";
inline constexpr PermKey CHANNEL_PERMISSIONS = "channel.permissions";
inline constexpr PermKey MESSAGE_SEND = "message.send";
inline constexpr PermKey MESSAGE_ATTACH = "message.attach";
inline constexpr PermKey MESSAGE_REACT = "message.react";
inline constexpr PermKey MESSAGE_FORWARD = "message.forward";
inline constexpr PermKey MESSAGE_DELETE_ANY = "message.delete_any";
inline constexpr PermKey MESSAGE_DELETE_UNLIMITED = "message.delete_unlimited";
inline constexpr PermKey MESSAGE_MENTION_ALL = "message.mention_all";
inline constexpr PermKey THREAD_REPLY = "thread.reply";
inline constexpr PermKey CALL_START = "call.start";
inline constexpr PermKey VOICE_CONNECT = "voice.connect";
inline constexpr PermKey VOICE_SPEAK = "voice.speak";
inline constexpr PermKey VOICE_VIDEO = "voice.video";
inline constexpr PermKey SCREEN_SHARE = "screen.share";
inline constexpr PermKey SCREEN_ANNOTATE = "screen.annotate";
inline constexpr PermKey TASK_CREATE = "task.create";
inline constexpr PermKey BOARD_MANAGE = "board.manage";
inline constexpr PermKey RELEASE_PUBLISH = "release.publish";
inline constexpr PermKey RELEASE_DOWNLOAD = "release.download";
inline constexpr PermKey DIRECT_SEND = "direct.send";
inline constexpr PermKey GROUP_CREATE = "group.create";
}  // namespace perm

}  // namespace kovra
