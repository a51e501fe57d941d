// The rules of the project notes: the input rules, the visibility an update writes, the version
// test and who sees a note.
#include "notes/note_rules.h"

#include "core/body.h"
#include "core/field_errors.h"

#include <cmath>

namespace kovra {

namespace {

constexpr std::size_t MAX_NOTE_TITLE_LENGTH = 200;
constexpr std::size_t MAX_BODY_LENGTH = 20000;

bool is_visibility(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "TEAM" || text == "PRIVATE";
}

// A whole number of at least 1 (2.0 included).
bool is_version_number(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d && d >= 1;
  }
  return false;
}

}  // namespace

void validate_note_input(const json::Value& body, bool with_version) {
  if (!body_text_length_ok(body, "title", 0, MAX_NOTE_TITLE_LENGTH)) throw invalid_field("title");
  if (!body_text_length_ok(body, "body", 0, MAX_BODY_LENGTH)) throw invalid_field("body");
  const json::Value* visibility = find_member(body, "visibility");
  if (visibility && !visibility->is_null() && !is_visibility(*visibility)) throw invalid_field("visibility");
  const json::Value* pinned = find_member(body, "pinned");
  if (pinned && !pinned->is_null() && !pinned->is_boolean()) throw invalid_field("pinned");
  if (!with_version) return;
  const json::Value* version = find_member(body, "version");
  if (version && !version->is_null() && !is_version_number(*version)) throw invalid_field("version");
}

std::optional<std::string> resolve_note_visibility(const json::Value& body, const json::Value& stored) {
  const json::Value* v = find_member(body, "visibility");
  if (!v) return std::nullopt;
  if (is_visibility(*v)) return v->get<std::string>();
  return is_team_note(stored) ? "TEAM" : "PRIVATE";
}

bool same_note_version(const json::Value& sent, std::int64_t stored) {
  if (sent.is_number_unsigned()) return stored >= 0 && sent.get<std::uint64_t>() == static_cast<std::uint64_t>(stored);
  if (sent.is_number_integer()) return sent.get<std::int64_t>() == stored;
  return sent.get<double>() == static_cast<double>(stored);
}

std::string note_text(const json::Value& note, const char* key) {
  const json::Value* v = find_member(note, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_team_note(const json::Value& note) { return note_text(note, "visibility") == "TEAM"; }

bool note_visible_to(const json::Value& note, const std::string& user_id) {
  return is_team_note(note) || note_text(note, "authorId") == user_id;
}

}  // namespace kovra
