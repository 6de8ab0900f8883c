/*
 * Opens an existing journal read-only, over SQLite or PostgreSQL, and answers the reader's
 * queries. Each query builds a fresh JournalQueries on the held session and dialect, runs one
 * listing statement, and only then converts the raw rows into records. A conversion failure on any
 * row fails the whole call. The SQLite path opens without create; the PostgreSQL path parses the
 * location, connects, and makes the session read-only before the reader exists.
 */
#include "journal/journal_reader.h"

#include <utility>

#include "api/hidden_credentials.h"
#include "journal/journal_queries.h"
#include "journal/pg_connection.h"
#include "journal/pg_session.h"
#include "journal/pg_statements.h"
#include "journal/row_readers.h"
#include "journal/sqlite_session.h"
#include "journal/sqlite_statements.h"

namespace vorn::journal {
namespace {

constexpr int kSqliteBusyTimeoutMs = 1000;
// Run once as a script on the new session, so every later transaction on it starts read-only.
constexpr char kReadOnlySql[] = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";

}  // namespace

Result<std::unique_ptr<JournalReader>, Error> JournalReader::open_sqlite(
    const std::filesystem::path& path) {
  // No SQLITE_OPEN_CREATE: a missing file stays missing. No URI names: the path is a path.
  auto conn = sqlite_open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn.ok()) return std::move(conn).error();
  // Set straight after opening so the first read already waits on a writer's lock instead of
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(conn->get(), kSqliteBusyTimeoutMs);
  return std::make_unique<JournalReader>(std::make_unique<SqliteSession>(std::move(conn).value()),
                                         sqlite_sql::kDialect, path.string());
}

Result<std::unique_ptr<JournalReader>, Error> JournalReader::open_postgres(
    std::string_view location) {
  auto options = PgConnectOptions::parse(location);
  if (!options.ok()) return std::move(options).error();
  auto conn = PgConnection::connect(*options);
  if (!conn.ok()) return std::move(conn).error();
  auto session = std::make_unique<PgSession>(std::move(conn).value());
  // If this fails, the session (and its connection) is destroyed here and only the error is
  // returned, so no writable reader escapes.
  if (auto s = session->run_script(kReadOnlySql); !s.ok()) return s.error();
  return std::make_unique<JournalReader>(std::move(session), pg_sql::kDialect,
                                         hide_credentials(location));
}

Result<bool, Error> JournalReader::table_exists(std::string_view name) {
  return JournalQueries(*session_, dialect_).table_exists(name);
}

Result<std::optional<std::string>, Error> JournalReader::schema_version() {
  return JournalQueries(*session_, dialect_).schema_version();
}

Result<std::vector<FlowListing>, Error> JournalReader::flows(const FlowFilter& filter) {
  std::optional<std::string_view> status;
  // The filter is compared against the status as stored text; an absent status leaves list_flows
  // unfiltered.
  if (filter.status) status = flow_status_text(*filter.status);
  auto rows = JournalQueries(*session_, dialect_).list_flows(status, filter.entrypoint);
  if (!rows.ok()) return std::move(rows).error();
  return convert_all<FlowListing>(
      std::move(rows).value(), [](FlowListingRow row) -> Result<FlowListing, Error> {
        auto flow = flow_from_row(std::move(row.flow));
        if (!flow.ok()) return std::move(flow).error();
        // An absent marker error class never equals "cancelled", so a dead flow with no marker
        // reads as not cancelled.
        const bool cancelled =
            flow->status == FlowStatus::kDead && row.marker_error_class == "cancelled";
        // The marker's payload becomes record_payload; attempt passes through unchanged, absent
        // when there is no marker.
        return FlowListing{std::move(flow).value(), row.attempt, std::move(row.payload), cancelled};
      });
}

Result<std::optional<FlowDescriptor>, Error> JournalReader::flow(const FlowId& flow_id) {
  auto row = JournalQueries(*session_, dialect_).get_flow(flow_id);
  if (!row.ok()) return std::move(row).error();
  // A missing flow is an empty optional here, not an error.
  return convert_optional<FlowDescriptor>(std::move(row).value(), flow_from_row);
}

Result<std::vector<StepListing>, Error> JournalReader::steps(const FlowId& flow_id) {
  auto rows = JournalQueries(*session_, dialect_).list_steps(flow_id);
  if (!rows.ok()) return std::move(rows).error();
  return convert_all<StepListing>(std::move(rows).value(),
                                  [](SeqStepRow row) -> Result<StepListing, Error> {
                                    auto step = keyed_step_from_row(std::move(row.keyed));
                                    if (!step.ok()) return std::move(step).error();
                                    // seq comes straight from the stored row; only the keyed part
                                    // goes through the row conversion.
                                    return StepListing{row.seq, std::move(step).value()};
                                  });
}

}  // namespace vorn::journal
