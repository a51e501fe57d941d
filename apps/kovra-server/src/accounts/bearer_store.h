// The statement of the bearer check: whether the user a verified token names is still there.
#pragma once

#include "core/state.h"

#include <string>

namespace kovra {

// Whether "User" holds a row of this id (one look-up by its primary key); throws the database
// client's error.
bool user_row_exists(pg::Pool& db, const std::string& user_id);

}  // namespace kovra
