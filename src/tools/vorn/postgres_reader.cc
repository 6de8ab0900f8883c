/*
 * Reads a PostgreSQL journal over one connection. open parses the location, connects, sets the
 * session read-only and checks the vorn_meta table and schema version, and only then builds the
 * reader. flows, flow and steps each run one fixed parameterized SELECT and turn rows into records
 * through the journal's shared row converters (flow_from_row, keyed_step_from_row). Every open
 * failure names the location with its credentials hidden.
 */
#include "tools/vorn/postgres_reader.h"

#include <string>
#include <utility>

#include "journal/hidden_credentials.h"
#include "journal/pg_params.h"

namespace vorn::tool {
namespace {

using journal::Error;
using journal::PgParams;
using journal::PgResult;

// Sent before any query, so every later statement in the session runs in a read-only transaction.
constexpr char kReadOnlySql[] = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
// to_regclass yields NULL when no such table exists, so a NULL first cell means the database is
// not a journal.
constexpr char kHasMetaSql[] = "SELECT to_regclass('vorn_meta')::text";
constexpr char kSchemaVersionSql[] = "SELECT value FROM vorn_meta WHERE key = 'schema_version'";
// The LEFT JOIN adds the attempt of the flow's seq 0 "flow:attempt" step, NULL when there is none.
// A NULL $1 or $2 turns off that filter, and flow_id breaks ties between equal created_at values
// so the order is stable.
constexpr char kFlowsSql[] =
    "SELECT f.flow_id, f.entrypoint, f.args_hash, f.code_hash, f.status, f.lease_holder, "
    "f.lease_expires, f.created_at, f.updated_at, s.attempt FROM flows f LEFT JOIN steps s ON "
    "s.flow_id = f.flow_id AND s.seq = 0 AND s.step_key = 'flow:attempt' WHERE ($1::text IS "
    "NULL OR f.status = $1) AND ($2::text IS NULL OR f.entrypoint = $2) ORDER BY f.created_at, "
    "f.flow_id";
constexpr char kFlowSql[] =
    "SELECT flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
    "created_at, updated_at FROM flows WHERE flow_id = $1";
constexpr char kStepsSql[] =
    "SELECT seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
    "FROM steps WHERE flow_id = $1 ORDER BY seq";

// Reads the nine flow columns in the order the SELECTs list them. read_status is checked after all
// nine reads, so any read problem fails the row before flow_from_row sees the data.
Result<journal::FlowDescriptor, Error> flow_at(PgResult& r, int row) {
  journal::FlowRowData data{r.text(row, 0),           r.text(row, 1),  r.text(row, 2),
                            r.optional_text(row, 3),  r.text(row, 4),  r.optional_text(row, 5),
                            r.optional_int64(row, 6), r.int64(row, 7), r.int64(row, 8)};
  if (auto s = r.read_status(); !s.ok()) return s.error();
  return journal::flow_from_row(std::move(data));
}

// Every row of `r` read with `read`; one bad row fails the list.
template <class Row, class Read>
Result<std::vector<Row>, Error> collect(PgResult& r, Read read) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) {
    auto row = read(r, i);
    if (!row.ok()) return row.error();
    rows.push_back(std::move(row).value());
  }
  return rows;
}

