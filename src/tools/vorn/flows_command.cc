/*
 * Runs `vorn flows`: the listing, plus the revive and cancel subcommands, which run_flows picks by
 * its first argument. The listing opens a journal reader and asks it for flows filtered by stored
 * status and entry point. It turns each stored status into the shown one against a single
 * wall-clock instant, then prints a table or a JSON array. Revive and cancel first open the
 * location through the reader, which creates nothing and checks the schema. They then drop that
 * reader and reopen the location with open_journal_writer to make the change.
 */
#include "tools/vorn/flows_command.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/codec/step_payload.h"
#include "api/json.h"
#include "flow/flow_listing.h"
#include "tools/vorn/command_line.h"
#include "tools/vorn/display.h"
#include "tools/vorn/journal_source.h"
#include "tools/vorn/text_table.h"

namespace vorn::tool {

const char kFlowsHelp[] =
    R"(usage: vorn flows [--journal LOCATION] [--status S] [--entrypoint E] [--json]
       vorn flows revive FLOW_ID [--journal LOCATION]
       vorn flows cancel FLOW_ID [--journal LOCATION]

Lists the flows of a journal, oldest first: flow id, status, attempt (how many times the
flow has been entered), lease holder and lease expiry, created and updated times, and the
error a failed flow recorded (the exception's type and message, shortened; whole with
--json). Times are UTC. A running flow whose lease has expired (its process died or
stopped renewing it), or whose holder is a process of this machine that no longer runs,
is shown as pending: the next call of it, from any process, resumes it. A dead flow that
was cancelled is shown as cancelled. Listing only reads the journal, never creates or
changes it.

"revive" turns a dead flow (one entered too many times without completing, or
cancelled) back into a failed one whose entries count from zero, keeping its recorded
steps and their idempotency keys, so that its next call resumes it. "cancel" ends a flow
as cancelled (see vorn flows cancel --help). They are the commands that write to the
journal.

options:
  --journal LOCATION  the journal: a file path, file:PATH or postgres://...
                      (default .vorn/journal.db)
  --status S          only flows with status S: pending, running, completed, failed,
                      dead or cancelled
  --entrypoint E      only flows of entry point E
  --json              print the flows as a JSON array, with times in ms since the epoch
                      and the recorded error in full ({"type", "message"} or null)
  -h, --help          show this help

Exit status: 0 listed or revived, 1 journal missing or unreadable, flow not found or
not dead, 2 usage.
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

// A table cell shows this much of an error; --json shows all of it.
constexpr std::size_t kErrorCellBytes = 60;

// What the listing shows as a flow's status: a running flow without a live lease, or
// whose holder has ended, is pending (the journal's own status stays "running" until some
// process takes it); a dead flow that was cancelled is cancelled.
std::string shown_status(const journal::FlowDescriptor& f, std::int64_t now_ms,
                         bool cancelled = false) {
  // A lease counts as live through its expiry millisecond: expiry 1000 is live at now 1000 and
  // lapsed at 1001. A flow with no expiry has no live lease.
  const bool lease_live = f.lease_expires && *f.lease_expires >= now_ms;
  return std::string(flow::shown_flow_status(f, lease_live, cancelled));
}

Status<ToolError> run_flows_cancel(std::span<const std::string_view> args, std::ostream& out) {
  static constexpr OptionSpec kOptions[] = {{"journal", true}};
  auto parsed = parse_args(args, kOptions, 1);
  if (!parsed.ok()) return parsed.error();
  if (parsed->help) {
    out << kFlowsCancelHelp;
    return {};
  }
  if (parsed->positional.empty()) return ToolError::usage("cancel: missing FLOW_ID");
  const journal::FlowId& flow_id = parsed->positional[0];
  const std::string location = parsed->value("journal").value_or(std::string(kDefaultJournal));
  // Checked through the reader first, which never creates anything (as for revive).
  auto reader = open_journal_reader(location);
  if (!reader.ok()) return reader.error();
  // Built while the reader is still open, since shown_location (credentials hidden) comes from it
  // and the reader is dropped next.
  const std::string where = "journal " + (*reader)->shown_location() + ": ";
  // Destroys the reader, so only the writer opened next holds the journal.
  reader->reset();

  auto journal = open_journal_writer(location);
  if (!journal.ok()) return journal.error();
  // Unlike revive, the flow's state is not checked first: cancel_flow itself reports whether it
  // cancelled the flow, found it already cancelled or completed, or found no such flow.
  auto cancelled = (*journal)->cancel_flow(flow_id);
  if (!cancelled.ok()) return ToolError::failure(where + journal_error_text(cancelled.error()));
  switch (*cancelled) {
    case journal::CancelResult::kCancelled:
      out << "cancelled " << printable(flow_id) << "\n";
      return {};
    case journal::CancelResult::kAlreadyCancelled:
      out << printable(flow_id) << " was already cancelled\n";
      return {};
    case journal::CancelResult::kCompleted:
      return ToolError::failure("flow " + printable_quoted(flow_id) +
                                " is completed: a completed flow cannot be cancelled");
    case journal::CancelResult::kMissing:
      // Falls out of the switch to the shared not-found message.
      break;
  }
  return ToolError::failure(where + "no flow " + printable_quoted(flow_id));
}

// Milliseconds since the Unix epoch, the unit of the lease expiry it is compared with and of the
// timestamps format_timestamp shows.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The error the flow's record holds (the seq-0 marker's payload, an object whose "error"
// is {"type", "message"} once the flow failed), or null: no marker, no payload, a payload
// that does not decode or holds no error.
Json recorded_error(const FlowListing& listing) {
  if (!listing.record_payload) return nullptr;
  std::optional<Json> record = decode_payload(*listing.record_payload);
  if (!record || !record->is_object()) return nullptr;
  auto error = record->find("error");
  // The member is returned whatever its shape; error_cell and --json both handle an error that is
  // not an object.
  return error == record->end() ? Json(nullptr) : *error;
}

// "{type}: {message}", shortened; another shape of error as its JSON text.
std::string error_cell(const Json& error) {
  if (error.is_null()) return "-";
  auto type = error.find("type");
  auto message = error.find("message");
  std::string text;
  // Both members must be strings for the short form; otherwise the whole error is dumped, with
  // ill-formed UTF-8 replaced so that dump does not throw.
  if (error.is_object() && type != error.end() && type->is_string() && message != error.end() &&
      message->is_string()) {
    text = type->get<std::string>() + ": " + message->get<std::string>();
  } else {
    text = error.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Order matters. one_line joins lines before printable could turn the breaks into \n escapes,
  // and shortened cuts after escaping, so kErrorCellBytes counts shown bytes. Example:
  // {"type":"ValueError","message":"bad\n  value"} gives "ValueError: bad value".
  return shortened(printable(one_line(text)), kErrorCellBytes);
}

Json flow_json(const FlowListing& listing, std::string status) {
  const journal::FlowDescriptor& f = listing.flow;
  // Times stay milliseconds since the epoch. An absent attempt, lease holder or expiry becomes
  // null, and status is the shown one, not the stored one.
  return Json{
      {"flow_id", f.flow_id},
      {"entrypoint", f.entrypoint},
      {"status", std::move(status)},
      {"attempt", listing.attempt ? Json(*listing.attempt) : Json(nullptr)},
      {"lease_holder", f.lease_holder ? Json(*f.lease_holder) : Json(nullptr)},
      {"lease_expires", f.lease_expires ? Json(*f.lease_expires) : Json(nullptr)},
      {"created_at", f.created_at},
      {"updated_at", f.updated_at},
      {"error", recorded_error(listing)},
  };
}

Status<ToolError> run_revive(std::span<const std::string_view> args, std::ostream& out) {
  static constexpr OptionSpec kOptions[] = {{"journal", true}};
  auto parsed = parse_args(args, kOptions, 1);
  if (!parsed.ok()) return parsed.error();
  if (parsed->help) {
    out << kFlowsHelp;
    return {};
  }
  if (parsed->positional.empty()) return ToolError::usage("revive: missing FLOW_ID");
  const journal::FlowId& flow_id = parsed->positional[0];
  const std::string location = parsed->value("journal").value_or(std::string(kDefaultJournal));

  // The checks go through the reader, which never creates anything: a missing file, another
  // database or another schema version is refused before the journal is opened to write.
  auto reader = open_journal_reader(location);
  if (!reader.ok()) return reader.error();
  const std::string where = "journal " + (*reader)->shown_location() + ": ";
  auto flow = (*reader)->flow(flow_id);
  if (!flow.ok()) return ToolError::failure(where + journal_error_text(flow.error()));
  // The read succeeded, but no flow has this id.
  if (!*flow) return ToolError::failure(where + "no flow " + printable_quoted(flow_id));
  // Reports the status as the listing would show it, judged at the moment of the refusal.
  auto not_dead = [&](const journal::FlowDescriptor& f) {
    return ToolError::failure("flow " + printable_quoted(flow_id) + " is " +
                              shown_status(f, wall_ms()) +
                              ", not dead: only a dead flow is revived");
  };
  // Only a stored dead flow passes. A cancelled flow is stored as dead, so it can be revived too.
  if ((*flow)->status != journal::FlowStatus::kDead) return not_dead(**flow);
  reader->reset();

  auto journal = open_journal_writer(location);
  if (!journal.ok()) return journal.error();
  auto revived = (*journal)->revive_flow(flow_id);
  if (!revived.ok()) return ToolError::failure(where + journal_error_text(revived.error()));
  // revive_flow reports false when it changed nothing. After the check above, that means the flow
  // stopped being dead, or vanished, in between.
  if (!*revived) {
    // Another process changed it since the check: say what it is now.
    auto now = (*journal)->get_flow(flow_id);
    // A failed reread is reported as a missing flow.
    if (now.ok() && *now) return not_dead(**now);
    return ToolError::failure(where + "no flow " + printable_quoted(flow_id));
  }
  out << "revived " << printable(flow_id)
      << ": it is failed now, with its entries counted from zero; its next call resumes it\n";
  return {};
}

}  // namespace

Status<ToolError> run_flows(std::span<const std::string_view> args, std::ostream& out) {
  // Only the first argument selects a subcommand, and each subcommand gets the remaining
  // arguments.
  if (!args.empty() && args[0] == "revive") return run_revive(args.subspan(1), out);
  if (!args.empty() && args[0] == "cancel") return run_flows_cancel(args.subspan(1), out);
  static constexpr OptionSpec kOptions[] = {
      {"journal", true}, {"status", true}, {"entrypoint", true}, {"json", false}};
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
    // Any other name goes to flow_status_from_db, and a name it does not know is a usage error.
    if (!known.ok()) {
      return ToolError::usage("unknown status " + printable_quoted(*status) +
                              " (pending, running, completed, failed, dead or cancelled)");
    }
    filter.status = *known;
    // shown is set for every status given, and rows whose shown status differs are skipped.
    // Example: --status pending fetches running flows and keeps only those shown pending. --status
    // running drops running flows whose lease lapsed. --status dead fetches dead flows and drops
    // those shown cancelled.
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

  // Taken once, so every row in either output form is judged against the same instant.
  const std::int64_t now_ms = wall_ms();
  if (parsed->has("json")) {
    Json array = Json::array();
    for (const FlowListing& listing : *flows) {
      std::string status = shown_status(listing.flow, now_ms, listing.cancelled);
      if (shown && status != *shown) continue;
      array.push_back(flow_json(listing, std::move(status)));
    }
    // Indented by two spaces; json_text escapes control characters in every string, recorded
    // errors included.
    out << json_text(array, 2) << '\n';
    return {};
  }

  using Align = TextTable::Align;
  TextTable table({{"FLOW_ID"},
                   {"STATUS"},
                   {"ATTEMPT", Align::kRight},
                   {"LEASE_HOLDER"},
                   {"LEASE_EXPIRES"},
                   {"CREATED"},
                   {"UPDATED"},
                   {"ERROR"}});
  for (const FlowListing& listing : *flows) {
    const journal::FlowDescriptor& f = listing.flow;
    std::string status = shown_status(f, now_ms, listing.cancelled);
    if (shown && status != *shown) continue;
    // Every text from the journal goes through printable or format_timestamp, and an absent value
    // shows as "-".
    table.add_row({printable(f.flow_id), std::move(status),
                   listing.attempt ? std::to_string(*listing.attempt) : "-",
                   f.lease_holder ? printable(*f.lease_holder) : "-",
                   f.lease_expires ? format_timestamp(*f.lease_expires) : "-",
                   format_timestamp(f.created_at), format_timestamp(f.updated_at),
                   error_cell(recorded_error(listing))});
  }
  table.print(out);
  return {};
}

}  // namespace vorn::tool
