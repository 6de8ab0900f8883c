#include "journal/row_readers.h"

#include <utility>

namespace vorn::journal {
namespace {

// The seven columns of a step from `first`, built in place (a row is read whole, then its
// read status checked once).
StepRowData step_columns(SqlSession& row, int first) {
  return StepRowData{row.text(first),
                     row.int64(first + 1),
                     row.text(first + 2),
                     row.optional_bytes(first + 3),
                     row.optional_text(first + 4),
                     row.int64(first + 5),
                     row.optional_int64(first + 6)};
}

// `out` unless a column of the row could not be read.
template <class Row>
Result<Row, Error> checked(SqlSession& row, Row&& out) {
  if (auto s = row.read_status(); !s.ok()) return s.error();
  return std::move(out);
}

}  // namespace

Result<FlowRowData, Error> read_flow_row(SqlSession& row) {
  return checked(
      row, FlowRowData{row.text(0), row.text(1), row.text(2), row.optional_text(3), row.text(4),
                       row.optional_text(5), row.optional_int64(6), row.int64(7), row.int64(8)});
}

Result<KeyedStepRow, Error> read_keyed_step_row(SqlSession& row) {
  return checked(row, KeyedStepRow{row.text(0), step_columns(row, 1)});
}

Result<SeqStepRow, Error> read_seq_step_row(SqlSession& row) {
  return checked(row, SeqStepRow{row.int64(0), KeyedStepRow{row.text(1), step_columns(row, 2)}});
}

Result<Bytes, Error> read_cache_value(SqlSession& row) {
  return checked(row, row.bytes(0));
}

}  // namespace vorn::journal
