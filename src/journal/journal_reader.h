#ifndef VORN_JOURNAL_JOURNAL_READER_H_
#define VORN_JOURNAL_JOURNAL_READER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/records.h"
#include "journal/sql_dialect.h"
#include "journal/sql_session.h"
#include "journal/types.h"

namespace vorn::journal {

// Which flows to list; an absent field does not filter.
struct FlowFilter {
  std::optional<FlowStatus> status;
  std::optional<std::string> entrypoint;
};

// A flow with the attempt its "flow:attempt" marker (seq 0) records, how many times it
// has been entered, and the marker's payload, which holds the flow's record (its inputs,
// result or error; flow/flow_record.h). Both absent when there is no such marker.
// `cancelled`: a dead flow whose marker says it was cancelled (Journal::cancel_flow).
struct FlowListing {
  FlowDescriptor flow;
  std::optional<std::int64_t> attempt;
  std::optional<Bytes> record_payload;
  bool cancelled = false;

  bool operator==(const FlowListing&) const = default;
};

// A step with its place in the flow, as stored.
struct StepListing {
  std::int64_t seq = 0;
  KeyedStep step;

  bool operator==(const StepListing&) const = default;
};

// Read-only access to an existing journal, for the `vorn` tool: it never creates a
// database, a table or a row and never runs the schema script. The statements are the
// dialect's and the rows go through the journal's own row readers and conversion, so a
// value outside the schema contract fails a read with the journal's corrupt error, as it
// would in the core. Lists are read whole before any row is converted.
class JournalReader {
 public:
  // An SQLite journal file opened read-only: never created (a missing file is SQLite's
  // error) and with no URI names (the path is a path). SQLite's read-only mode changes
  // nothing in it (reading a journal in WAL mode may leave the -wal and -shm side files
  // the core's own connections use). Another connection's write lock is waited for up to
  // a second, then reported as "database is locked".
  static Result<std::unique_ptr<JournalReader>, Error> open_sqlite(
      const std::filesystem::path& path);
  // A PostgreSQL journal read through one plain connection, not through the journal's
  // open (which creates the schema and purges the cache): the session is made read-only
  // before anything is read, so nothing can change even when the role could. Error texts
  // never contain the location's credentials.
  static Result<std::unique_ptr<JournalReader>, Error> open_postgres(std::string_view location);

  // `shown_location` names the journal in messages (credentials hidden).
  JournalReader(std::unique_ptr<SqlSession> session, const SqlDialect& dialect,
                std::string shown_location)
      : session_(std::move(session)),
        dialect_(dialect),
        shown_location_(std::move(shown_location)) {}

  // The path, or the PostgreSQL location with its credentials hidden.
  const std::string& shown_location() const { return shown_location_; }

  Result<bool, Error> table_exists(std::string_view name);
  // vorn_meta's 'schema_version', absent when the row is missing.
  Result<std::optional<std::string>, Error> schema_version();

  // Flows by created_at, then flow_id.
  Result<std::vector<FlowListing>, Error> flows(const FlowFilter& filter);
  Result<std::optional<FlowDescriptor>, Error> flow(const FlowId& flow_id);
  // Steps by seq.
  Result<std::vector<StepListing>, Error> steps(const FlowId& flow_id);

 private:
  std::unique_ptr<SqlSession> session_;
  const SqlDialect& dialect_;
  std::string shown_location_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_JOURNAL_READER_H_
