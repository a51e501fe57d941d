#include "accounts/passwords.h"
#include "core/fair_queue.h"
#include "signin/signin.h"

#include <argon2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// An encoded hash made by the Argon2 reference library's own encoder.
std::string library_hash(argon2_type type, std::uint32_t t, std::uint32_t m, std::uint32_t p, const std::string& pwd,
                         std::uint32_t version = ARGON2_VERSION_13) {
  const std::string salt = "somesaltsomesalt";
  std::vector<char> encoded(argon2_encodedlen(t, m, p, static_cast<uint32_t>(salt.size()), 32, type) + 1);
  const int rc = argon2_hash(t, m, p, pwd.data(), pwd.size(), salt.data(), salt.size(), nullptr, 32, encoded.data(),
                             encoded.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK);
  return encoded.data();
}

TEST(Password, NewHashesHaveTheFixedFormAndVerify) {
  const std::string a = hash_password("Parola123");
  const std::string b = hash_password_job("Parola123");
  EXPECT_NE(a, b);
  for (const auto& h : {a, b}) {
    EXPECT_EQ(h.size(), 97u);
    EXPECT_EQ(h.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << h;
  }
  EXPECT_EQ(verify_password(a, "Parola123"), PasswordCheck::match);
  // The reference library's own verifier (lanes on four threads) agrees.
  EXPECT_EQ(argon2id_verify(b.c_str(), "Parola123", 9), ARGON2_OK);
}

// Hashes of the standard size share kept memory blocks: hashes running at once must each have a
// block of their own, and a block used before must give the same result as a fresh one.
TEST(Password, ConcurrentHashesOnKeptMemoryStayExact) {
  const std::vector<std::string> passwords = {"Parola123", "Sifre4567"};
  std::vector<std::string> stored;
  for (const auto& p : passwords) stored.push_back(library_hash(Argon2_id, 3, 65536, 4, p));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        const std::size_t mine = static_cast<std::size_t>(t + round) % 2;
        if (verify_password(stored[mine], passwords[mine]) != PasswordCheck::match) ++wrong;
        if (verify_password(stored[mine], passwords[1 - mine]) != PasswordCheck::no_match) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Password, ExactBytesMatter) {
  const std::string stored = library_hash(Argon2_id, 1, 1024, 1, "Şifre 1a");
  struct Case {
    std::string password;
    PasswordCheck expected;
  };
  const Case cases[] = {
      {"Şifre 1a", PasswordCheck::match},    {"Şifre 1a ", PasswordCheck::no_match},
      {"şifre 1a", PasswordCheck::no_match}, {"S\xCC\xA7ifre 1a", PasswordCheck::no_match},  // S + combining cedilla
      {"", PasswordCheck::no_match},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(stored, c.password), c.expected) << c.password;
  EXPECT_EQ(verify_password(library_hash(Argon2_id, 1, 1024, 1, ""), ""), PasswordCheck::match);
}

TEST(Password, FollowsTheParametersOfTheStoredText) {
  for (const auto& stored :
       {library_hash(Argon2_id, 2, 19456, 1, "pw"), library_hash(Argon2_i, 2, 4096, 2, "pw"),
        library_hash(Argon2_d, 1, 1024, 1, "pw"), library_hash(Argon2_id, 1, 1024, 1, "pw", ARGON2_VERSION_10)}) {
    EXPECT_EQ(verify_password(stored, "pw"), PasswordCheck::match) << stored;
    EXPECT_EQ(verify_password(stored, "pW"), PasswordCheck::no_match) << stored;
  }
  // Without a version field the string counts as version 19.
  std::string v19 = library_hash(Argon2_id, 1, 1024, 1, "pw");
  std::string without = v19;
  without.erase(without.find("$v=19"), 5);
  EXPECT_EQ(verify_password(without, "pw"), PasswordCheck::match) << without;
}

TEST(Password, WellFormedButUnusableTextsDoNotMatch) {
  const std::string good = library_hash(Argon2_id, 1, 1024, 1, "pw");
  const std::string salt_and_hash = good.substr(good.find("$", good.find("p=1")));
  const std::string without_hash = good.substr(0, good.rfind('$'));
  const std::vector<std::string> cases = {
      without_hash,
      "$argon2id$v=19$m=1024,t=1,p=1",
      "$argon2id",
      "$scrypt$v=19$m=1024,t=1,p=1" + salt_and_hash,
      "$argon2id$v=18$m=1024,t=1,p=1" + salt_and_hash,
      "$argon2id$v=19$m=1024,t=0,p=1" + salt_and_hash,
      "$argon2id$v=19$m=4,t=1,p=1" + salt_and_hash,
      "$argon2id$v=19$m=1024,t=1,p=1,x=3" + salt_and_hash,
      "$argon2id$v=19$m=1024,t=1,p=1,keyid=abcd" + salt_and_hash,
      "$argon2id$v=19$m=1024,t=1,p=abc" + salt_and_hash,
  };
  for (const auto& stored : cases) EXPECT_EQ(verify_password(stored, "pw"), PasswordCheck::no_match) << stored;
}

TEST(Password, MalformedTextsAreErrors) {
  const std::string good = library_hash(Argon2_id, 1, 1024, 1, "pw");
  const std::vector<std::string> cases = {
      "",
      "argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo",
      "$",
      "$$",
      "$Argon2id",
      good + "$extra",
      good + "$",
      "$argon2id$v=19$m=1024,t=1,m=1024$c29tZXNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$a",
      "$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$aGFzaA",
      "$argon2id$v=x$m=1024,t=1,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=1024,t=1,p=1$s!lt$aGFzaGhhc2hoYXNo",
  };
  for (const auto& stored : cases) {
    EXPECT_THROW(verify_password(stored, "pw"), MalformedPasswordHash) << stored;
  }
}

TEST(Password, VerifyJobsMapFailures) {
  const std::string stored = library_hash(Argon2_id, 1, 1024, 1, "Parola123");
  EXPECT_EQ(verify_password_job(stored, "Parola123"), PasswordCheck::match);
  EXPECT_EQ(verify_password_job(stored, "parola123"), PasswordCheck::no_match);
  try {
    verify_password_job("", "x");
    ADD_FAILURE() << "an empty stored text must fail";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 500u);
    EXPECT_EQ(json::write(e.body), R"({"statusCode":500,"message":"Internal server error"})");
  }
}

