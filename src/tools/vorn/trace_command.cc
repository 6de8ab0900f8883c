/*
 * Implements `vorn trace`. It parses a RUN#SEQ reference and reads that call's records from the
 * feed files in --dir through read_call_events. The records print verbatim with --json, or
 * otherwise as a table of time, event and detail. A table can be followed by notes for a call with
 * no end and for feed lines that were not records.
 */
#include "tools/vorn/trace_command.h"

#include <filesystem>
#include <iostream>
#include <string>

#include "tools/vorn/call_events.h"
#include "tools/vorn/command_line.h"
#include "tools/vorn/display.h"
#include "tools/vorn/event_text.h"
#include "tools/vorn/text_table.h"
#include "tools/vorn/trace_ref.h"

namespace vorn::tool {

const char kTraceHelp[] = R"(usage: vorn trace RUN#SEQ [--dir DIR] [--json]

Shows one call from the live event feed: the call a failure message names with
"trace: vorn trace RUN#SEQ". RUN names the feed's files in DIR: RUN.ndjson and, when the
feed went on past its size limit, RUN.1.ndjson, RUN.2.ndjson, ..., read as one feed. SEQ
is the "seq" of the call's call_start record. Prints the call's records in order, one per
line: the time in ms since the engine started, the event, and what it says (attempts,
errors with their class and HTTP status, backoff waits, rate-limit waits, cache lookups,
breaker changes, and the end with its result, error code and number of attempts). Lines
of the feed that are not records (a record torn by a full disk) are skipped and counted.

options:
  --dir DIR   the directory of the feed files (default .vorn/events)
  --json      print the call's records exactly as the feed holds them, one per line
  -h, --help  show this help

Exit status: 0 shown, 1 run, seq or call not found or the feed unreadable, 2 usage.
)";

Status<ToolError> run_trace(std::span<const std::string_view> args, std::ostream& out) {
  static constexpr OptionSpec kOptions[] = {{"dir", true}, {"json", false}};
  auto parsed = parse_args(args, kOptions, 1);
  if (!parsed.ok()) return parsed.error();
  if (parsed->help) {
    out << kTraceHelp;
    return {};
  }
  if (parsed->positional.empty()) return ToolError::usage("missing RUN#SEQ");
  auto ref = parse_trace_ref(parsed->positional[0]);
  if (!ref.ok()) return ref.error();
  // An explicit empty --dir would give an empty path, so it is rejected as a usage error.
  const std::filesystem::path dir = parsed->value("dir").value_or(".vorn/events");
  if (dir.empty()) return ToolError::usage("--dir needs a directory");

  auto call = read_call_events(dir, *ref);
  if (!call.ok()) return call.error();

  // Built once so both outputs can report skipped lines, and empty when none were skipped. The
  // noun follows the count: 1 gives "1 damaged line", 3 gives "3 damaged lines".
  const std::string damaged =
      call->damaged_lines == 0
          ? std::string()
          : "(" + std::to_string(call->damaged_lines) +
                (call->damaged_lines == 1 ? " damaged line" : " damaged lines") +
                " of the feed skipped: not records, as a write cut short by a full disk leaves)\n";
  // In JSON mode the note goes to stderr, so stdout carries only feed lines and can be piped.
  // Table mode writes it to out.
  if (parsed->has("json")) {
    for (const FeedRecord& record : call->records) out << record.line << '\n';
    std::cerr << damaged;
    return {};
  }
  out << "call " << printable(call->call) << "  run " << ref->run << "  seq " << ref->seq << '\n';
  TextTable table({{"MS", TextTable::Align::kRight}, {"EVENT"}, {"DETAIL"}});
  for (const FeedRecord& record : call->records) {
    // Each record's "event" must be a string: at() and get_ref<const std::string&> throw on a
    // missing or non-string member.
    table.add_row({event_ms(record.json),
                   printable(record.json.at("event").get_ref<const std::string&>()),
                   describe_event(record.json)});
  }
  table.print(out);
  // ended is false when no call_end record was read. The table above still shows every record that
  // was found.
  if (!call->ended) {
    out << "(no call_end: the feed ends before the call did; it was still running, or its "
           "process stopped)\n";
  }
  out << damaged;
  return {};
}

}  // namespace vorn::tool
