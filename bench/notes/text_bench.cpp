// Times, on the body of a document edit and the content stored before it, what the edit does to
// the content beside one parse of the body: the compact writing with its UTF-16 count (the size
// test) and the plain text of the new and of the old content (the mention step). Rounds
// alternate between the two sides; the medians are printed as one JSON line.
//
//   notes_text_bench BODY_FILE STORED_CONTENT_FILE [ROUNDS]
#include "json/json.h"
#include "notes/document_text.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
double millis(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: notes_text_bench BODY_FILE STORED_CONTENT_FILE [ROUNDS]\n";
    return 2;
  }
  namespace json = platform::json;
  const std::string body_text = slurp(argv[1]);
  const json::Value stored = *json::parse(slurp(argv[2]));
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 30;
  const json::Value body = *json::parse(body_text);
  const json::Value& content = body.at("content");

  std::vector<double> parse, size, plain_new, plain_old;
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    parse.push_back(millis([&] { sink += json::parse(body_text)->size(); }));
    size.push_back(millis([&] { sink += kovra::utf16_units_of_utf8(json::write(content)); }));
    plain_new.push_back(millis([&] { sink += kovra::document_plain_text(content).size(); }));
    plain_old.push_back(millis([&] { sink += kovra::document_plain_text(stored).size(); }));
  }
  const double p = median(parse), s = median(size), n = median(plain_new), o = median(plain_old);
  std::cout << "{\"body_bytes\":" << body_text.size() << ",\"parse_ms\":" << p << ",\"size_test_ms\":" << s
            << ",\"plain_text_new_ms\":" << n << ",\"plain_text_old_ms\":" << o << ",\"ratio\":" << (s + n + o) / p
            << ",\"sink\":" << sink % 10 << "}\n";
  return 0;
}
