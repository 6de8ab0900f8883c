// The floor under a PostgreSQL-journaled flow: the statements a live step, a replayed
// step and a flow entry send, timed sent directly with libpq in a loop from one thread
// (on one connection, as unnamed statements; on one connection, prepared once; prepared
// on eight connections dealt in rotation as the journal deals them), and through
// PostgresJournal's operations (worker threads, dealing, row conversion).
// bench/postgres_flow_bench.py runs it beside the same work done through the core.
//
// Run: build/bench_postgres_journal_bench LOCATION [STEPS [TAG [WAYS]]]
// LOCATION names a scratch database the program may fill; TAG keeps the flows of several
// runs on one database apart; WAYS picks some of the ways, comma-separated (libpq,
// libpq_prepared, libpq_prepared_rotated, journal; all of them by default). Prints one
// JSON object: for each way, the cost per entry, live step and replayed step (wall time,
// this process's CPU time and context switches, the server sessions' CPU time), and the
// statements each one sends. A live step's floor is its two commits: on a server whose
// commits wait for the disk (fsync and synchronous_commit on), mostly two flushes.

#include <libpq-fe.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/pg_params.h"
#include "journal/pg_statements.h"
#include "journal/postgres_journal.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::journal::Bytes;
using vorn::journal::NewFlow;
using vorn::journal::PgParams;
using vorn::journal::PostgresJournal;
using vorn::journal::StepKind;
using vorn::journal::StepOutcome;
using vorn::journal::StepStatus;
namespace pg_sql = vorn::journal::pg_sql;

constexpr std::string_view kEntrypoint = "py:bench:main";
constexpr std::string_view kHolder = "pid-1";
constexpr std::int64_t kLeaseMs = 30000;
constexpr std::int64_t kReadAhead = 64;  // recorded steps the core reads per statement
// About what a step's terminal record stores: the envelope around a small response.
const Bytes kPayload(40, 0x7f);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "postgres_journal_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string step_key(std::int64_t seq) {
  return "api#a" + std::to_string(seq);
}

// Connections sending each statement with PQexecParams from the calling thread, in
// rotation when there are several, parameters bound in binary as the journal binds them,
// and reading back the rows' count.
class Floor {
 public:
  // `prepared`: each statement is prepared once per connection and then only executed.
  Floor(const char* location, int connections, bool prepared = false) : prepared_(prepared) {
    for (int i = 0; i < connections; ++i) {
      conns_.emplace_back(PQconnectdb(location));
      if (PQstatus(conns_.back().get()) != CONNECTION_OK) {
        fail(PQerrorMessage(conns_.back().get()));
      }
    }
  }

  int exec(const char* sql, const PgParams& p) {
    const std::size_t n = next_++ % conns_.size();
    PGconn* conn = conns_[n].get();
    PGresult* r = nullptr;
    if (prepared_) {
      auto [it, added] = names_.try_emplace({n, sql}, "s" + std::to_string(names_.size()));
      if (added) {
        PGresult* made = PQprepare(conn, it->second.c_str(), sql, p.size(), p.types());
        if (PQresultStatus(made) != PGRES_COMMAND_OK) fail(PQresultErrorMessage(made));
        PQclear(made);
      }
      r = PQexecPrepared(conn, it->second.c_str(), p.size(), p.values(), p.lengths(), p.formats(),
                         1);
    } else {
      r = PQexecParams(conn, sql, p.size(), p.types(), p.values(), p.lengths(), p.formats(), 1);
    }
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      fail(PQresultErrorMessage(r));
    }
    const int rows = PQntuples(r);
    PQclear(r);
    return rows;
  }

  // A flow entry: begin, read, attempt counter lookup, lease, attempt counter record.
  void enter(const std::string& flow) {
    PgParams begin;
    begin.text(flow)
        .text(kEntrypoint)
        .text(std::string_view("args"))
        .text(std::optional<std::string>());
    exec(pg_sql::kBeginFlowSql, begin);
    get_flow(flow);
    step_at(flow, 0);
    PgParams lease;
    lease.text(flow).text(kHolder).int64(kLeaseMs);
    exec(pg_sql::kAcquireLeaseSql, lease);
    record(flow, 0, "flow:attempt", "marker", 1, "ok", std::nullopt, 1, 1);
  }

  // A live step: its running record and its terminal record, each fenced by the lease
  // (past the recorded steps a step is planned without a read, and the fenced running
  // record is the lease check).
  void live(const std::string& flow, std::int64_t seq) {
    record(flow, seq, step_key(seq), "effect", 0, "running", std::nullopt, 5, std::nullopt);
    record(flow, seq, step_key(seq), "effect", 1, "ok", kPayload, 5, 6);
  }

  // Replayed steps: read ahead, 64 recorded steps per statement.
  void replay(const std::string& flow, std::int64_t seq) {
    if ((seq - 1) % kReadAhead != 0) return;
    PgParams p;
    p.text(flow).int64(seq - 1).int64(kReadAhead);
    if (exec(pg_sql::kStepsAfterSql, p) == 0) fail("replayed step not found");
  }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };

  int step_at(const std::string& flow, std::int64_t seq) {
    PgParams p;
    p.text(flow).int64(seq);
    return exec(pg_sql::kStepAtSql, p);
  }

  void get_flow(const std::string& flow) {
    PgParams p;
    p.text(flow);
    exec(pg_sql::kGetFlowSql, p);
  }

  void record(const std::string& flow, std::int64_t seq, const std::string& key,
              std::string_view kind, std::int64_t attempt, std::string_view status,
              const std::optional<Bytes>& payload, std::int64_t started,
              std::optional<std::int64_t> ended) {
    PgParams p;
    p.text(flow)
        .int64(seq)
        .text(key)
        .text(kind)
        .int64(attempt)
        .text(status)
        .bytes(payload)
        .text(std::optional<std::string>())
        .int64(started)
        .int64(ended)
        .text(kHolder);
    exec(pg_sql::kRecordStepSql, p);
  }

  std::vector<std::unique_ptr<PGconn, Finish>> conns_;
  std::size_t next_ = 0;
  const bool prepared_;
  std::map<std::pair<std::size_t, const char*>, std::string> names_;
};

