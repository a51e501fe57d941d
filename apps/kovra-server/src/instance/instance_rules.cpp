// The reader of an access code check's body.
#include "instance/instance_rules.h"

#include "core/body.h"

namespace kovra {

AccessCodeAttempt AccessCodeAttempt::read(const json::Value& body) {
  const json::Value* code = find_member(body, "code");
  return {code && code->is_string() ? code->get<std::string>() : std::string()};
}

}  // namespace kovra
