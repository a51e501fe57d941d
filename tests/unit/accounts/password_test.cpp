#include <gtest/gtest.h>

#include <argon2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "signin/auth.h"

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
      {"Şifre 1a", PasswordCheck::match},
      {"Şifre 1a ", PasswordCheck::no_match},
      {"şifre 1a", PasswordCheck::no_match},
      {"S\xCC\xA7ifre 1a", PasswordCheck::no_match},  // S + combining cedilla
      {"", PasswordCheck::no_match},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(stored, c.password), c.expected) << c.password;
  EXPECT_EQ(verify_password(library_hash(Argon2_id, 1, 1024, 1, ""), ""), PasswordCheck::match);
}

TEST(Password, FollowsTheParametersOfTheStoredText) {
  for (const auto& stored : {library_hash(Argon2_id, 2, 19456, 1, "pw"), library_hash(Argon2_i, 2, 4096, 2, "pw"),
                             library_hash(Argon2_d, 1, 1024, 1, "pw"),
                             library_hash(Argon2_id, 1, 1024, 1, "pw", ARGON2_VERSION_10)}) {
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

}  // namespace
}  // namespace kovra
