#ifndef VORN_TOOLS_VORN_JOURNAL_READER_H_
#define VORN_TOOLS_VORN_JOURNAL_READER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/records.h"
#include "journal/types.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

// Which flows to list; an absent field does not filter.
struct FlowFilter {
  std::optional<journal::FlowStatus> status;
  std::optional<std::string> entrypoint;
};

// A flow with the attempt its "flow:attempt" marker (seq 0) records: how many times it
// has been entered. Absent when there is no such marker.
struct FlowListing {
  journal::FlowDescriptor flow;
  std::optional<std::int64_t> attempt;
};

// A step with its place in the flow.
struct StepListing {
  std::int64_t seq = 0;
  journal::KeyedStep step;
};

// Read-only access to a journal for the tool: it never creates a database, a table or a
// row and never runs the schema script. Rows go through the journal's own row conversion
// (journal/records.h), so a value outside the schema contract fails the read with the
// journal's corrupt error, as it would in the core.
class JournalReader {
 public:
  virtual ~JournalReader() = default;

  // The journal's location as messages show it: the path, or the PostgreSQL location with
  // its credentials hidden.
  virtual const std::string& shown_location() const = 0;

  // Flows by created_at, then flow_id.
  virtual Result<std::vector<FlowListing>, journal::Error> flows(const FlowFilter& filter) = 0;
  virtual Result<std::optional<journal::FlowDescriptor>, journal::Error> flow(
      const journal::FlowId& flow_id) = 0;
  // Steps by seq.
  virtual Result<std::vector<StepListing>, journal::Error> steps(
      const journal::FlowId& flow_id) = 0;
};

// The schema version the tool reads: vorn_meta's 'schema_version' must hold it.
inline constexpr std::string_view kReadableSchemaVersion = "1";

// What a failed journal operation says in a message: the client's text for a storage
// failure, the journal's text otherwise.
std::string journal_error_text(const journal::Error& error);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_JOURNAL_READER_H_
