// The client's version, read from its request header.
#include "accounts/client_version.h"

#include "core/header_text.h"

namespace kovra {

// Gives none for a missing and for a malformed header alike, so a caller gets either a well-formed
// version or nothing.
std::optional<std::string> read_client_version(const platform::http::Headers& headers) {
  const auto value = headers.get("x-kovra-client-version");
  if (!value || !is_visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Measured after trimming, so blanks around 32 characters do no harm.
  if (v.empty() || v.size() > 32) return std::nullopt;
  for (char c : v) {
    // Refuses inner blanks too: a tab inside "1.2 beta" passes the first check and stops here.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(v);
}

}  // namespace kovra
