// The blocking HTTP(S) client on libcurl: the request's settings, a pinned address, the answer held
// whole (send) or handed to a sink as it arrives (stream), and the failure kinds.
#include "httpclient/httpclient.h"

#include "text/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace platform::httpclient {

namespace {

// Performs each request as one blocking libcurl transfer on a handle of its own. send and stream
// both prepare it with new_handle and header_list and then install different callbacks: send
// gathers the answer in a Response through Sink, while stream passes it to the caller's handlers
// through StreamState. The callbacks get pointers to locals of send or stream, which therefore
// must live until curl_easy_perform returns. A callback ends a transfer by returning 0, so both
// functions look at their own flags before failure and kind_of turn the libcurl code into an
// Error.
void global_init() {
  static std::once_flag once;
  // Threads making their first requests at the same time wait here until the one setup is done.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      // Without libcurl's global state no request can ever be made.
      std::abort();
    }
  });
}

// Splits one header line into the list; a new status line (after a 100 Continue) starts it afresh.
// Answers true at the blank line that ends a head.
bool take_header_line(std::string_view line, Headers& headers) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return true;
  // Followed redirects bring a status line per hop as well, so the headers left at the end are
  // those of the last answer.
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
    return false;
  }
  // The first colon separates, so a value may hold colons itself, as a Location with a port does.
  // A line without any is dropped.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.emplace_back(std::string(name), std::string(value));
  return false;
}

// What send's callbacks write to. A max_body of 0 means no limit; too_large records that on_body
// itself ended the transfer, which libcurl's result code alone would not tell.
struct Sink {
  Response* response;
  std::size_t max_body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, a piece of 2 fits and a piece of 3 is refused whole.
  if (sink->max_body && sink->response->body.size() + n > sink->max_body) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->response->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  (void)take_header_line(std::string_view(data, n), sink->response->headers);
  // The full count is returned even for a line that was dropped, since any other count makes
  // libcurl fail the transfer.
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The connection limit, the whole limit and stream's stall limit all arrive as
// CURLE_OPERATION_TIMEDOUT, so they share one kind. A transfer ended by a callback would fall to
// other, which is why the callers check for that first.
Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Error::Kind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Error::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return Error::Kind::tls;
    case CURLE_PARTIAL_FILE: return Error::Kind::partial;
    default: return Error::Kind::other;
  }
}

// Scans in order of arrival, so the first of several equal names wins; the value is returned as a
// copy.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (platform::text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The request headers as libcurl takes them.
std::unique_ptr<curl_slist, ListDeleter> header_list(const Headers& headers, bool with_body) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  // An Expect header from the caller, in any letter case, is kept and suppresses the line added
  // after the loop.
  bool has_expect = false;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // On failure the old list is untouched and still owned by list, which frees it during the
    // throw.
    if (!next) throw Error(Error::Kind::other, "cannot create an HTTP client");
    (void)list.release();
    // Appending to a non-empty list returns the same head, so without the release before it this
    // reset would free the list it is about to hold.
    list.reset(next);
  };
  for (const auto& [k, v] : headers) {
    if (platform::text::ascii_iequals(k, "Expect")) has_expect = true;
    add(k + ": " + v);
  }
  // No "Expect: 100-continue" round trip for bodies.
  if (with_body && !has_expect) add("Expect:");
  return list;
}

// The settings both forms share.
CURL* new_handle(std::unique_ptr<CURL, CurlDeleter>& owner, const std::string& url, char* error_text,
                 std::chrono::milliseconds connect_timeout) {
  global_init();
  // The caller's owner takes the handle at once, so that it is freed however the caller leaves.
  owner.reset(curl_easy_init());
  if (!owner) throw Error(Error::Kind::other, "cannot create an HTTP client");
  CURL* c = owner.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a process
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes here during the transfer, so the buffer needs CURL_ERROR_SIZE bytes and must
  // stay in place until the transfer ends.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Any other scheme, such as file, is refused, both in the URL given and in a redirect's target.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  // Answers are handed over as the server sent them (no transparent decompression).
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  return c;
}

// The one address a pinned request may connect to.
struct PinnedAddress {
  int family = AF_UNSPEC;
  // In network byte order, as inet_pton writes it; an IPv4 address fills just the first 4 bytes.
  unsigned char bytes[16] = {};
};

std::optional<PinnedAddress> parse_pinned(const std::string& text) {
  PinnedAddress pin;
  // inet_pton takes numeric forms only and looks nothing up, so a host name or a bracketed IPv6
  // address ends in nullopt.
  if (inet_pton(AF_INET, text.c_str(), pin.bytes) == 1) {
    pin.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), pin.bytes) == 1) {
    pin.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return pin;
}

