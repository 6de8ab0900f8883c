#include "journal/row_readers.h"

#include <string>

namespace vorn::journal {
namespace {

// The seven columns of a step from `first`.
Result<StepRowData, Error> step_columns(SqlSession& row, int first) {
  StepRowData out{row.text(first),
                  row.int64(first + 1),
                  row.text(first + 2),
                  row.optional_bytes(first + 3),
                  row.optional_text(first + 4),
                  row.int64(first + 5),
                  row.optional_int64(first + 6)};
  if (auto s = row.read_status(); !s.ok()) return s.error();
  return out;
}

// step_key at `first`, then the step.
Result<KeyedStepRow, Error> keyed_step_columns(SqlSession& row, int first) {
  std::string key = row.text(first);
  auto step = step_columns(row, first + 1);
  if (!step.ok()) return std::move(step).error();
  return KeyedStepRow{std::move(key), std::move(step).value()};
}

}  // namespace

Result<FlowRowData, Error> read_flow_row(SqlSession& row) {
  FlowRowData out{row.text(0),           row.text(1),  row.text(2),
                  row.optional_text(3),  row.text(4),  row.optional_text(5),
                  row.optional_int64(6), row.int64(7), row.int64(8)};
  if (auto s = row.read_status(); !s.ok()) return s.error();
  return out;
}

Result<StepRowData, Error> read_step_row(SqlSession& row) {
  return step_columns(row, 0);
}

Result<KeyedStepRow, Error> read_keyed_step_row(SqlSession& row) {
  return keyed_step_columns(row, 0);
}

Result<SeqStepRow, Error> read_seq_step_row(SqlSession& row) {
  const std::int64_t seq = row.int64(0);
  auto keyed = keyed_step_columns(row, 1);
  if (!keyed.ok()) return std::move(keyed).error();
  return SeqStepRow{seq, std::move(keyed).value()};
}

Result<Bytes, Error> read_cache_value(SqlSession& row) {
  Bytes value = row.bytes(0);
  if (auto s = row.read_status(); !s.ok()) return s.error();
  return value;
}

}  // namespace vorn::journal
