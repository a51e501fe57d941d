// Pieces of requests and answers that HTTP/1.1 and HTTP/2 connections share.
#pragma once

#include <string>
#include <string_view>

#include "http/types.h"

namespace platform::http {

// IMF-fixdate of the current second, formatted once per second and thread.
const std::string& http_date();

// Statuses whose answers never have a body.
bool no_body_status(unsigned status);

// Splits the request target into path and query. An origin-form target keeps its path as sent;
// an absolute-form target gives the path after the authority.
void split_target(std::string_view target, Request& r);

// Opens the file of a file answer that the handler did not open (FileBody::opened). When that
// fails, the failure is logged and `r` becomes an empty 500 that keeps the CORS headers; the
// result is then false.
bool open_answer_file(Response& r, const std::string& log_target);

}  // namespace platform::http
