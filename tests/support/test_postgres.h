#ifndef VORN_TESTS_SUPPORT_TEST_POSTGRES_H_
#define VORN_TESTS_SUPPORT_TEST_POSTGRES_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "raw_pg.h"

namespace vorn::testing {

// PostgreSQL tests run against the throwaway server of scripts/with-postgres, which names
// it in VORN_TEST_POSTGRES ("postgres://vorn@127.0.0.1:PORT/vorn", a superuser). Without
// it they are skipped with this message.
inline constexpr char kNoTestPostgres[] =
    "VORN_TEST_POSTGRES is not set. PostgreSQL tests run against the server of "
    "scripts/with-postgres, which scripts/test uses; by hand: scripts/with-postgres "
    "build/vorn_journal_tests";

inline std::optional<std::string> test_postgres() {
  const char* location = std::getenv("VORN_TEST_POSTGRES");
  if (location == nullptr || *location == '\0') return std::nullopt;
  return std::string(location);
}

// Skips the current test when there is no test server.
#define VORN_REQUIRE_POSTGRES() \
  if (!::vorn::testing::test_postgres()) GTEST_SKIP() << ::vorn::testing::kNoTestPostgres

// `location` with its database name (the text after the last "/", without any query)
// replaced by `database`.
inline std::string with_database(const std::string& location, const std::string& database) {
  const std::string base = location.substr(0, location.find('?'));
  return base.substr(0, base.rfind('/') + 1) + database;
}

// A fresh database on the test server for one test, so that no state leaks between
// tests; dropped with the object, together with any connection still open on it. Only
// for tests that have checked for the server (VORN_REQUIRE_POSTGRES).
class ScratchDatabase {
 public:
  ScratchDatabase() : admin_(test_postgres().value_or("")) {
    static std::atomic<int> counter{0};
    name_ = "vorn_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin_.exec("CREATE DATABASE " + name_);
    location_ = with_database(test_postgres().value_or(""), name_);
  }
  ~ScratchDatabase() { admin_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  // "postgres://vorn@127.0.0.1:PORT/{name}".
  const std::string& location() const { return location_; }

 private:
  RawPg admin_;
  std::string name_;
  std::string location_;
};

}  // namespace vorn::testing

#endif  // VORN_TESTS_SUPPORT_TEST_POSTGRES_H_
