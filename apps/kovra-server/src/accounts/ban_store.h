// The statement of the banned-user set: the users banned from the server.
#pragma once

#include "core/state.h"

#include <string>
#include <vector>

namespace kovra {

// Every "userId" of "ServerBan"; throws the database client's error.
std::vector<std::string> read_server_ban_user_ids(pg::Pool& db);

}  // namespace kovra
