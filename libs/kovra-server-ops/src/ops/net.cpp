// The local control client (the health probe and the stop request to the server on 127.0.0.1, over
// a plain socket with bounded answers) and the lookup of the machine's public address.
#include "ops/net.h"

#include "httpclient/httpclient.h"
#include "json/json.h"
#include "ops/text.h"
#include "os/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kovra::ops {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_LOCAL_ANSWER_BYTES = 8u * 1024 * 1024;

namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Time left until the deadline in whole milliseconds rounded up, at least 1.
timeval time_left(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < 1) ms = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

bool connect_within(int fd, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_chunked_response(std::string_view head) {
  std::size_t start = 0;
  for (;;) {
    const auto lf = head.find('\n', start);
    const std::string line =
        ascii_lower(head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos) return true;
    if (lf == std::string_view::npos) return false;
    start = lf + 1;
  }
}

std::string decode_chunked_body(std::string_view body) {
  std::string result;
  std::string_view rest = body;
  for (;;) {
    const auto crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) break;
    std::string size_line = std::string(trim_unicode_ws(rest.substr(0, crlf)));
    std::string_view digits = size_line;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) break;
    std::uint64_t size = 0;
    bool ok = true;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        ok = false;
        break;
      }
      if (size > (UINT64_MAX >> 4)) {
        ok = false;
        break;
      }
      size = (size << 4) | static_cast<std::uint64_t>(d);
    }
    if (!ok) break;
    rest.remove_prefix(crlf + 2);
    if (size == 0 || size > rest.size()) break;
    result.append(rest.substr(0, static_cast<std::size_t>(size)));
    rest.remove_prefix(static_cast<std::size_t>(size));
    while (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
  }
  return result;
}

std::optional<LocalAnswer> http_request_local(std::uint16_t port, std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Socket sock;
  if (sock.fd() < 0) return std::nullopt;
  if (!connect_within(sock.fd(), port, timeout)) return std::nullopt;

  timeval tv = time_left(deadline);
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

  std::string request;
  request.append(method);
  request += ' ';
  request.append(path);
  request += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;

  std::string_view pending = request;
  while (!pending.empty()) {
    const ssize_t n = ::send(sock.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string raw;
  std::vector<char> buf(8192);
  for (;;) {
    tv = time_left(deadline);
    if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
    const ssize_t n = ::recv(sock.fd(), buf.data(), buf.size(), 0);
    if (n > 0) {
      raw.append(buf.data(), static_cast<std::size_t>(n));
      // The control routes answer a few bytes; a peer that floods the loopback until the
      // deadline is cut off here instead of filling memory.
      if (Clock::now() >= deadline || raw.size() >= MAX_LOCAL_ANSWER_BYTES) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN) break;
    if (raw.empty()) return std::nullopt;
    break;
  }

  const std::string text = utf8_lossy(raw);
  const auto sep = text.find("\r\n\r\n");
  if (sep == std::string::npos) return std::nullopt;
  const std::string_view head = std::string_view(text).substr(0, sep);
  const std::string_view rest = std::string_view(text).substr(sep + 4);

  // The second white-space separated piece of the head is the status code.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < head.size() && words.size() < 2) {
    while (i < head.size() && ascii_space(head[i])) ++i;
    const std::size_t start = i;
    while (i < head.size() && !ascii_space(head[i])) ++i;
    if (i > start) words.push_back(head.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  const auto status = parse_unsigned(words[1], 65535);
  if (!status) return std::nullopt;

  LocalAnswer answer;
  answer.status = static_cast<std::uint16_t>(*status);
  answer.body = is_chunked_response(head) ? decode_chunked_body(rest) : std::string(rest);
  return answer;
}

bool probe_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto answer = http_request_local(port, "GET", "/health", std::nullopt, timeout);
  if (!answer) return false;
  const auto value = platform::json::parse(answer->body);
  if (!value || !value->is_object()) return false;
  const auto it = value->find("status");
  return it != value->end() && it->is_string() && it->get_ref<const std::string&>() == "ok";
}

std::string compute_stop_token(std::string_view access_secret) {
  if (access_secret.empty()) return "";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), access_secret.data(), static_cast<int>(access_secret.size()),
       reinterpret_cast<const unsigned char*>(STOP_TOKEN_MESSAGE.data()), STOP_TOKEN_MESSAGE.size(), mac, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool stop_token_matches(std::string_view access_secret, std::string_view token) {
  if (access_secret.empty()) return false;
  const std::string expected = compute_stop_token(access_secret);
  if (token.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), token.data(), expected.size()) == 0;
}

void request_api_stop(std::uint16_t port, std::string_view access_secret) {
  platform::json::Value body = platform::json::Value::object();
  body["token"] = compute_stop_token(access_secret);
  (void)http_request_local(port, "POST", "/updates/stop", platform::json::write(body), STOP_REQUEST_TIMEOUT);
}

bool accepted_ip_text(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return true;
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (digits < 1 || digits > 3) return false;
    ++groups;
    if (i == text.size()) return groups == 4;
    if (text[i] != '.' || groups == 4) return false;
    ++i;
  }
}

std::optional<std::string> lookup_public_ip_from(const std::string& service_url, std::chrono::milliseconds timeout) {
  platform::httpclient::Request request;
  request.method = "GET";
  request.url = service_url + (service_url.find('?') == std::string::npos ? "?" : "&") + "format=json";
  request.timeout = timeout;
  request.max_body_bytes = 64 * 1024;
  platform::httpclient::Response response;
  try {
    response = platform::httpclient::send(request);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto value = platform::json::parse(response.body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("ip");
  if (it == value->end()) return std::nullopt;
  const std::string text =
      it->is_string() ? std::string(trim_unicode_ws(it->get_ref<const std::string&>())) : platform::json::write(*it);
  if (!accepted_ip_text(text)) return std::nullopt;
  return text;
}

std::optional<std::string> lookup_public_ip() {
  if (const auto raw = platform::os::env_text("KOVRA_PUBLIC_IP")) {
    if (accepted_ip_text(*raw)) return raw;
    return std::nullopt;
  }
  return lookup_public_ip_from(PUBLIC_IP_SERVICE_URL, PUBLIC_IP_TIMEOUT);
}

}  // namespace kovra::ops