// libcurl's socket opener for a pinned request: refuses every address but the pinned one, so
// that no other connection can come about, whatever libcurl resolved.
curl_socket_t open_pinned(void* user, curlsocktype, curl_sockaddr* address) {
  const auto* pin = static_cast<const PinnedAddress*>(user);
  bool same = false;
  // Family and length are checked before the cast. An IPv4 pin therefore does not match the same
  // address written as IPv4-mapped IPv6.
  if (address->family == AF_INET && pin->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    // The port is not compared; it stays the one libcurl chose.
    same = std::memcmp(&in->sin_addr, pin->bytes, 4) == 0;
  } else if (address->family == AF_INET6 && pin->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    same = std::memcmp(&in6->sin6_addr, pin->bytes, 16) == 0;
  }
  if (!same) return CURL_SOCKET_BAD;
  // The close-on-exec flag keeps the connection from leaking into a program started meanwhile.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The Error for a failed transfer.
Error failure(CURL* c, CURLcode rc, const char* error_text) {
  // The buffer holds the more detailed message but may be empty, in which case the general text
  // for the code is used.
  std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  curl_off_t connect_time = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  // A connect time above 0 shows that a connection was made. The code is checked too, so that a
  // refused connection is never reported as connected.
  const bool connected = connect_time > 0 && rc != CURLE_COULDNT_CONNECT;
  return Error(kind_of(rc), text, connected);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> Head::header(std::string_view name) const { return find_header(headers, name); }

// The views refer to string literals and so stay valid; a code without a case, such as 306 or 599,
// gives an empty view.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Response send(const Request& request) {
  std::unique_ptr<CURL, CurlDeleter> curl;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = new_handle(curl, request.url, error_text, request.connect_timeout);

  Response response;
  Sink sink{&response, request.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST would change just the word sent, and libcurl would
    // wait for a body that does not come.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method's name; whether a body is sent depends on the options below. A GET
    // with a body comes here too, as it would otherwise go out as POST.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl keeps this pointer without copying, so the request must stay unchanged during the
    // transfer. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // Stays null when there are no headers and no body. libcurl does not copy the list, so it has to
  // outlive the transfer.
  const auto list = header_list(request.headers, request.body.has_value());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  // Declared outside the branch because libcurl keeps pointers to both until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  PinnedAddress pin;
  if (request.connect_address) {
    const auto parsed = parse_pinned(*request.connect_address);
    // A bad address fails here, before any network traffic.
    if (!parsed) throw Error(Error::Kind::connect, "not a numeric address: " + *request.connect_address);
    pin = *parsed;
    // Any host and port of the URL (redirects included) connect to the address, on the same port.
    const std::string entry =
        "::" + (pin.family == AF_INET6 ? "[" + *request.connect_address + "]" : *request.connect_address) + ":";
    // The empty host and port fields match any; an IPv6 address is bracketed because its own
    // colons would be read as separators.
    connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!connect_to) throw Error(Error::Kind::other, "out of memory");
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // CONNECT_TO steers the connection, and this callback enforces the pin on each socket libcurl
    // wants to open.
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_pinned);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &pin);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Must come before failure, which would report the refused write as other. Body bytes had
    // arrived, so connected is true.
    if (sink.too_large) throw Error(Error::Kind::too_large, "answer body too large", true);
    throw failure(c, rc, error_text);
  }
  // CURLINFO_RESPONSE_CODE writes a long, so the status cannot be read straight into the int
  // field.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

namespace {

// Shared by the two stream callbacks during one transfer. The handle is kept so that the header
// callback can ask for the status; raised stays null unless a handler threw.
struct StreamState {
  CURL* curl;
  const StreamHandlers* handlers;
  Head head;
  StreamOutcome outcome;
  std::exception_ptr raised;  // a callback's exception, carried past libcurl
};

// Runs one of the stream's handlers inside a libcurl callback: false (end the transfer) when it
// asks to stop or throws; what it throws is kept for the caller to raise once curl returns.
template <typename Call>
bool run_stream_handler(StreamState* st, Call&& call) {
  try {
    if (call() == Next::stop) {
      // Set only for a requested stop, so that stream can tell it from an exception and from a
      // failure of the transfer.
      st->outcome.stopped = true;
      return false;
    }
  } catch (...) {
    st->raised = std::current_exception();
    return false;
  }
  return true;
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<StreamState*>(user);
  const std::size_t n = size * count;
  if (!take_header_line(std::string_view(data, n), st->head.headers)) return n;
  long status = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
  // With a 103 followed by a 200, the headers of the 103 are dropped here and on_head sees the 200
  // alone.
  if (status >= 100 && status < 200) {  // an interim answer: the real head follows
    st->head.headers.clear();
    return n;
  }
  st->head.status = static_cast<int>(status);
  // Set before the handler runs and also when no on_head was given.
  st->outcome.answered = true;
  const bool go_on =
      run_stream_handler(st, [&] { return st->handlers->on_head ? st->handlers->on_head(st->head) : Next::go_on; });
  return go_on ? n : 0;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<StreamState*>(user);
  const std::size_t n = size * count;
  const bool go_on = run_stream_handler(st, [&] {
    // The view points into libcurl's buffer and is valid during the call only; a handler that
    // needs the bytes later must copy them.
    return st->handlers->on_body ? st->handlers->on_body(std::string_view(data, n)) : Next::go_on;
  });
  return go_on ? n : 0;
}

}  // namespace

StreamOutcome stream(const StreamRequest& request, const StreamHandlers& handlers) {
  std::unique_ptr<CURL, CurlDeleter> curl;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = new_handle(curl, request.url, error_text, request.connect_timeout);
  StreamState st{c, &handlers, {}, {}, nullptr};
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // A redirect answer is thus handed to on_head like any other.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Lifts the limit on the whole transfer, so a long body may run on as long as bytes keep
  // arriving.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  if (request.stall_timeout.count() > 0) {
    // Rounds up to whole seconds: 1500 ms gives 2, and 1 ms gives 1 rather than 0, which would
    // switch the limit off.
    const long seconds = static_cast<long>((request.stall_timeout.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (request.receive_buffer) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  const auto list = header_list(request.headers, false);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(c);
  // Comes first, because a handler that threw also leaves an error in rc, and its own exception
  // must reach the caller instead of an Error.
  if (st.raised) std::rethrow_exception(st.raised);
  // A requested stop makes libcurl report a failed write, which is not an error here.
  if (rc != CURLE_OK && !st.outcome.stopped) throw failure(c, rc, error_text);
  return st.outcome;
}

}  // namespace platform::httpclient
