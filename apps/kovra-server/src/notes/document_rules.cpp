// The readers of the document and folder bodies.
#include "notes/document_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/trim.h"

namespace kovra {

namespace {

constexpr std::size_t MAX_TITLE_LENGTH = 100;
constexpr std::size_t MAX_FOLDER_NAME_LENGTH = 80;

// An absent member arrives as a null pointer, and both tests stop there before touching it. JSON
// null is neither a string nor set, so optional members can treat it like an absent one.
bool is_string(const json::Value* value) { return value && value->is_string(); }
bool is_set(const json::Value* value) { return value && !value->is_null(); }
// Dereferences without a test, so the caller must already know that the member is a string.
const std::string& text_of(const json::Value* value) { return value->get_ref<const std::string&>(); }

// A title of 1 to 100 characters as sent.
bool title_length_ok(const json::Value* title) {
  if (!is_string(title)) return false;
  // Counted before any trimming: a title of three spaces passes with a count of 3 and is later
  // trimmed to an empty string.
  const std::size_t count = text_length_count(text_of(title));
  return count >= 1 && count <= MAX_TITLE_LENGTH;
}

// A non-empty "folderId" string, the folder a document is to go to.
std::optional<std::string> named_folder(const json::Value* folder) {
  if (!is_string(folder) || text_of(folder).empty()) return std::nullopt;
  return text_of(folder);
}

}  // namespace

DocumentDraft DocumentDraft::read(const json::Value& body) {
  const json::Value* title = find_member(body, "title");
  const json::Value* kind = find_member(body, "kind");
  const json::Value* folder = find_member(body, "folderId");
  const bool page = is_string(kind) && text_of(kind) == "PAGE";
  const bool canvas = is_string(kind) && text_of(kind) == "CANVAS";
  FieldErrors errors;
  push_field_error(errors, "title", {{is_string(title), {}}, {title_length_ok(title), {}}});
  push_field_error(errors, "kind", {{is_string(kind), {}}, {page || canvas, {}}});
  push_field_error(errors, "folderId", {{!is_set(folder) || folder->is_string(), {}}});
  // The return below reads the title without a test, so it relies on this call not returning once
  // an error has been pushed.
  check_fields(std::move(errors));
  // As kind has passed its check, page being false means "CANVAS". A folderId of "" passes as a
  // text but ends as none, just like null.
  return {std::string(trim_text(text_of(title))), page, named_folder(folder)};
}

DocumentPatch DocumentPatch::read(json::Value body) {
  const json::Value* title = find_member(body, "title");
  // The body is this reader's own: its content may be moved out.
  json::Value* content = const_cast<json::Value*>(find_member(body, "content"));
  const json::Value* folder = find_member(body, "folderId");
  FieldErrors errors;
  if (is_set(title)) push_field_error(errors, "title", {{is_string(title), {}}, {title_length_ok(title), {}}});
  if (is_set(content)) push_field_error(errors, "content", {{content->is_object(), {}}});
  if (is_set(folder)) push_field_error(errors, "folderId", {{folder->is_string(), {}}});
  check_fields(std::move(errors));

  DocumentPatch in;
  // A null title skips the checks above; this flag keeps it apart from an absent one, so that
  // refuse_cleared can reject it later.
  in.title_null = title && title->is_null();
  if (is_string(title)) in.title = std::string(trim_text(text_of(title)));
  if (is_set(content)) in.content = std::move(*content);
  in.folder_given = folder != nullptr;
  // Together with folder_given this keeps three cases apart: absent gives false and none, null or
  // "" gives true and none, "f1" gives true and "f1".
  in.folder_id = named_folder(folder);
  return in;
}

void DocumentPatch::refuse_cleared() const {
  if (title_null) throw invalid_field("title");
}

DocumentGrant DocumentGrant::read(const json::Value& body) {
  const json::Value* access = find_member(body, "access");
  const bool known = is_string(access) && (text_of(access) == "READ" || text_of(access) == "WRITE");
  FieldErrors errors;
  push_field_error(errors, "access", {{known, {}}, {is_string(access), {}}});
  check_fields(std::move(errors));
  return {text_of(access)};
}

DocumentFolderName DocumentFolderName::read(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  const bool text = is_string(name);
  // The count stays 0 for a missing or non-text name, which keeps text_of away from a null
  // pointer.
  const std::size_t count = text ? text_length_count(text_of(name)) : 0;
  FieldErrors errors;
  push_field_error(errors, "name", {{text, {}}, {count >= 1 && count <= MAX_FOLDER_NAME_LENGTH, {}}});
  check_fields(std::move(errors));
  return {std::string(trim_text(text_of(name)))};
}

}  // namespace kovra
