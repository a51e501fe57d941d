// The HTTP/1.1 request parser of a connection and the checks of a request head it needs: the
// request target's form, RFC 9112 framing, which errors are the peer's bad input, and a body
// type that hands a request body to a BodySink as it arrives.
#pragma once

#include "http/server_internal.h"
#include "http/types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

namespace platform::http {

// Origin form ("/p?q"), absolute form ("http://h/p"), "*" and, for CONNECT, authority form.
inline bool acceptable_target(std::string_view target, bhttp::verb method) {
  if (target.empty()) return false;
  if (target.front() == '/' || target == "*") return true;
  if (method == bhttp::verb::connect) return true;
  std::size_t scheme = target.find("://");
  return scheme != std::string_view::npos && scheme > 0;
}

// RFC 9112: the body length must be known from the head (a Transfer-Encoding ends in chunked, and
// HTTP/1.0 has none: sections 6.1 and 6.3), and there is exactly one Host, or none in HTTP/1.0
// (section 3.2). The parser has already refused a Transfer-Encoding beside a Content-Length.
template <class Parser>
bool framing_ok(const Parser& parser) {
  const auto& head = parser.get();
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
  if (head.count(bhttp::field::transfer_encoding) > 0) return head.version() >= 11 && parser.chunked();
  return true;
}

inline bool is_http_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A request body handed to a BodySink as it arrives. A sink that stops reading fails the read
// with operation_canceled and is marked `stopped`.
struct SinkBody {
  struct value_type {
    std::shared_ptr<BodySink> sink;
    bool stopped = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        taken += b.size();
        if (!v_.sink->write(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          v_.stopped = true;
          ec = asio::error::operation_aborted;
          return taken;
        }
      }
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

// The request parser, except that a field whose name or value is longer than a header field list
// can hold (just under 64 KiB each) makes the head too large, as a head over the header limit
// is, instead of failing the whole connection.
template <class Body>
class RequestParser : public bhttp::request_parser<Body> {
 public:
  using bhttp::request_parser<Body>::request_parser;

 private:
  static constexpr std::size_t kLongest = 65533;

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kLongest || value.size() > kLongest) {
      ec = bhttp::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace platform::http
