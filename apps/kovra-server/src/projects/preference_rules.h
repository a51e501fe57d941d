// The body of a preference change and its reader.
#pragma once

#include "json/json.h"

#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// A preference about a person or a channel. The reader throws the 400 VALIDATION_ERROR of the
// first failed field in the order "kind" ("PERSON" or "CHANNEL"), "targetId" (a text), "starred"
// (absent, null or a boolean), "notify" (absent, null, "MENTIONS", "MUTED" or "ALL"), "hidden"
// (absent, null or a boolean), "scope" (absent, null or a text of at most 64 bytes).
struct PreferenceChange {
  std::string kind;
  std::string target_id;
  std::optional<std::string> scope;  // a text that is not empty
  // Absent or null: unchanged (a null one is refused by refuse_cleared).
  std::optional<bool> starred;
  std::optional<std::string> notify;
  std::optional<bool> hidden;
  // The first of "starred", "notify", "hidden" that the body set to null.
  std::optional<std::string> cleared;

  static PreferenceChange read(const json::Value& body);
  // Throws the 400 VALIDATION_ERROR naming `cleared`, if any: these members cannot be cleared.
  // Checked after the caller's rights and the scope's project.
  void refuse_cleared() const;
};

}  // namespace kovra
