// Connection places: the bound per address, and the bound on all connections, past which the
// connections that hold no request give way to new ones, the longest idle first.
#include "http/admission.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace http = platform::http;

namespace {

// Connections by name, each with its place; a close ends the connection (its place goes) unless
// it holds a request by then.
struct Connections {
  boost::asio::io_context io;
  std::shared_ptr<http::Places> places;
  std::map<std::string, std::shared_ptr<http::Admission>> open;
  std::map<std::string, bool> busy;
  std::vector<std::string> closed;

  Connections(std::size_t per_address, std::size_t total)
      : places(std::make_shared<http::Places>(per_address, total)) {}

  bool admit(const std::string& name, const std::string& address) {
    auto admission = places->admit(address);
    if (!admission) return false;
    open[name] = std::move(admission);
    return true;
  }
  void idle(const std::string& name) {
    busy[name] = false;
    open[name]->idle(io.get_executor(), [this, name] {
      if (busy[name]) return false;
      closed.push_back(name);
      open.erase(name);
      return true;
    });
  }
  void take_request(const std::string& name) {
    busy[name] = true;
    open[name]->busy();
  }
  // Runs the closes that were asked for.
  std::vector<std::string> run() {
    io.restart();
    io.run();
    return std::exchange(closed, {});
  }
};

using Names = std::vector<std::string>;

TEST(Places, ANewConnectionTakesThePlaceOfTheLongestIdleOne) {
  Connections c(2, 3);
  ASSERT_TRUE(c.admit("a", "10.0.0.1"));
  ASSERT_TRUE(c.admit("b", "10.0.0.1"));
  EXPECT_FALSE(c.admit("over", "10.0.0.1")) << "the address has its two places";
  ASSERT_TRUE(c.admit("c", "10.0.0.2"));
  EXPECT_FALSE(c.places->make_room()) << "all three places taken, none idle";

  c.idle("c");
  c.idle("a");
  c.idle("b");
  c.take_request("b");  // b holds a request again: it stays
  c.idle("c");          // c waits for its next request: the longest idle is now a
  ASSERT_TRUE(c.admit("d", "10.0.0.3"));
  // Four connections on three places: a gives way to d, and c to the next one.
  EXPECT_TRUE(c.places->make_room());
  EXPECT_EQ(c.run(), (Names{"a", "c"}));
  EXPECT_EQ(c.places->open(), 2u);

  // a's address has a place again; then b, d and a2 hold requests (or have not said otherwise):
  // no room is made for the next one, and none is closed.
  ASSERT_TRUE(c.admit("a2", "10.0.0.1"));
  EXPECT_FALSE(c.places->make_room());
  ASSERT_TRUE(c.admit("e", "10.0.0.4"));
  EXPECT_FALSE(c.places->make_room());
  EXPECT_EQ(c.run(), Names{});
  EXPECT_EQ(c.places->open(), 4u);
}

TEST(Places, AConnectionThatTookARequestBeforeItsCloseKeepsItsPlace) {
  Connections c(0, 2);
  ASSERT_TRUE(c.admit("a", "10.0.0.1"));
  ASSERT_TRUE(c.admit("b", "10.0.0.1"));
  c.idle("a");
  c.idle("b");
  ASSERT_TRUE(c.admit("c", "10.0.0.1"));
  // a and b are taken off to be closed (a for c, b for the next one), and both take a request
  // before their closes run.
  EXPECT_TRUE(c.places->make_room());
  EXPECT_TRUE(c.places->closing());
  c.take_request("a");
  c.take_request("b");
  EXPECT_EQ(c.run(), Names{});
  EXPECT_FALSE(c.places->closing());
  EXPECT_EQ(c.places->idle(), 0u);
  EXPECT_FALSE(c.places->make_room());
  // Idle again, b is listed again, and goes first.
  c.idle("b");
  c.idle("a");
  EXPECT_TRUE(c.places->make_room());
  EXPECT_EQ(c.run(), (Names{"b", "a"}));
}

TEST(Places, DescriptorsThatRunShortCloseAsManyIdleConnections) {
  Connections c(0, 10);
  for (const char* name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(c.admit(name, "10.0.0.1"));
    c.idle(name);
  }
  c.places->shed(2);
  c.places->shed(2);  // the two on their way count
  EXPECT_EQ(c.run(), (Names{"a", "b"}));
  c.places->shed(5);
  EXPECT_EQ(c.run(), (Names{"c", "d"}));

  // Without a bound on all connections, none is closed.
  Connections unbound(0, 0);
  ASSERT_TRUE(unbound.admit("a", "10.0.0.1"));
  unbound.idle("a");
  unbound.places->shed(1);
  EXPECT_TRUE(unbound.places->make_room());
  EXPECT_EQ(unbound.run(), Names{});
}

}  // namespace
