// The request context: who is calling, from the bearer check.
#include "accounts/ctx.h"

#include "accounts/bearer.h"

namespace kovra {

AuthUser auth_extractor(const platform::http::Request& request, const AppState& state) {
  return authenticate(request.headers, state);
}

}  // namespace kovra
