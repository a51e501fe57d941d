// Pieces of requests and answers that HTTP/1.1 and HTTP/2 connections share.
#pragma once

#include "http/types.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// IMF-fixdate of the current second, formatted once per second and thread.
const std::string& http_date();

// Statuses whose answers never have a body.
bool no_body_status(unsigned status);

// Splits the request target into path and query. An origin-form target keeps its path as sent;
// an absolute-form target gives the path after the authority.
void split_target(std::string_view target, Request& r);

// Opens the file of a file answer that the handler did not open (FileBody::opened): `opened`, or
// else `r` has become `busy` while every answer file of the process is taken, or an empty 500
// when the open failed (logged); either keeps the CORS headers of `r`.
enum class AnswerFile { opened, busy, failed };
AnswerFile open_answer_file(Response& r, const std::string& log_target, const Response& busy);

// Makes room in `body` for a request body of `length` bytes at once, so that reading it never
// grows the text again. A large room is asked to be backed by huge pages, which takes its pages
// in far fewer faults.
void reserve_body(std::string& body, std::size_t length);

}  // namespace platform::http
