#ifndef VORN_JOURNAL_PG_CONNECTION_H_
#define VORN_JOURNAL_PG_CONNECTION_H_

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/pg_params.h"
#include "journal/pg_result.h"

namespace vorn::journal {

// The connection settings of a PostgreSQL journal, parsed from its location by libpq's
// connection-string parser (a "postgres://" URI: user and password, host, port, database
// and query parameters such as connect_timeout or sslmode). Settings the location leaves
// out get these defaults instead of libpq's or the environment's:
//   connect_timeout      10 (seconds)
//   sslmode              disable: no TLS unless the location asks for it
//   client_encoding      UTF8, the encoding of every text the journal stores
//   keepalives           1, with keepalives_idle 5, keepalives_interval 5 and
//                        keepalives_count 3 (seconds, probes): an idle connection to a
//                        host that went away is found broken within about 20 s
//   tcp_user_timeout     20000 (milliseconds): data the server's host leaves
//                        unacknowledged that long breaks the connection
// The TCP settings apply to TCP connections only (libpq ignores them on a Unix socket).
// A server that still acknowledges but no longer answers (its backend stopped) is caught
// by the reply timeout instead: a statement without a reply for that long fails.
class PgConnectOptions {
 public:
  static constexpr std::chrono::milliseconds kDefaultReplyTimeout{20'000};

  // A parse failure is the PostgreSQL storage error with libpq's text, credentials hidden.
  static Result<PgConnectOptions, Error> parse(std::string_view location);

  // The value of `keyword` after defaults, if set.
  std::optional<std::string_view> get(std::string_view keyword) const;

  // How long a statement waits for the server's reply before it fails; at most
  // connect_timeout more is spent re-establishing a broken connection first, so an
  // operation on a server that stopped answering fails within about 30 s.
  std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }
  void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ = timeout; }

 private:
  friend class PgConnection;
  PgConnectOptions() = default;

  std::vector<std::pair<std::string, std::string>> settings_;
  std::string location_;  // only to scrub it from libpq's messages; never shown
  std::chrono::milliseconds reply_timeout_ = kDefaultReplyTimeout;
};

// One statement of a batch (PgConnection::exec_batch): its text and its parameters, both
// kept alive by the caller.
struct PgStatement {
  const char* sql;
  const PgParams* params;
};

// Why a batch was not committed: one of its statements failed (`statement`, its index; the
// others were rolled back with it, or never ran), or the batch as a whole did (absent: the
// connection broke, the server did not reply, the commit itself failed).
struct PgBatchFailure {
  std::optional<std::size_t> statement;
  Error error;
};

// One open database connection, closed on destruction. Used by one thread at a time.
//
// States: connected, broken (the server closed the connection, the backend was
// terminated, the server left a statement without a reply for the reply timeout, a
// reconnect failed). A statement on a broken connection fails with the storage error
// saying why; reconnect() makes a broken connection connected again when the server can
// be reached. The connection is non-blocking underneath: every wait for the server is a
// poll() bounded by the reply timeout.
class PgConnection {
 public:
  // Connects without reporting server notices anywhere (the schema script's "already
  // exists, skipping" notices would otherwise be printed on stderr by libpq). Failure is
  // the storage error with libpq's text, credentials hidden.
  static Result<PgConnection, Error> connect(const PgConnectOptions& options);

  bool broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }
  // Reads, without waiting, whatever the server sent while the connection sat idle. A
  // server that hung up meanwhile (a restart, a terminated backend) leaves the connection
  // broken here, so that it can be re-established before a statement is sent into it
  // rather than failing that statement. A connection the server closes while a statement
  // runs still fails that statement.
  void read_idle_input();
  // Closes the connection and opens it again with the same settings (blocking for up to
  // connect_timeout). On failure the connection stays broken.
  void reconnect();

  // One statement with typed parameters; rows come back in binary format. Each distinct
  // statement text is prepared on the connection the first time it is used there (one
  // more round trip) and only executed after that, so the server parses and plans it
  // once per session instead of on every call. The parameter types of that first use
  // hold for the statement's later uses. A reconnect starts a new session and prepares
  // anew.
  Result<PgResult, Error> exec(const char* sql, const PgParams& params);
  // A batch of statements without parameters, sent in one message: the server runs it
  // as one implicit transaction. Rows are discarded.
  Status<Error> exec_script(const char* sql);

  // Statements that change rows and return none, run in one transaction: sent together in
  // libpq's pipeline mode and closed by one Sync, so that they cost one round trip and one
  // commit (one flush of the server's log, when its commits wait for the disk). Each is
  // prepared first, as exec does. Either all of them are committed, and the result is the
  // number of rows each changed, in order; or none is, and the failure says whether one
  // statement failed (the server rolled back those before it, and skipped those after) or
  // the batch did. A connection that breaks, or a server that leaves the batch without a
  // reply for the reply timeout, fails the batch as a whole and leaves the connection
  // broken; so does a commit whose reply never came, though the server may have made it.
  Result<std::vector<std::uint64_t>, PgBatchFailure> exec_batch(
      std::span<const PgStatement> statements);

 private:
  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };

  PgConnection(std::unique_ptr<PGconn, Finish> conn, std::string location,
               std::chrono::milliseconds reply_timeout)
      : conn_(std::move(conn)), location_(std::move(location)), reply_timeout_(reply_timeout) {}
  Error error() const;
  // Sends what the last PQsend* call queued and collects its results: the first failed
  // one, else the last. A server that does not answer within the reply timeout breaks
  // the connection (so that the next job reconnects) and fails the statement.
  Result<PgResult, Error> finish_command();
  // Waits until the socket is ready for `events` or the deadline passes: false then.
  bool wait_for(short events, std::chrono::steady_clock::time_point deadline) const;
  // Sends what libpq has queued: false when the deadline passed first.
  bool flush_until(std::chrono::steady_clock::time_point deadline);
  // Waits until PQgetResult would not block: false when the deadline passed first.
  bool await_result(std::chrono::steady_clock::time_point deadline);
  // After the reply timeout: cuts the connection, so that it reads as broken (the end of
  // the stream) and the next job reconnects, drops what libpq still holds, and returns
  // the timeout's error.
  Error drop_unanswered();
  // The name of `sql` prepared in this session, preparing it first if needed.
  Result<const std::string*, Error> prepared(const char* sql, const PgParams& params);

  std::unique_ptr<PGconn, Finish> conn_;
  std::string location_;
  std::chrono::milliseconds reply_timeout_;
  // Statement text -> name of the statement prepared from it in the current session.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_PG_CONNECTION_H_