template <class R>
void check(const R& result) {
  if (!result.ok()) fail(result.error().text());
}

// The same statements through the journal's operations.
class ThroughJournal {
 public:
  explicit ThroughJournal(const char* location) {
    auto opened = PostgresJournal::open(location);
    if (!opened.ok()) fail(opened.error().text());
    journal_ = std::move(opened).value();
  }

  void enter(const std::string& flow) {
    check(journal_->begin_flow(NewFlow{flow, std::string(kEntrypoint), "args", std::nullopt}));
    check(journal_->get_flow(flow));
    check(journal_->step_at(flow, 0));
    check(journal_->acquire_lease(flow, std::string(kHolder), kLeaseMs));
    check(journal_->record_step_as(
        std::string(kHolder), flow, 0, "flow:attempt",
        StepOutcome{StepKind::kMarker, 1, StepStatus::kOk, std::nullopt, std::nullopt, 1, 1}));
  }

  void live(const std::string& flow, std::uint64_t seq) {
    check(journal_->record_step_as(std::string(kHolder), flow, seq,
                                   step_key(static_cast<std::int64_t>(seq)),
                                   StepOutcome{StepKind::kEffect, 0, StepStatus::kRunning,
                                               std::nullopt, std::nullopt, 5, std::nullopt}));
    check(journal_->record_step_as(
        std::string(kHolder), flow, seq, step_key(static_cast<std::int64_t>(seq)),
        StepOutcome{StepKind::kEffect, 1, StepStatus::kOk, kPayload, std::nullopt, 5, 6}));
  }

  void replay(const std::string& flow, std::uint64_t seq) {
    if ((seq - 1) % kReadAhead != 0) return;
    auto got = journal_->steps_after(flow, seq - 1, kReadAhead);
    check(got);
    if (got->empty()) fail("replayed step not found");
  }

 private:
  std::shared_ptr<PostgresJournal> journal_;
};

// What one phase cost per operation: wall time, this process's CPU time and context
// switches (all threads: the caller and the journal's workers), and the CPU time of the
// server sessions on the database.
struct Cost {
  double wall_ns = 0;
  double cpu_ns = 0;
  double switches = 0;
  double server_cpu_ns = 0;
};