// The queue's jobs are started by a fake runner that keeps them until the test runs them, so the
// order in which clients get their slots is fully determined by the steps below.
struct FakeRunner {
  std::vector<FairJobQueue::Job> started;
  std::vector<std::string> order;  // the label of each job as it was started
  FairJobQueue queue;

  FakeRunner(std::size_t slots, std::size_t waiting_limit, std::size_t per_client = 0)
      : queue(
            slots, waiting_limit, [this](FairJobQueue::Job job) { started.push_back(std::move(job)); }, per_client) {}

  bool submit(const std::string& client, const std::string& label) {
    return queue.submit(client, [this, label] { order.push_back(label); });
  }
  // Runs the job started first that has not run yet: its slot passes on.
  void finish_one() {
    ASSERT_LT(ran_, started.size());
    FairJobQueue::Job job = std::move(started[ran_++]);
    job();
  }
  void finish_all() {
    while (ran_ < started.size()) finish_one();
  }
  std::size_t ran_ = 0;
};

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : " ") + l;
  return out;
}

TEST(PasswordJobs, SlotsGoRoundRobinBetweenClients) {
  struct Case {
    const char* name;
    std::size_t slots;
    std::vector<std::pair<std::string, std::string>> submits;  // client, label, in this order
    const char* expected;                                      // the order the jobs ran in
  };
  const std::vector<Case> cases = {
      {"one client keeps its own order", 1, {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}}, "a1 a2 a3"},
      // b comes after a's queue and still goes second: a flood waits for its own jobs.
      {"a late client is served in the next turn",
       1,
       {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"a", "a4"}, {"b", "b1"}},
       "a1 a2 b1 a3 a4"},
      {"three clients alternate",
       1,
       {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"b", "b2"}, {"c", "c1"}},
       "a1 a2 b1 c1 a3 b2"},
      {"free slots start jobs at once",
       2,
       {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"a", "a4"}, {"b", "b1"}},
       "a1 a2 a3 b1 a4"},
  };
  for (const auto& c : cases) {
    FakeRunner runner(c.slots, 100);
    for (const auto& [client, label] : c.submits) EXPECT_TRUE(runner.submit(client, label)) << c.name;
    EXPECT_EQ(runner.started.size(), std::min(c.slots, c.submits.size())) << c.name;
    runner.finish_all();
    EXPECT_EQ(joined(runner.order), c.expected) << c.name;
    EXPECT_EQ(runner.queue.running(), 0u) << c.name;
  }
}

