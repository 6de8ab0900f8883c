#ifndef VORN_TOOLS_VORN_POSTGRES_READER_H_
#define VORN_TOOLS_VORN_POSTGRES_READER_H_

#include <memory>
#include <string>
#include <string_view>

#include "journal/pg_connection.h"
#include "tools/vorn/journal_reader.h"

namespace vorn::tool {

// A PostgreSQL journal read through one plain connection with its own SELECT statements,
// not through the journal's open (which creates the schema and purges the cache): the
// session is made read-only before anything is read, so the tool can change nothing even
// when its role could.
class PostgresReader final : public JournalReader {
 public:
  // Connects to `location` and checks that the database holds a journal of the readable
  // schema version. Failures name the location with its credentials hidden.
  static Result<std::unique_ptr<PostgresReader>, ToolError> open(std::string_view location);

  const std::string& shown_location() const override { return shown_; }
  Result<std::vector<FlowListing>, journal::Error> flows(const FlowFilter& filter) override;
  Result<std::optional<journal::FlowDescriptor>, journal::Error> flow(
      const journal::FlowId& flow_id) override;
  Result<std::vector<StepListing>, journal::Error> steps(const journal::FlowId& flow_id) override;

 private:
  PostgresReader(journal::PgConnection conn, std::string shown)
      : conn_(std::move(conn)), shown_(std::move(shown)) {}

  journal::PgConnection conn_;
  std::string shown_;  // the location with credentials hidden
};

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_POSTGRES_READER_H_
