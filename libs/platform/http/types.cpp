// Header lists, request parameters, the answers of streamed and staged routes run whole, and the
// plain answers.
#include "http/types.h"

#include "http/url.h"
#include "text/utf8.h"

#include <algorithm>

namespace platform::http {

// Implements the header list as a plain vector searched from front to back, which keeps order and
// duplicates, and runs streamed and staged handlers over a body that is already in memory. Lookups
// return views into the stored strings, so a caller must copy a value before changing the list.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); });
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Must come before the add, which would otherwise be removed too, and which moves the name away.
  // The new item goes to the end: a:1, b:2, a:3 with a set to 4 becomes b:2, a:4.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return iequals(i.first, name); });
}

std::optional<std::string> Request::param(std::string_view name, bool* valid_utf8) const {
  for (const auto& [k, v] : params) {
    if (k != name) continue;
    std::string decoded = percent_decode(v);
    // Written only when the parameter is found; otherwise the caller's flag keeps its value.
    if (valid_utf8) *valid_utf8 = text::valid_utf8(decoded);
    return decoded;
  }
  return std::nullopt;
}

void insert_header(Headers& headers, std::string_view name, std::string_view value) {
  // Unsigned, so that bytes from 0x80 up are not taken for negative numbers and refused as control
  // characters.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return;
  }
  headers.set(std::string(name), std::string(value));
}

Response answer_streamed(const StreamHandler& handler, Request& request) {
  StreamStart start = handler(request);
  if (!start.sink) return std::move(start.answer);
  // The body goes in as one piece, so the sink's wish to stop needs no check. An unusable body is
  // skipped, and finish() learns why from the state.
  if (request.body_state == BodyState::complete && !request.body.empty()) start.sink->write(request.body);
  return start.sink->finish(request.body_state, request.body_error);
}

Response answer_staged(const HeadHandler& head, Request& request) {
  HeadStart start = head(request);
  // The answer counts only when there is no second stage; otherwise it is dropped.
  if (!start.rest) return std::move(start.answer);
  return start.rest(request);
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace platform::http
