// The reader of the stop request's body.
#include "updates/update_rules.h"

#include "core/body.h"
#include "core/js.h"

namespace kovra {

StopRequest StopRequest::read(const json::Value& body) {
  const json::Value* token = find_member(body, "token");
  return {js_truthy(token) ? js_string(*token) : std::string()};
}

}  // namespace kovra
