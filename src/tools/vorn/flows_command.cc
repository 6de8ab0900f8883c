#include "tools/vorn/flows_command.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "flow/flow_listing.h"
#include "journal/open_journal.h"
#include "tools/vorn/command_line.h"
#include "tools/vorn/display.h"
#include "tools/vorn/journal_source.h"
#include "tools/vorn/text_table.h"

namespace vorn::tool {

const char kFlowsHelp[] = R"(usage: vorn flows [--journal LOCATION] [--status S] [--entrypoint E]
       vorn flows cancel FLOW_ID [--journal LOCATION]

Lists the flows of a journal, oldest first: flow id, status, attempt (how many times the
flow has been entered), lease holder and lease expiry, created and updated times. Times
are UTC. A running flow whose lease has expired (its process died or stopped renewing
it), or whose holder is a process of this machine that no longer runs, is shown as
pending: the next call of it, from any process, resumes it. A dead flow that was
cancelled is shown as cancelled. The journal is only read, never created or changed.

vorn flows cancel FLOW_ID ends the flow as cancelled (see vorn flows cancel --help).

options:
  --journal LOCATION  the journal: a file path, file:PATH or postgres://...
                      (default .vorn/journal.db)
  --status S          only flows with status S: pending, running, completed, failed,
                      dead or cancelled
  --entrypoint E      only flows of entry point E
  -h, --help          show this help

Exit status: 0 listed, 1 journal missing or unreadable, 2 usage.
)";

const char kFlowsCancelHelp[] = R"(usage: vorn flows cancel FLOW_ID [--journal LOCATION]

Ends the flow FLOW_ID as cancelled: a dead flow, listed as cancelled, that no recovery
resumes. A process running it finishes the step it has in flight (its result is
recorded) and runs no other: the flow's code gets vorn.FlowCancelled at its next step.
vorn.revive(FLOW_ID) brings the flow back, as it does a dead one. Cancelling a flow that
is already cancelled changes nothing; a completed flow cannot be cancelled.

options:
  --journal LOCATION  the journal: a file path, file:PATH or postgres://...
                      (default .vorn/journal.db); it must exist
  -h, --help          show this help

Exit status: 0 cancelled (or already), 1 no such flow, a completed flow, or the journal
missing or failing, 2 usage.
)";

namespace {

// What the listing shows as a flow's status: a running flow without a live lease, or
// whose holder has ended, is pending (the journal's own status stays "running" until some
// process takes it); a dead flow that was cancelled is cancelled.
std::string shown_status(const FlowListing& listing, std::int64_t now_ms) {
  const journal::FlowDescriptor& f = listing.flow;
  const bool lease_live = f.lease_expires && *f.lease_expires >= now_ms;
  return std::string(flow::shown_flow_status(f, lease_live, listing.cancelled));
}

Status<ToolError> run_flows_cancel(std::span<const std::string_view> args, std::ostream& out) {
  static constexpr OptionSpec kOptions[] = {{"journal", true}};
  auto parsed = parse_args(args, kOptions, 1);
  if (!parsed.ok()) return parsed.error();
  if (parsed->help) {
    out << kFlowsCancelHelp;
    return {};
  }
  if (parsed->positional.size() != 1) return ToolError::usage("flows cancel needs a FLOW_ID");
  const std::string& flow_id = parsed->positional[0];
  const std::string location = parsed->value("journal").value_or(std::string(kDefaultJournal));
  // Read first: the journal must exist and be one this tool reads; it is never created.
  auto reader = open_journal_reader(location);
  if (!reader.ok()) return reader.error();
  const std::string shown = (*reader)->shown_location();
  std::string_view path = location;
  if (path.starts_with("file:")) path.remove_prefix(5);
  auto journal = journal::open_journal_path(path);
  if (!journal.ok()) return ToolError::failure(journal.error().message);
  auto cancelled = (*journal)->cancel_flow(flow_id);
  if (!cancelled.ok()) {
    return ToolError::failure("journal " + shown + ": " + journal_error_text(cancelled.error()));
  }
  switch (*cancelled) {
    case journal::CancelResult::kCancelled:
      out << "cancelled " << printable(flow_id) << "\n";
      return {};
    case journal::CancelResult::kAlreadyCancelled:
      out << printable(flow_id) << " was already cancelled\n";
      return {};
    case journal::CancelResult::kCompleted:
      return ToolError::failure("flow " + printable(flow_id) +
                                " is completed: a completed flow cannot be cancelled");
    case journal::CancelResult::kMissing:
      break;
  }
  return ToolError::failure("journal " + shown + " has no flow " + printable(flow_id));
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status<ToolError> run_flows(std::span<const std::string_view> args, std::ostream& out) {
  if (!args.empty() && args.front() == "cancel") return run_flows_cancel(args.subspan(1), out);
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
    // Shown statuses that are not stored ones: their stored status, then the shown one.
    auto known = *status == "pending"
                     ? Result<journal::FlowStatus, journal::Error>(journal::FlowStatus::kRunning)
                 : *status == "cancelled"
                     ? Result<journal::FlowStatus, journal::Error>(journal::FlowStatus::kDead)
                     : journal::flow_status_from_db(*status);
    if (!known.ok()) {
      return ToolError::usage("unknown status " + printable_quoted(*status) +
                              " (pending, running, completed, failed, dead or cancelled)");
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
    std::string status = shown_status(listing, now_ms);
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
