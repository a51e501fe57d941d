// The bodies of the document and folder routes, each with its reader: the checks of its members
// in their order, the one validation error of the first that fails, and the typed values.
#pragma once

#include "json/json.h"

#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// A document's creation.
struct DocumentDraft {
  std::string title;                     // trimmed; may be empty (refused once the project is found)
  bool page = false;                     // "PAGE", else "CANVAS"
  std::optional<std::string> folder_id;  // a non-empty "folderId"
  // Order: title (a text of 1 to 100 characters as sent), kind ("PAGE" or "CANVAS"), folderId
  // (null or a text).
  static DocumentDraft read(const json::Value& body);
};

// A document's edit: each member changes only when given.
struct DocumentPatch {
  bool title_null = false;
  std::optional<std::string> title;      // trimmed; may be empty
  std::optional<json::Value> content;    // an object
  bool folder_given = false;             // "folderId" sent, null too
  std::optional<std::string> folder_id;  // a non-empty "folderId"; none with folder_given: to the root
  // Order: title, content, folderId, each checked when it is neither absent nor null. The content
  // is moved out of the body, not copied.
  static DocumentPatch read(json::Value body);
  // The 400 VALIDATION_ERROR naming "title" when it was sent as null.
  void refuse_cleared() const;
};

// A share of a document with a member.
struct DocumentGrant {
  std::string access;  // "READ" or "WRITE"
  static DocumentGrant read(const json::Value& body);
};

// A folder's name.
struct DocumentFolderName {
  std::string name;  // trimmed; may be empty (refused once the project is found)
  // "name": a text of 1 to 80 characters as sent.
  static DocumentFolderName read(const json::Value& body);
};

}  // namespace kovra