// Makes the session read-only and checks that the database holds a journal the tool
// reads; the reason when it does not.
Result<bool, std::string> check_journal(journal::PgConnection& conn) {
  if (auto s = conn.exec_script(kReadOnlySql); !s.ok()) return s.error().message();
  PgParams none;
  auto meta = conn.exec(kHasMetaSql, none);
  if (!meta.ok()) return meta.error().message();
  if (!meta->optional_text(0, 0)) {
    return std::string("not a vorn journal (it has no vorn_meta table)");
  }
  auto version = conn.exec(kSchemaVersionSql, none);
  if (!version.ok()) return version.error().message();
  // A vorn_meta table without a schema_version row is reported as version "none".
  const std::string found = version->rows() > 0 ? version->text(0, 0) : "none";
  if (auto s = version->read_status(); !s.ok()) return s.error().message();
  // The version must equal kReadableSchemaVersion exactly as text; any other value, older or
  // newer, refuses the journal.
  if (found != kReadableSchemaVersion) {
    return "journal schema version " + found + ", this vorn reads version " +
           std::string(kReadableSchemaVersion);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<PostgresReader>, ToolError> PostgresReader::open(std::string_view location) {
  // Credentials are hidden once, up front, so each failure message and shown_location use the
  // hidden form, while parsing and connecting use the full location.
  std::string shown = journal::hide_credentials(location);
  const std::string where = "journal " + shown + ": ";
  auto options = journal::PgConnectOptions::parse(location);
  if (!options.ok()) return ToolError::failure(where + options.error().message());
  auto conn = journal::PgConnection::connect(*options);
  if (!conn.ok()) return ToolError::failure(where + conn.error().message());
  auto checked = check_journal(*conn);
  if (!checked.ok()) return ToolError::failure(where + checked.error());
  return std::unique_ptr<PostgresReader>(
      new PostgresReader(std::move(conn).value(), std::move(shown)));
}

Result<std::vector<FlowListing>, Error> PostgresReader::flows(const FlowFilter& filter) {
  PgParams params;
  std::optional<std::string> status;
  // The status filter is sent as its text form; with no filter the parameter stays empty, which
  // makes $1 NULL.
  if (filter.status) status = std::string(journal::flow_status_text(*filter.status));
  // Parameters bind in order: the status as $1, then the entrypoint as $2.
  params.text(status).text(filter.entrypoint);
  auto result = conn_.exec(kFlowsSql, params);
  if (!result.ok()) return result.error();
  return collect<FlowListing>(*result, [](PgResult& r, int row) -> Result<FlowListing, Error> {
    auto flow = flow_at(r, row);
    if (!flow.ok()) return flow.error();
    // Column 9 is the joined attempt, absent for a flow without a "flow:attempt" step.
    std::optional<std::int64_t> attempt = r.optional_int64(row, 9);
    if (auto read = r.read_status(); !read.ok()) return read.error();
    return FlowListing{std::move(flow).value(), attempt};
  });
}

Result<std::optional<journal::FlowDescriptor>, Error> PostgresReader::flow(
    const journal::FlowId& flow_id) {
  PgParams params;
  params.text(flow_id);
  auto result = conn_.exec(kFlowSql, params);
  if (!result.ok()) return result.error();
  // No row is a successful "no such flow", not an error; only row 0 is read otherwise.
  if (result->rows() == 0) return std::optional<journal::FlowDescriptor>();
  auto flow = flow_at(*result, 0);
  if (!flow.ok()) return flow.error();
  return std::optional<journal::FlowDescriptor>(std::move(flow).value());
}

Result<std::vector<StepListing>, Error> PostgresReader::steps(const journal::FlowId& flow_id) {
  PgParams params;
  params.text(flow_id);
  auto result = conn_.exec(kStepsSql, params);
  if (!result.ok()) return result.error();
  return collect<StepListing>(*result, [](PgResult& r, int i) -> Result<StepListing, Error> {
    // seq is read separately and paired with the step; columns 1 to 8 form the keyed row of
    // step_key and its outcome fields.
    const std::int64_t seq = r.int64(i, 0);
    journal::KeyedStepRow row{r.text(i, 1),
                              {r.text(i, 2), r.int64(i, 3), r.text(i, 4), r.optional_bytes(i, 5),
                               r.optional_text(i, 6), r.int64(i, 7), r.optional_int64(i, 8)}};
    if (auto read = r.read_status(); !read.ok()) return read.error();
    auto step = journal::keyed_step_from_row(std::move(row));
    if (!step.ok()) return step.error();
    return StepListing{seq, std::move(step).value()};
  });
}

}  // namespace vorn::tool
