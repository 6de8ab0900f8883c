// The floor under a journaled flow on SQLite: the statements the journal runs, issued
// directly through SQLite's C interface on a journal file with the core's schema, with
// the statements prepared once and the connection settings the core uses. PHASE is
//
//   live    (the default) a live step: its running record, then its terminal record,
//           each fenced by the lease
//   replay  a replayed step: the read-ahead of 64 recorded steps per statement, every
//           column of every row read
//   enter   entering a flow and leaving it: the flow row written and read, the attempt
//           marker read, the lease taken, the marker written, the flow completed
//
// Usage: bench_sqlite_step_floor DIR [STEPS [PHASE]]. Prints microseconds per step (per
// entry for enter, STEPS / 10 of them).

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/codec/step_payload.h"
#include "api/json.h"
#include "journal/schema.h"
#include "journal/sqlite_journal.h"
#include "journal/sqlite_statements.h"

namespace {

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr),
        db, "prepare");
  return stmt;
}

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Steps to the end, reading every column of every row as the journal's readers do.
long run(sqlite3* db, sqlite3_stmt* stmt) {
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          (void)sqlite3_column_int64(stmt, c);
          break;
        case SQLITE_TEXT:
          (void)sqlite3_column_text(stmt, c);
          (void)sqlite3_column_bytes(stmt, c);
          break;
        case SQLITE_BLOB:
          (void)sqlite3_column_blob(stmt, c);
          (void)sqlite3_column_bytes(stmt, c);
          break;
        default:
          break;
      }
    }
  }
  check(rc, db, "step");
  sqlite3_reset(stmt);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [STEPS [live|replay|enter]]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = std::filesystem::path(argv[1]) / "floor.db";
  const long steps = argc > 2 ? std::atol(argv[2]) : 5000;
  const std::string_view phase = argc > 3 ? argv[3] : "live";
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
  namespace q = vorn::journal::sqlite_sql;
  sqlite3_stmt* stmt = prepare(db, q::kRecordStepSql);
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

  auto live = [&] {
    for (long seq = 1; seq <= steps; ++seq) {
      const std::string key = "api#a" + std::to_string(seq);
      write(seq, key, false, 1000 + seq);
      write(seq, key, true, 1000 + seq);
    }
  };

  sqlite3_stmt* after = prepare(db, q::kStepsAfterSql);
  auto replay = [&] {
    for (long seq = 1; seq <= steps; seq += 64) {
      bind_text(after, 1, "f");
      sqlite3_bind_int64(after, 2, seq - 1);
      sqlite3_bind_int64(after, 3, 64);
      if (run(db, after) == 0) check(SQLITE_ERROR, db, "replayed step not found");
    }
  };

  sqlite3_stmt* begin = prepare(db, q::kBeginFlowSql);
  sqlite3_stmt* get = prepare(db, q::kGetFlowSql);
  sqlite3_stmt* at = prepare(db, q::kStepAtSql);
  sqlite3_stmt* lease = prepare(db, q::kAcquireLeaseSql);
  sqlite3_stmt* complete = prepare(db, q::kCompleteFlowAsSql);
  const long entries = steps / 10 > 0 ? steps / 10 : 1;
  auto enter = [&] {
    for (long i = 0; i < entries; ++i) {
      const std::string flow = "enter-" + std::to_string(i);
      const std::int64_t now = 2000 + i;
      bind_text(begin, 1, flow);
      bind_text(begin, 2, "py:bench:main");
      bind_text(begin, 3, "args");
      sqlite3_bind_null(begin, 4);
      sqlite3_bind_int64(begin, 5, now);
      run(db, begin);
      bind_text(get, 1, flow);
      run(db, get);
      bind_text(at, 1, flow);
      sqlite3_bind_int64(at, 2, 0);
      run(db, at);
      bind_text(lease, 1, flow);
      bind_text(lease, 2, "pid-1");
      sqlite3_bind_int64(lease, 3, now + 30000);
      sqlite3_bind_int64(lease, 4, now);
      run(db, lease);
      bind_text(stmt, 1, flow);
      sqlite3_bind_int64(stmt, 2, 0);
      bind_text(stmt, 3, "flow:attempt");
      bind_text(stmt, 4, "marker");
      sqlite3_bind_int64(stmt, 5, 1);
      bind_text(stmt, 6, "ok");
      sqlite3_bind_null(stmt, 7);
      sqlite3_bind_null(stmt, 8);
      sqlite3_bind_int64(stmt, 9, now);
      sqlite3_bind_int64(stmt, 10, now);
      bind_text(stmt, 11, "pid-1");
      run(db, stmt);
      bind_text(complete, 1, flow);
      bind_text(complete, 2, "completed");
      sqlite3_bind_int64(complete, 3, now);
      bind_text(complete, 4, "pid-1");
      run(db, complete);
    }
  };

  auto timed = [](auto body, long n) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(n);
  };
  double us = 0;
  if (phase == "live") {
    us = timed(live, steps);
  } else if (phase == "replay") {
    live();  // the steps to replay
    us = timed(replay, steps);
  } else if (phase == "enter") {
    us = timed(enter, entries);
  } else {
    std::fprintf(stderr, "unknown phase %.*s\n", static_cast<int>(phase.size()), phase.data());
    return 2;
  }
  std::printf("%.2f\n", us);
  for (sqlite3_stmt* s : {stmt, after, begin, get, at, lease, complete}) sqlite3_finalize(s);
  sqlite3_close(db);
  return 0;
}
