// PostgreSQL connection URLs of the test cluster; header-only, so that the benchmarks can use it
// without GoogleTest.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// `url` with its database replaced by `database` (query parameters kept).
inline std::string url_for_database(const std::string& url, std::string_view database) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const std::size_t query = url.find('?');
  const std::string head = url.substr(0, path != std::string::npos    ? path
                                         : query != std::string::npos ? query
                                                                      : url.size());
  const std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + std::string(database) + tail;
}

}  // namespace test_support
