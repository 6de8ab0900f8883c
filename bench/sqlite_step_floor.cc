// The floor under a live journaled step on SQLite: the same two writes a step makes (its
// running record, then its terminal record, each fenced by the lease), issued directly
// through SQLite's C interface on a journal file with the core's schema, with the
// statements prepared once and the connection settings the core uses.
//
// Usage: bench_sqlite_step_floor DIR [STEPS]. Prints microseconds per step.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/codec/step_payload.h"
#include "api/json.h"
#include "journal/schema.h"
#include "journal/sqlite_journal.h"
#include "journal/sqlite_statements.h"

namespace {

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [STEPS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = std::filesystem::path(argv[1]) / "floor.db";
  const long steps = argc > 2 ? std::atol(argv[2]) : 5000;
  {
    // The core's own open lays down the schema; the flow row is then written by hand.
    auto journal = vorn::journal::SqliteJournal::open(path);
    if (!journal.ok()) {
      std::fprintf(stderr, "open: %s\n", journal.error().text().c_str());
      return 1;
    }
  }
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  check(sqlite3_exec(db, vorn::journal::kSqliteConnectionPragmas, nullptr, nullptr, nullptr), db,
        "pragmas");
  check(sqlite3_exec(db,
                     "INSERT INTO flows (flow_id, entrypoint, args_hash, status, lease_holder, "
                     "lease_expires, created_at, updated_at) VALUES ('f', 'py:bench:main', 'a', "
                     "'running', 'pid-1', 9000000000000, 1, 1)",
                     nullptr, nullptr, nullptr),
        db, "flow");
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v3(db, vorn::journal::sqlite_sql::kRecordStepAsSql.data(), -1,
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr),
        db, "prepare");
  const auto payload = vorn::encode_payload(vorn::Json{{"id", 7}}).value();

  auto write = [&](long seq, const std::string& key, bool terminal, std::int64_t at) {
    sqlite3_bind_text(stmt, 1, "f", 1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, seq);
    sqlite3_bind_text(stmt, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, "effect", 6, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 5, terminal ? 1 : 0);
    sqlite3_bind_text(stmt, 6, terminal ? "ok" : "running", -1, SQLITE_STATIC);
    if (terminal) {
      sqlite3_bind_blob(stmt, 7, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 10, at);
    } else {
      sqlite3_bind_null(stmt, 7);
      sqlite3_bind_null(stmt, 10);
    }
    sqlite3_bind_null(stmt, 8);
    sqlite3_bind_int64(stmt, 9, at);
    sqlite3_bind_text(stmt, 11, "pid-1", 5, SQLITE_STATIC);
    check(sqlite3_step(stmt), db, "step");
    sqlite3_reset(stmt);
  };

  const auto start = std::chrono::steady_clock::now();
  for (long seq = 1; seq <= steps; ++seq) {
    const std::string key = "api#a" + std::to_string(seq);
    write(seq, key, false, 1000 + seq);
    write(seq, key, true, 1000 + seq);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.2f\n", std::chrono::duration<double, std::micro>(elapsed).count() /
                            static_cast<double>(steps));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}
