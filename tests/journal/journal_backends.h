#ifndef VORN_TESTS_JOURNAL_JOURNAL_BACKENDS_H_
#define VORN_TESTS_JOURNAL_JOURNAL_BACKENDS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../support/raw_db.h"
#include "../support/raw_pg.h"
#include "../support/temp_dir.h"
#include "../support/test_postgres.h"
#include "journal/journal.h"
#include "journal/journal_reader.h"
#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"
#include "runtime/clock.h"

namespace vorn::journal::testing {

using Strings = std::vector<std::string>;

// The journal contract holds for every backend; tests of it run once per backend.
enum class Backend { kSqlite, kPostgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

inline void PrintTo(Backend backend, std::ostream* os) {
  *os << (backend == Backend::kSqlite ? "SQLite" : "PostgreSQL");
}

// One fresh, empty store (an SQLite file in a temporary directory, or a scratch
// PostgreSQL database), journals opened on it, and a separate plain connection to it for
// looking at or tampering with its rows. The plain connection is opened on first use, so
// children forked before that share nothing with the parent.
class Store {
 public:
  virtual ~Store() = default;

  virtual Result<std::shared_ptr<Journal>, Error> open() = 0;
  // The store opened for reading only, as the `vorn` tool opens it.
  virtual Result<std::unique_ptr<JournalReader>, Error> open_reader() = 0;
  // Every row of a query on the plain connection, columns joined by '|', NULL as "NULL".
  virtual Strings rows(const std::string& sql) = 0;
  virtual void exec(const std::string& sql) = 0;
  // "now" as the journal's statements read it: SQLite's injected clock, the server clock.
  virtual std::int64_t now_ms() = 0;
  // Moves "now" forward where a test controls it (SQLite); the server clock moves itself.
  virtual void advance(std::int64_t ms) = 0;
  virtual Error::Kind storage_kind() const = 0;
  // The table names, sorted.
  virtual Strings tables() = 0;
  // Lets the plain connection write rows outside the schema's check sets, as only other
  // tools could.
  virtual void allow_out_of_contract_rows() = 0;
  // Makes every write of a step keyed `step_key` fail in the database with the error
  // "step refused" (a trigger).
  virtual void refuse_steps_keyed(const std::string& step_key) = 0;
};

class SqliteStore final : public Store {
 public:
  std::filesystem::path path() const { return dir_.path() / "journal.db"; }
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }

  Result<std::shared_ptr<Journal>, Error> open() override {
    auto j = SqliteJournal::open(path(), clock_);
    if (!j.ok()) return j.error();
    return std::shared_ptr<Journal>(*j);
  }
  Result<std::unique_ptr<JournalReader>, Error> open_reader() override {
    return JournalReader::open_sqlite(path());
  }
  Strings rows(const std::string& sql) override { return raw().rows(sql); }
  void exec(const std::string& sql) override { raw().exec(sql); }
  std::int64_t now_ms() override { return clock_->wall_ms(); }
  void advance(std::int64_t ms) override { clock_->advance(ms); }
  Error::Kind storage_kind() const override { return Error::Kind::kSqlite; }
  Strings tables() override {
    return rows(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
  }
  void allow_out_of_contract_rows() override { exec("PRAGMA ignore_check_constraints = ON"); }
  void refuse_steps_keyed(const std::string& step_key) override {
    exec("CREATE TRIGGER refuse_step BEFORE INSERT ON steps WHEN NEW.step_key = '" + step_key +
         "' BEGIN SELECT RAISE(ABORT, 'step refused'); END");
  }

 private:
  vorn::testing::RawDb& raw() {
    if (!raw_) raw_.emplace(path());
    return *raw_;
  }

  vorn::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000);
  std::optional<vorn::testing::RawDb> raw_;
};

class PostgresStore final : public Store {
 public:
  const std::string& location() const { return db_.location(); }
  const std::string& database() const { return db_.name(); }

  Result<std::shared_ptr<Journal>, Error> open() override {
    auto j = PostgresJournal::open(db_.location());
    if (!j.ok()) return j.error();
    return std::shared_ptr<Journal>(*j);
  }
  Result<std::unique_ptr<JournalReader>, Error> open_reader() override {
    return JournalReader::open_postgres(db_.location());
  }
  Strings rows(const std::string& sql) override { return raw_.rows(sql); }
  void exec(const std::string& sql) override { raw_.exec(sql); }
  std::int64_t now_ms() override {
    return std::stoll(raw_.value("SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT"));
  }
  void advance(std::int64_t) override {}
  Error::Kind storage_kind() const override { return Error::Kind::kPostgres; }
  Strings tables() override {
    return rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1");
  }
  void allow_out_of_contract_rows() override {
    exec(
        "ALTER TABLE flows DROP CONSTRAINT flows_status_check;"
        "ALTER TABLE steps DROP CONSTRAINT steps_kind_check;"
        "ALTER TABLE steps DROP CONSTRAINT steps_outcome_check");
  }
  void refuse_steps_keyed(const std::string& step_key) override {
    exec(
        "CREATE FUNCTION refuse_step() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
        "NEW.step_key = '" +
        step_key +
        "' THEN RAISE EXCEPTION 'step refused'; END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER refuse_step BEFORE INSERT ON steps FOR EACH ROW EXECUTE FUNCTION "
        "refuse_step()");
  }

 private:
  vorn::testing::ScratchDatabase db_;
  vorn::testing::RawPg raw_{db_.location()};
};

// A fresh store of `backend`; the caller has checked that PostgreSQL is available.
inline std::unique_ptr<Store> make_store(Backend backend) {
  if (backend == Backend::kSqlite) return std::make_unique<SqliteStore>();
  return std::make_unique<PostgresStore>();
}

// Skips the current test for PostgreSQL when there is no test server.
#define VORN_REQUIRE_BACKEND(backend)                              \
  if ((backend) == ::vorn::journal::testing::Backend::kPostgres && \
      !::vorn::testing::test_postgres())                           \
  GTEST_SKIP() << ::vorn::testing::kNoTestPostgres

}  // namespace vorn::journal::testing

#endif  // VORN_TESTS_JOURNAL_JOURNAL_BACKENDS_H_
