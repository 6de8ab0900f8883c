#include "tools/vorn/flows_command.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "flow/flow_listing.h"
#include "tools/vorn/command_line.h"
#include "tools/vorn/display.h"
#include "tools/vorn/journal_source.h"
#include "tools/vorn/text_table.h"

namespace vorn::tool {

const char kFlowsHelp[] = R"(usage: vorn flows [--journal LOCATION] [--status S] [--entrypoint E]

Lists the flows of a journal, oldest first: flow id, status, attempt (how many times the
flow has been entered), lease holder and lease expiry, created and updated times. Times
are UTC. A running flow whose lease has expired (its process died or stopped renewing
it), or whose holder is a process of this machine that no longer runs, is shown as
pending: the next call of it, from any process, resumes it. The journal is only read,
never created or changed.

options:
  --journal LOCATION  the journal: a file path, file:PATH or postgres://...
                      (default .vorn/journal.db)
  --status S          only flows with status S: pending, running, completed, failed
                      or dead
  --entrypoint E      only flows of entry point E
  -h, --help          show this help

Exit status: 0 listed, 1 journal missing or unreadable, 2 usage.
)";

namespace {

// What the listing shows as a flow's status: a running flow without a live lease, or
// whose holder has ended, is pending (the journal's own status stays "running" until some
// process takes it).
std::string shown_status(const journal::FlowDescriptor& f, std::int64_t now_ms) {
  const bool lease_live = f.lease_expires && *f.lease_expires >= now_ms;
  return std::string(flow::shown_flow_status(f, lease_live));
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status<ToolError> run_flows(std::span<const std::string_view> args, std::ostream& out) {
  static constexpr OptionSpec kOptions[] = {
      {"journal", true}, {"status", true}, {"entrypoint", true}};
  auto parsed = parse_args(args, kOptions, 0);
  if (!parsed.ok()) return parsed.error();
  if (parsed->help) {
    out << kFlowsHelp;
    return {};
  }
  FlowFilter filter;
  std::optional<std::string> shown;  // pending and running are told apart by the lease
  if (auto status = parsed->value("status")) {
    const bool pending = *status == "pending";
    auto known = pending
                     ? Result<journal::FlowStatus, journal::Error>(journal::FlowStatus::kRunning)
                     : journal::flow_status_from_db(*status);
    if (!known.ok()) {
      return ToolError::usage("unknown status " + printable_quoted(*status) +
                              " (pending, running, completed, failed or dead)");
    }
    filter.status = *known;
    shown = std::string(*status);
  }
  filter.entrypoint = parsed->value("entrypoint");

  auto reader =
      open_journal_reader(parsed->value("journal").value_or(std::string(kDefaultJournal)));
  if (!reader.ok()) return reader.error();
  auto flows = (*reader)->flows(filter);
  if (!flows.ok()) {
    return ToolError::failure("journal " + (*reader)->shown_location() + ": " +
                              journal_error_text(flows.error()));
  }

  using Align = TextTable::Align;
  TextTable table({{"FLOW_ID"},
                   {"STATUS"},
                   {"ATTEMPT", Align::kRight},
                   {"LEASE_HOLDER"},
                   {"LEASE_EXPIRES"},
                   {"CREATED"},
                   {"UPDATED"}});
  const std::int64_t now_ms = wall_ms();
  for (const FlowListing& listing : *flows) {
    const journal::FlowDescriptor& f = listing.flow;
    std::string status = shown_status(f, now_ms);
    if (shown && status != *shown) continue;
    table.add_row({printable(f.flow_id), std::move(status),
                   listing.attempt ? std::to_string(*listing.attempt) : "-",
                   f.lease_holder ? printable(*f.lease_holder) : "-",
                   f.lease_expires ? format_timestamp(*f.lease_expires) : "-",
                   format_timestamp(f.created_at), format_timestamp(f.updated_at)});
  }
  table.print(out);
  return {};
}

}  // namespace vorn::tool