TEST(PasswordJobs, OneClientsWaitingJobsAreBounded) {
  FakeRunner runner(2, 3);
  // Two run at once, three wait; the sixth of the same client is refused, another client's not.
  for (const char* label : {"a1", "a2", "a3", "a4", "a5"}) EXPECT_TRUE(runner.submit("a", label)) << label;
  EXPECT_FALSE(runner.submit("a", "a6"));
  EXPECT_EQ(runner.queue.waiting("a"), 3u);
  EXPECT_TRUE(runner.submit("b", "b1"));
  // A freed slot lets a's queue move, and a may queue one more.
  runner.finish_one();
  EXPECT_EQ(runner.queue.waiting("a"), 2u);
  EXPECT_TRUE(runner.submit("a", "a7"));
  EXPECT_FALSE(runner.submit("a", "a8"));
  runner.finish_all();
  EXPECT_EQ(joined(runner.order), "a1 a2 a3 b1 a4 a5 a7");
  EXPECT_EQ(runner.queue.waiting("a"), 0u);
  EXPECT_TRUE(runner.submit("a", "a9"));
  runner.finish_all();
  EXPECT_EQ(runner.queue.running(), 0u);
}

TEST(FairJobQueue, AClientHoldsAtMostItsShareOfSlots) {
  // Four slots, two for each client: a's third and fourth wait for a's own to end although two
  // slots are free, and b starts at once; a third client's job too.
  FakeRunner runner(4, 10, 2);
  for (const char* label : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(runner.submit("a", label)) << label;
  EXPECT_EQ(runner.started.size(), 2u);
  EXPECT_EQ(runner.queue.waiting("a"), 2u);
  EXPECT_TRUE(runner.submit("b", "b1"));
  EXPECT_TRUE(runner.submit("b", "b2"));
  EXPECT_TRUE(runner.submit("b", "b3"));
  EXPECT_EQ(runner.started.size(), 4u);
  EXPECT_TRUE(runner.submit("c", "c1"));
  EXPECT_EQ(runner.queue.running(), 4u);
  // a1 ends: a is under its share again and first in turn, so a3 starts. When a2 ends, b is
  // next in turn but holds its share: the slot goes to c.
  runner.finish_one();
  EXPECT_EQ(runner.started.size(), 5u);
  runner.finish_all();
  EXPECT_EQ(joined(runner.order), "a1 a2 b1 b2 a3 c1 b3 a4");
  EXPECT_EQ(runner.queue.running(), 0u);
}

TEST(PasswordJobs, AJobThatThrowsFreesItsSlot) {
  std::vector<FairJobQueue::Job> started;
  FairJobQueue queue(1, 10, [&](FairJobQueue::Job job) { started.push_back(std::move(job)); });
  bool second_ran = false;
  ASSERT_TRUE(queue.submit("a", [] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(queue.submit("b", [&] { second_ran = true; }));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_THROW(started[0](), std::runtime_error);
  ASSERT_EQ(started.size(), 2u);
  started[1]();
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(queue.running(), 0u);
}

}  // namespace
}  // namespace kovra
