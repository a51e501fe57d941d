// Request and response types of the HTTP server, free of the networking library.
#pragma once

#include "text/ascii.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

class PendingAnswer;  // http/deferred.h

// Header list that keeps order and duplicates; names compare without regard to ASCII case.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  std::optional<std::string_view> get(std::string_view name) const;  // first value
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every value of that name
  void remove(std::string_view name);

  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

inline bool iequals(std::string_view a, std::string_view b) { return platform::text::ascii_iequals(a, b); }

// Sets `name` to `value` (replacing every value of that name) when `value` is a valid field value:
// every byte a TAB or 0x20 and above, DEL excepted. Otherwise the headers stay as they are.
void insert_header(Headers& headers, std::string_view name, std::string_view value);

enum class BodyState {
  complete,   // `body` holds the whole request body
  too_large,  // the body exceeded `body_limit`; `body` is not usable
  failed,     // the body could not be read; `body_error` holds the cause
};

struct Request {
  std::string method;  // as received ("GET", "PATCH", or an extension method)
  std::string target;  // the request target as received
  std::string path;    // the target's path, percent-escapes kept; "/" when empty
  std::string query;   // the target's query without the '?'
  bool has_query = false;
  Headers headers;
  std::string body;
  BodyState body_state = BodyState::complete;
  std::string body_error;
  std::size_t body_limit = 0;
  std::string remote_ip;  // peer address of the connection ("127.0.0.1", "::1")
  std::uint16_t remote_port = 0;
  // Set by the connection once nobody waits for the answer (an HTTP/2 stream that the client
  // reset): a handler that has not started by then is not run. Null where that cannot happen.
  std::shared_ptr<std::atomic<bool>> abandoned;

  // Filled by the router: the matched pattern and the raw (still percent-encoded) captures, in
  // pattern order.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> params;

  // The percent-decoded value of a path parameter; none when the route has no such parameter.
  // `valid_utf8` (when given) is set to false when the decoded bytes are not UTF-8.
  std::optional<std::string> param(std::string_view name, bool* valid_utf8 = nullptr) const;
};

class OpenFile;  // http/file_stream.h

// A response body read from a file: `length` bytes from `offset`, read and written in blocks of
// at most `block_size` bytes. Without `opened` the server opens `path` when it writes the answer
// (an error then is a 500); open_file_range_stream() (http/file_stream.h) opens the file in the
// handler instead, which then sees the error, and the server reads on from the file's position.
struct FileBody {
  FileBody() = default;
  FileBody(std::string p, std::uint64_t off, std::uint64_t len) : path(std::move(p)), offset(off), length(len) {}

  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<OpenFile> opened;
  std::size_t block_size = 65536;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is `length` bytes of the file from `offset`; `body` is ignored.
  std::optional<FileBody> file;
  // Close the connection after this response.
  bool close = false;
  // Set by defer(): the answer comes later, and nothing else of this response is used.
  std::shared_ptr<PendingAnswer> pending;

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

using Handler = std::function<Response(Request&)>;

// The receiving end of a streamed request body (MethodRouter::streamed).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body, in order, on the connection's I/O thread: it must not wait.
  // Returning false stops reading; finish() follows and the connection closes after the answer.
  virtual bool write(std::string_view bytes) = 0;
  // Runs on the worker pool once reading ended: `complete` when the whole body came or write()
  // stopped it (the sink knows which), `too_large` over the server's body limit, `failed` (with
  // the cause) when the body broke off or came too slowly. Its answer is sent when the
  // connection can still take one; it may be deferred.
  virtual Response finish(BodyState state, const std::string& error) = 0;
};

// What a streamed route's handler decides from the request head (the body is not read yet).
struct StreamStart {
  // Without a sink: the answer, sent without reading any of the body; the connection then
  // closes unless the request announced no body.
  Response answer;
  // With a sink: "100 Continue" goes out when the client asked for it, and the body streams
  // into the sink.
  std::shared_ptr<BodySink> sink;
};

using StreamHandler = std::function<StreamStart(Request&)>;

// What a route that reads its body decides from the request head alone, before any of the body
// is read (MethodRouter::staged).
struct HeadStart {
  // Without `rest`: the answer, sent without reading the body; the connection then closes unless
  // the request announced no body.
  Response answer;
  // With `rest`: the body is read within the route's limit (its outcome in `body_state`) and
  // `rest` makes the answer, once.
  std::function<Response(Request&)> rest;
};

using HeadHandler = std::function<HeadStart(Request&)>;

// A staged route's answer to a request whose body was already read whole: the head stage, then
// the rest, without a network (Server::handle, Router::dispatch and tests).
Response answer_staged(const HeadHandler& head, Request& request);

// A streamed route's answer to a request whose body was already read whole (`request.body`):
// the same steps without a network, for Server::handle and tests.
Response answer_streamed(const StreamHandler& handler, Request& request);

}  // namespace platform::http
