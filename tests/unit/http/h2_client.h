// A raw-frame HTTP/2 client for tests: frames out, answers per stream in.
#pragma once

#include "test_client.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

namespace http_test::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Unscoped, so that the names pass straight to frame() and flags combine with a plain |:
// END_HEADERS | END_STREAM is 5.
enum : std::uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, GOAWAY = 7, WINDOW_UPDATE = 8 };
enum : std::uint8_t { END_STREAM = 1, END_HEADERS = 4 };

// Puts the nine-byte frame header before the payload: length in three bytes, type, flags, and the
// stream in four, all big-endian. A SETTINGS frame with a six-byte payload starts 00 00 06 04 00
// and then four zero bytes, as stream 0 means the connection itself.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
  std::string out;
  const auto n = payload.size();
  out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
          static_cast<char>(flags)};
  out += {static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
  return out + std::string(payload);
}

// A request head, HPACK-encoded with nghttp2's own deflater.
inline std::string head(const std::string& method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The pseudo-headers have to come before ordinary fields, so `extra` goes after them.
  std::vector<std::pair<std::string, std::string>> fields{{":method", method},
                                                          {":scheme", "http"},
                                                          {":path", path},
                                                          {":authority", "x"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    // Each entry only points into the strings of `fields`, which must stay unchanged until the
    // block is deflated.
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // A new deflater for each head starts with an empty dynamic table, so a block refers only to
  // entries it added itself and heads can be built in any order.
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  const auto n =
      nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  nghttp2_hd_deflate_del(deflater);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Answer {
  // A name that comes twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  bool ended = false;
  int order = 0;              // when the stream ended, counted over the connection
  // ~0u means no reset came; read_stream() waits on that value.
  std::uint32_t reset = ~0u;  // the RST_STREAM code, if any
};

// One HTTP/2 connection: frames out, answers per stream in.
class H2Client {
 public:
  explicit H2Client(unsigned short port, int receive_buffer = 0, std::uint32_t source = 0)
      : client_(port, receive_buffer, source) {
    nghttp2_hd_inflate_new(&inflater_);
    // The preface and a SETTINGS frame, here an empty one, have to be the first bytes on the
    // connection.
    client_.send(std::string(kPreface) + frame(SETTINGS, 0, 0));
  }
  ~H2Client() { nghttp2_hd_inflate_del(inflater_); }

  void send(const std::string& bytes) { client_.send(bytes); }
  Client& socket() { return client_; }

  // Lets the server send as much as it likes: the largest stream windows and connection window.
  void open_windows() {
    constexpr std::uint32_t kMax = 0x7fffffff;
    const std::string setting{0,
                              4,
                              static_cast<char>(kMax >> 24),
                              static_cast<char>(kMax >> 16),
                              static_cast<char>(kMax >> 8),
                              static_cast<char>(kMax & 0xff)};
    // SETTINGS changes stream windows only. The connection window starts at 65535 and grows by
    // WINDOW_UPDATE on stream 0, so this increment brings it exactly to the largest value allowed;
    // a second one would overflow it.
    constexpr std::uint32_t more = kMax - 65535;
    const std::string increment{static_cast<char>(more >> 24), static_cast<char>(more >> 16),
                                static_cast<char>(more >> 8), static_cast<char>(more & 0xff)};
    send(frame(SETTINGS, 0, 0, setting) + frame(WINDOW_UPDATE, 0, 0, increment));
  }

  // Reads until stream `id` has ended or was reset, or `limit` has passed.
  Answer& read_stream(std::uint32_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Indexing creates the answer if nothing has come for it yet. After a time-out the caller gets
    // it as it stands, with `ended` false and `reset` still ~0u.
    while (!answers[id].ended && answers[id].reset == ~0u && std::chrono::steady_clock::now() < deadline) {
      read(std::chrono::milliseconds(50));
    }
    return answers[id];
  }

  // Reads for `wait` (or until the server closes) and sorts what came into the answers; with a
  // `wait` of 0, reads once.
  void read(std::chrono::milliseconds wait) {
    buffer_ += wait.count() == 0 ? client_.read_some() : client_.read_for(wait);
    while (buffer_.size() >= 9) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data());
      const std::size_t length = (std::size_t{b[0]} << 16) | (b[1] << 8) | b[2];
      // The rest of this frame has not come yet; its bytes stay in buffer_ for the next read.
      if (buffer_.size() < 9 + length) break;
      // The top bit is reserved and not part of the stream number.
      const std::uint32_t stream = ((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
      const std::string payload = buffer_.substr(9, length);
      take(b[3], b[4], stream, payload);
      buffer_.erase(0, 9 + length);
    }
  }

  // A std::map, so references from read_stream() stay valid while answers for other streams are
  // added.
  std::map<std::uint32_t, Answer> answers;
  std::optional<std::uint32_t> goaway;

 private:
  void take(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    auto code = [&payload](std::size_t at) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data()) + at;
      return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    };
    // The last stream number fills the first four bytes of GOAWAY, so its error code starts at 4;
    // RST_STREAM holds nothing but the code.
    if (type == GOAWAY) goaway = code(4);
    if (type == RST_STREAM) answers[stream].reset = code(0);
    // Header blocks go through the one inflater in the order they arrive, even for streams no test
    // looks at: each can change the dynamic table that later blocks refer to.
    if (type == HEADERS) inflate(answers[stream], payload);
    if (type == DATA) answers[stream].body += payload;
    // The type is checked too because bit 1 means ACK on a SETTINGS frame.
    if ((type == HEADERS || type == DATA) && (flags & END_STREAM)) {
      answers[stream].ended = true;
      answers[stream].order = ++ended_;
    }
  }

  void inflate(Answer& a, const std::string& block) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // The final 1 says that `block` is complete. A call yields at most one field, hence the
      // loop.
      const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      ASSERT_GE(n, 0);
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        // Copied at once, as the inflater owns the bytes `nv` points to and may reuse them on the
        // next call.
        a.headers[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Readies the inflater for the next block while keeping its dynamic table.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
  }

  Client client_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buffer_;
  int ended_ = 0;
};

}  // namespace http_test::h2
