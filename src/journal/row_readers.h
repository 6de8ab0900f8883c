#ifndef VORN_JOURNAL_ROW_READERS_H_
#define VORN_JOURNAL_ROW_READERS_H_

#include <optional>
#include <utility>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/records.h"
#include "journal/sql_session.h"
#include "journal/types.h"

namespace vorn::journal {

// The readers of the journal's rows, for every statement that selects them, on every
// backend: columns by index, in the order of the tables, typed as the schema has them. A
// column that cannot be read so (the session's read failure) fails the row. Validation of
// the values is the caller's, through journal/records.h.

// Nine columns: flow_id, entrypoint, args_hash (text), code_hash (optional text), status
// (text), lease_holder (optional text), lease_expires (optional integer), created_at,
// updated_at (integers).
Result<FlowRowData, Error> read_flow_row(SqlSession& row);

// step_key (text), then the step's seven columns: kind (text), attempt (integer), outcome
// (text), payload (optional bytes), error_class (optional text), started_at (integer),
// ended_at (optional integer).
Result<KeyedStepRow, Error> read_keyed_step_row(SqlSession& row);

// seq (integer), step_key, then the step's seven columns.
Result<SeqStepRow, Error> read_seq_step_row(SqlSession& row);

// A cache row's value (bytes), alone in column 0.
Result<Bytes, Error> read_cache_value(SqlSession& row);

// Converts every row with `convert` (Result<Out, Error> from a Row); one that fails
// fails the whole list.
template <class Out, class Row, class Convert>
Result<std::vector<Out>, Error> convert_all(std::vector<Row> rows, Convert convert) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    auto converted = convert(std::move(row));
    if (!converted.ok()) return std::move(converted).error();
    out.push_back(std::move(converted).value());
  }
  return out;
}

// Converts the row, if any, with `convert`.
template <class Out, class Row, class Convert>
Result<std::optional<Out>, Error> convert_optional(std::optional<Row> row, Convert convert) {
  if (!row) return std::optional<Out>();
  auto converted = convert(std::move(*row));
  if (!converted.ok()) return std::move(converted).error();
  return std::optional<Out>(std::move(converted).value());
}

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_ROW_READERS_H_
