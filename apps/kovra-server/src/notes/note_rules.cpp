// The rules of the project notes: the input rules, the visibility an update writes, the version
// test and who sees a note.
#include "notes/note_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/utf8.h"

#include <cmath>

namespace kovra {

namespace {

// The first two limits refuse a body, while STORED_TITLE_UNITS cuts a title that has already
// passed.
constexpr std::size_t MAX_NOTE_TITLE_LENGTH = 200;
constexpr std::size_t MAX_BODY_LENGTH = 20000;
constexpr std::size_t STORED_TITLE_UNITS = 200;

// The match is exact, so "team" in lower case is refused.
bool is_visibility(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "TEAM" || text == "PRIVATE";
}

// A whole number of at least 1 (2.0 included).
bool is_version_number(const json::Value& value) {
  // Unsigned is tested before signed, so a number above the int64 range is never read as an int64.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
  if (value.is_number_float()) {
    // 2.0 passes; 2.5 differs from its floor and 0.0 is below 1. Infinity equals its own floor,
    // which is why isfinite is needed.
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d && d >= 1;
  }
  return false;
}

// The input rules of a create or update body, in the order title, body, visibility, pinned and,
// when `with_version`, version; throws 400 VALIDATION_ERROR naming the first failing field.
void validate_note_input(const json::Value& body, bool with_version) {
  if (!body_text_length_ok(body, "title", 0, MAX_NOTE_TITLE_LENGTH)) throw invalid_field("title");
  if (!body_text_length_ok(body, "body", 0, MAX_BODY_LENGTH)) throw invalid_field("body");
  const json::Value* visibility = find_member(body, "visibility");
  // Null passes here and is given its meaning later: private in a draft, the stored visibility in
  // a patch.
  if (visibility && !visibility->is_null() && !is_visibility(*visibility)) throw invalid_field("visibility");
  const json::Value* pinned = find_member(body, "pinned");
  if (pinned && !pinned->is_null() && !pinned->is_boolean()) throw invalid_field("pinned");
  if (!with_version) return;
  const json::Value* version = find_member(body, "version");
  if (version && !version->is_null() && !is_version_number(*version)) throw invalid_field("version");
}

bool is_true(const json::Value* value) { return value && value->is_boolean() && value->get<bool>(); }

}  // namespace

// Validation comes first, so the members can be taken below without reporting errors. An absent or
// null visibility makes a private note, and an absent or null pinned an unpinned one.
NoteDraft NoteDraft::read(const json::Value& body) {
  validate_note_input(body, false);
  const json::Value* visibility = find_member(body, "visibility");
  return {truncate_utf16(body_str(body, "title"), STORED_TITLE_UNITS), std::string(body_str(body, "body")),
          visibility && visibility->is_string() && visibility->get_ref<const std::string&>() == "TEAM",
          is_true(find_member(body, "pinned"))};
}

// Keeps absent and null apart, because an absent field leaves the column alone while a null title
// or body must be refused later by refuse_cleared.
NotePatch NotePatch::read(const json::Value& body) {
  validate_note_input(body, true);
  NotePatch in;
  // What passed the rules is absent, null or a text.
  if (const json::Value* title = find_member(body, "title")) {
    in.title_null = title->is_null();
    if (title->is_string()) in.title = truncate_utf16(title->get_ref<const std::string&>(), STORED_TITLE_UNITS);
  }
  if (const json::Value* text = find_member(body, "body")) {
    in.body_null = text->is_null();
    if (text->is_string()) in.body = text->get<std::string>();
  }
  if (const json::Value* visibility = find_member(body, "visibility")) {
    // Set for a null too, so that resolve_note_visibility can tell it from an absent member.
    in.visibility_sent = true;
    if (is_visibility(*visibility)) in.visibility = visibility->get<std::string>();
  }
  // A null pinned becomes false and so unpins the note; only an absent one keeps the stored value.
  if (const json::Value* pinned = find_member(body, "pinned")) in.pinned = is_true(pinned);
  // Kept as JSON because the number may be unsigned, signed or floating, and same_note_version
  // compares each kind in its own way.
  if (const json::Value* version = find_member(body, "version"); version && !version->is_null()) in.version = *version;
  return in;
}

void NotePatch::refuse_cleared() const {
  if (title_null) throw invalid_field("title");
  if (body_null) throw invalid_field("body");
}

std::optional<std::string> resolve_note_visibility(const NotePatch& patch, const json::Value& stored) {
  if (!patch.visibility_sent) return std::nullopt;
  if (patch.visibility) return patch.visibility;
  // Reached for a sent null: the visibility the note had when it was read is written back.
  return is_team_note(stored) ? "TEAM" : "PRIVATE";
}

// `sent` must be a number, which is_version_number has ensured for a patch.
bool same_note_version(const json::Value& sent, std::int64_t stored) {
  // Without the sign test a stored -1 would turn into 18446744073709551615 in the cast and could
  // equal a sent number.
  if (sent.is_number_unsigned()) return stored >= 0 && sent.get<std::uint64_t>() == static_cast<std::uint64_t>(stored);
  if (sent.is_number_integer()) return sent.get<std::int64_t>() == stored;
  return sent.get<double>() == static_cast<double>(stored);
}

// Since a missing or non-text member reads as empty, a note without a usable visibility is not a
// team note and stays with its author.
std::string note_text(const json::Value& note, const char* key) {
  const json::Value* v = find_member(note, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_team_note(const json::Value& note) { return note_text(note, "visibility") == "TEAM"; }

bool note_visible_to(const json::Value& note, const std::string& user_id) {
  return is_team_note(note) || note_text(note, "authorId") == user_id;
}

}  // namespace kovra