// Reads the counters a Cost is made of. Server sessions are found through a connection
// of its own and read in /proc: the server runs on this machine.
class Meter {
 public:
  explicit Meter(const char* location) : conn_(PQconnectdb(location)) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) fail(PQerrorMessage(conn_.get()));
    PGresult* r = PQexec(conn_.get(), "SELECT pg_backend_pid()");
    own_pid_ = PQgetvalue(r, 0, 0);
    PQclear(r);
  }

  struct Reading {
    Clock::time_point at;
    double cpu_ns;
    double switches;
    double server_cpu_ns;
  };

  Reading read() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return Reading{Clock::now(), cpu_s * 1e9, static_cast<double>(u.ru_nvcsw + u.ru_nivcsw),
                   server_cpu_ns()};
  }

  Cost since(const Reading& before, std::int64_t n) {
    const Reading after = read();
    const double per = static_cast<double>(n);
    return Cost{std::chrono::duration<double, std::nano>(after.at - before.at).count() / per,
                (after.cpu_ns - before.cpu_ns) / per, (after.switches - before.switches) / per,
                (after.server_cpu_ns - before.server_cpu_ns) / per};
  }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };

  // From /proc/PID/schedstat, whose first field is the nanoseconds spent on a CPU.
  double server_cpu_ns() {
    PGresult* r =
        PQexec(conn_.get(), "SELECT pid FROM pg_stat_activity WHERE datname = current_database()");
    double ns = 0;
    for (int i = 0; i < PQntuples(r); ++i) {
      const std::string pid = PQgetvalue(r, i, 0);
      if (pid == own_pid_) continue;
      std::ifstream schedstat("/proc/" + pid + "/schedstat");
      double on_cpu = 0;
      if (schedstat >> on_cpu) ns += on_cpu;
    }
    PQclear(r);
    return ns;
  }

  std::unique_ptr<PGconn, Finish> conn_;
  std::string own_pid_;
};

// Entries of fresh flows, then live steps and replayed steps on one flow.
template <class Runner>
std::vector<Cost> measure(Runner& runner, Meter& meter, const std::string& prefix,
                          std::int64_t steps) {
  const std::int64_t entries = steps / 10 > 0 ? steps / 10 : 1;
  auto before = meter.read();
  for (std::int64_t i = 0; i < entries; ++i) runner.enter(prefix + "-enter-" + std::to_string(i));
  const Cost enter = meter.since(before, entries);

  const std::string flow = prefix + "-steps";
  runner.enter(flow);
  before = meter.read();
  for (std::int64_t seq = 1; seq <= steps; ++seq) runner.live(flow, seq);
  const Cost live = meter.since(before, steps);
  before = meter.read();
  for (std::int64_t seq = 1; seq <= steps; ++seq) runner.replay(flow, seq);
  const Cost replay = meter.since(before, steps);
  return {enter, live, replay};
}

std::string json(const std::vector<Cost>& costs) {
  const char* names[] = {"enter", "live", "replay"};
  std::string out = "{";
  for (std::size_t i = 0; i < costs.size(); ++i) {
    char item[256];
    std::snprintf(item, sizeof item,
                  "%s\"%s\": {\"wall_ns\": %.0f, \"cpu_ns\": %.0f, \"switches\": %.2f, "
                  "\"server_cpu_ns\": %.0f}",
                  i ? ", " : "", names[i], costs[i].wall_ns, costs[i].cpu_ns, costs[i].switches,
                  costs[i].server_cpu_ns);
    out += item;
  }
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: bench_postgres_journal_bench LOCATION [STEPS [TAG [WAYS]]]");
  const std::int64_t steps = argc > 2 ? std::atoll(argv[2]) : 2000;
  const std::string tag = argc > 3 ? argv[3] : "0";
  const std::string ways =
      "," +
      std::string(argc > 4 ? argv[4] : "libpq,libpq_prepared,libpq_prepared_rotated,journal") + ",";
  if (steps <= 0) fail("STEPS must be positive");
  auto wanted = [&](const char* way) {
    return ways.find("," + std::string(way) + ",") != std::string::npos;
  };

  Meter meter(argv[1]);
  ThroughJournal journal(argv[1]);  // opened first: it creates the tables
  std::string out = "{\"steps\": " + std::to_string(steps) +
                    ", \"statements\": {\"enter\": 5, \"live\": 2, \"replay\": 1}";
  auto add = [&](const char* way, const std::vector<Cost>& costs) {
    out += ", \"" + std::string(way) + "\": " + json(costs);
  };
  if (wanted("libpq")) {
    Floor floor(argv[1], 1);
    add("libpq", measure(floor, meter, "libpq" + tag, steps));
  }
  if (wanted("libpq_prepared")) {
    Floor prepared(argv[1], 1, true);
    add("libpq_prepared", measure(prepared, meter, "prepared" + tag, steps));
  }
  if (wanted("libpq_prepared_rotated")) {
    Floor rotated(argv[1], PostgresJournal::kWorkers, true);
    add("libpq_prepared_rotated", measure(rotated, meter, "rotated" + tag, steps));
  }
  if (wanted("journal")) add("journal", measure(journal, meter, "journal" + tag, steps));
  std::printf("%s}\n", out.c_str());
  return 0;
}
