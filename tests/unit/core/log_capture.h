// Sends the process log to a temporary file for the life of the object.
#pragma once

#include "log/log.h"
#include "support/files.h"

#include <unistd.h>

#include <cstdio>
#include <string>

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
  std::string text() const { return test_support::read_file(path_); }

 private:
  std::string path_;
};
