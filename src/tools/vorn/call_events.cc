#include "tools/vorn/call_events.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "tools/vorn/display.h"
#include "tools/vorn/line_reader.h"

namespace vorn::tool {
namespace {

// Every record the core writes starts with these bytes, then the seq and a comma.
constexpr std::string_view kRecordHead = R"({"v":1,"seq":)";

// The seq of a line written by the core, read without parsing the line; absent for a line
// of another form (which is then parsed in full).
std::optional<std::uint64_t> leading_seq(std::string_view line) {
  if (!line.starts_with(kRecordHead)) return std::nullopt;
  line.remove_prefix(kRecordHead.size());
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), seq);
  if (ec != std::errc() || end == line.data() || end == line.data() + line.size() || *end != ',') {
    return std::nullopt;
  }
  return seq;
}

// The line as a record, or why it is not one.
Result<Json, std::string> parse_record(std::string_view line) {
  Json json = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::string("not JSON");
  if (!json.is_object()) return std::string("not a JSON object");
  auto seq = json.find("seq");
  if (seq == json.end() || !seq->is_number_unsigned()) return std::string("no \"seq\" number");
  auto event = json.find("event");
  if (event == json.end() || !event->is_string()) return std::string("no \"event\" name");
  return json;
}

std::string text_member(const Json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<CallEvents, ToolError> read_call_events(const std::filesystem::path& feed,
                                               const TraceRef& ref) {
  std::error_code ec;
  if (!std::filesystem::exists(feed, ec)) {
    return ToolError::failure("run " + ref.run + " not found: no file " + feed.string());
  }
  auto reader = LineReader::open(feed, kMaxFeedLine);
  if (!reader.ok()) return reader.error();
  const auto bad_line = [&](const std::string& reason) {
    return ToolError::failure(feed.string() + " line " + std::to_string(reader->number()) + ": " +
                              reason);
  };
  const auto not_found = [&] {
    return ToolError::failure("run " + ref.run + " has no record with seq " +
                              std::to_string(ref.seq));
  };

  CallEvents out;
  bool found = false;
  while (true) {
    auto kind = reader->next();
    if (!kind.ok()) return kind.error();
    if (*kind == LineReader::Kind::kEnd) break;
    if (*kind == LineReader::Kind::kTooLong) {
      ++out.damaged_lines;
      continue;
    }
    const std::string_view line = reader->text();
    if (!found) {
      if (auto seq = leading_seq(line); seq && *seq < ref.seq) continue;
    }
    auto record = parse_record(line);
    if (!record.ok()) {
      if (!reader->terminated()) break;  // a last line the writer did not finish
      ++out.damaged_lines;
      continue;
    }
    Json& json = *record;
    const std::string event = json["event"].get<std::string>();
    if (!found) {
      const std::uint64_t seq = json["seq"].get<std::uint64_t>();
      if (seq < ref.seq) continue;
      if (seq > ref.seq) return not_found();
      if (event != "call_start") {
        return ToolError::failure("record " + ref.text() + " is not a call_start but " +
                                  printable(event));
      }
      out.call = text_member(json, "call");
      if (out.call.empty()) {
        return bad_line("call_start without a \"call\" id");
      }
      found = true;
    } else if (text_member(json, "call") != out.call) {
      continue;
    }
    out.records.push_back(FeedRecord{std::string(line), std::move(json)});
    if (event == "call_end") {
      out.ended = true;
      break;
    }
  }
  if (!found) return not_found();
  return out;
}

}  // namespace vorn::tool
