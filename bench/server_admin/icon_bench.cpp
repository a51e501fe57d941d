// Runs fit_icon_image over every file named on the command line (read into memory first), in one
// thread, ROUNDS times (first argument); prints the milliseconds of each round.
#include "instance/instance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: icon_bench ROUNDS FILE...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files.push_back(bytes.str());
  }
  for (int r = 0; r < rounds; ++r) {
    std::size_t made = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) made += kovra::fit_icon_image(f) ? 1 : 0;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (made != files.size()) {
      std::fprintf(stderr, "only %zu of %zu icons were made\n", made, files.size());
      return 1;
    }
    std::printf("%.1f\n", ms);
  }
  return 0;
}
