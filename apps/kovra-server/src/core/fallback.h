// The answer to a request that no route takes.
#pragma once

#include "core/response.h"

namespace kovra {

// 404 {"message":"Cannot <METHOD> <path>","error":"Not Found","statusCode":404}
http::Response fallback_handler(const http::Request& request);

}  // namespace kovra
