/*
 * Implements `vorn steps`: it parses the command line, opens the journal with open_journal_reader,
 * checks that the flow exists, reads its steps and prints them as a JSON array or as an aligned
 * text table. Both outputs get the same facts from each StepListing. Duration comes from
 * duration_ms, and the HTTP request line from view_payload and then http_request_line. A change to
 * what a step shows therefore usually touches both step_json and print_table. The flow lookup
 * comes before the steps query, so an unknown FLOW_ID fails with "no flow" and exit status 1.
 */
#include "tools/vorn/steps_command.h"

#include <optional>
#include <string>

#include "api/error_code.h"
#include "api/json.h"
#include "tools/vorn/command_line.h"
#include "tools/vorn/display.h"
#include "tools/vorn/journal_source.h"
#include "tools/vorn/payload_view.h"
#include "tools/vorn/text_table.h"

namespace vorn::tool {
namespace {

// A table cell shows this much of an HTTP step's method and path; --json shows all of it.
constexpr std::size_t kRequestCellBytes = 60;

// Milliseconds from start to end, or nothing while the step has no end. The subtraction is
// overflow-checked. Started 1000 and ended 1250 gives 250. A difference that does not fit in int64
// gives nullopt, shown as null or "-", instead of a wrapped number.
std::optional<std::int64_t> duration_ms(const journal::StepOutcome& step) {
  if (!step.ended_at) return std::nullopt;
  std::int64_t ms;
  if (__builtin_sub_overflow(*step.ended_at, step.started_at, &ms)) return std::nullopt;
  return ms;
}

// Builds one element of the --json array. Absent values (error class, end, duration, method, path)
// are written as JSON null rather than left out. Times stay raw numbers here; only the table
// formats them.
Json step_json(const StepListing& listing) {
  const journal::StepOutcome& s = listing.step.outcome;
  const std::optional<std::int64_t> duration = duration_ms(s);
  Json out = {
      {"seq", listing.seq},
      {"step_key", listing.step.step_key},
      {"kind", journal::step_kind_text(s.kind)},
      {"status", journal::step_status_text(s.status)},
      {"attempt", s.attempt},
      {"error_class", s.error_class ? Json(error_class_text(*s.error_class)) : Json(nullptr)},
      {"started_at", s.started_at},
      {"ended_at", s.ended_at ? Json(*s.ended_at) : Json(nullptr)},
      {"duration_ms", duration ? Json(*duration) : Json(nullptr)},
  };
  // Method and path are set after the initializer because they come from decoding the payload.
  // Both are null when http_request_line finds no request in it.
  const PayloadView payload = view_payload(s);
  const std::optional<HttpRequestLine> request = http_request_line(payload);
  out["method"] = request ? Json(request->method) : Json(nullptr);
  out["path"] = request ? Json(request->path) : Json(nullptr);
  add_payload_members(payload, out);
  return out;
}

// Same per-step derivations as step_json, rendered as text. Missing values print as "-". The
// request cell joins method and path with a space and escapes them with printable() before
// shortening, so kRequestCellBytes limits the escaped text.
void print_table(const std::vector<StepListing>& steps, std::ostream& out) {
  using Align = TextTable::Align;
  // Eleven columns. The cells passed to add_row below must follow this order and count, since
  // TextTable asserts one cell per column.
  TextTable table({{"SEQ", Align::kRight},
                   {"STEP_KEY"},
                   {"REQUEST"},
                   {"KIND"},
                   {"STATUS"},
                   {"ATTEMPT", Align::kRight},
                   {"ERROR"},
                   {"STARTED"},
                   {"ENDED"},
                   {"DURATION_MS", Align::kRight},
                   {"PAYLOAD"}});
  for (const StepListing& listing : steps) {
    const journal::StepOutcome& s = listing.step.outcome;
    const std::optional<std::int64_t> duration = duration_ms(s);
    const PayloadView payload = view_payload(s);
    const std::optional<HttpRequestLine> request = http_request_line(payload);
    table.add_row(
        {std::to_string(listing.seq), printable(listing.step.step_key),
         request ? shortened(printable(request->method + " " + request->path), kRequestCellBytes)
                 : "-",
         std::string(journal::step_kind_text(s.kind)),
         std::string(journal::step_status_text(s.status)), std::to_string(s.attempt),
         s.error_class ? std::string(error_class_text(*s.error_class)) : "-",
         format_timestamp(s.started_at), s.ended_at ? format_timestamp(*s.ended_at) : "-",
         duration ? std::to_string(*duration) : "-", payload_cell(payload)});
  }
  table.print(out);
}

}  // namespace

const char kStepsHelp[] = R"(usage: vorn steps FLOW_ID [--journal LOCATION] [--json]

Lists the steps of one flow in order: seq, step key, the request of an HTTP step (its
method and path, without the query string; "-" for other steps and for responses recorded
before requests were), kind, status, attempt, error class, started and ended times (UTC),
duration and payload. A payload is shown as the JSON value it holds; a random draw,
stored as raw bytes, in hex; bytes that do not decode as a note with their hex. A step the flow's process left unfinished shows status running and no
end. The journal is only read, never created or changed.

options:
  --journal LOCATION  the journal: a file path, file:PATH or postgres://...
                      (default .vorn/journal.db)
  --json              print the steps as a JSON array, with times in ms since the epoch,
                      payloads in full and an HTTP step's "method" and "path" (null
                      for other steps)
  -h, --help          show this help

Exit status: 0 listed, 1 flow not found or journal missing or unreadable, 2 usage.
)";

// Parse errors and a missing FLOW_ID are usage errors (exit 2). A journal read error or an unknown
// flow is a failure (exit 1). Errors from open_journal_reader are passed on as it reports them.
Status<ToolError> run_steps(std::span<const std::string_view> args, std::ostream& out) {
  static constexpr OptionSpec kOptions[] = {{"journal", true}, {"json", false}};
  auto parsed = parse_args(args, kOptions, 1);
  if (!parsed.ok()) return parsed.error();
  // Help is checked before FLOW_ID, so `vorn steps -h` works without one.
  if (parsed->help) {
    out << kStepsHelp;
    return {};
  }
  if (parsed->positional.empty()) return ToolError::usage("missing FLOW_ID");
  const journal::FlowId& flow_id = parsed->positional[0];

  auto reader =
      open_journal_reader(parsed->value("journal").value_or(std::string(kDefaultJournal)));
  if (!reader.ok()) return reader.error();
  // Every journal error below starts with this prefix, so the message names the journal that
  // failed.
  const std::string where = "journal " + (*reader)->shown_location() + ": ";
  auto flow = (*reader)->flow(flow_id);
  if (!flow.ok()) return ToolError::failure(where + journal_error_text(flow.error()));
  // An ok result holding nullopt means the journal was read but has no such flow. The id comes
  // straight from the command line, so it is quoted through printable_quoted.
  if (!*flow) return ToolError::failure(where + "no flow " + printable_quoted(flow_id));
  auto steps = (*reader)->steps(flow_id);
  if (!steps.ok()) return ToolError::failure(where + journal_error_text(steps.error()));

  if (parsed->has("json")) {
    Json array = Json::array();
    for (const StepListing& listing : *steps) array.push_back(step_json(listing));
    out << json_text(array, 2) << '\n';
    return {};
  }
  print_table(*steps, out);
  return {};
}

}  // namespace vorn::tool
