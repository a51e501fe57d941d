// Blocks and friendship between two users: the answer to contact across a block. The reads of
// friendship and blocks are in perm_store.cpp.
#include "access/blocks.h"

namespace kovra {

ApiError user_blocked_error() { return mark_safe(api_error(403, "USER_BLOCKED", "Bu kişiyle iletişim kuramazsın.")); }

}  // namespace kovra
