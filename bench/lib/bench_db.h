// A throw-away database for one benchmark run, on the cluster of a superuser URL.
#pragma once

#include "pg/pg.h"
#include "support/db_url.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace bench {

// An empty database "<prefix>_<pid>", made at once; drop() removes it with its connections and
// tells a failure on standard error.
class BenchDatabase {
 public:
  BenchDatabase(std::string admin, const std::string& prefix)
      : admin_(std::move(admin)),
        name_(prefix + "_" + std::to_string(::getpid())),
        url_(test_support::url_for_database(admin_, name_)) {
    platform::pg::connect(admin_)->exec_script("CREATE DATABASE " + platform::pg::quote_ident(name_));
  }

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

  void drop() const {
    try {
      platform::pg::connect(admin_)->exec_script("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(name_) +
                                                 " WITH (FORCE)");
    } catch (const std::exception& e) {
      std::cerr << "could not drop " << name_ << ": " << e.what() << "\n";
    }
  }

 private:
  std::string admin_;
  std::string name_;
  std::string url_;
};

}  // namespace bench
