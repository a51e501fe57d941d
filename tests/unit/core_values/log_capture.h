// Sends the process log to a temporary file for the life of the object.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "log/log.h"

class LogCapture {
 public:
  LogCapture() : path_("/tmp/kovra-values-log-" + std::to_string(::getpid()) + ".txt") {
    std::remove(path_.c_str());
    platform::log::to_file(path_);
  }
  ~LogCapture() {
    platform::log::to_stdout();
    std::remove(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};
