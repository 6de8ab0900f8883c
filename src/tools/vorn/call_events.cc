#include "tools/vorn/call_events.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "tools/vorn/display.h"
#include "tools/vorn/feed_files.h"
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

// The seq of the file's first record, or none when its first line is not one (or it is
// empty or unreadable).
std::optional<std::uint64_t> first_seq(const std::filesystem::path& path) {
  auto reader = LineReader::open(path, kMaxFeedLine);
  if (!reader.ok()) return std::nullopt;
  auto kind = reader->next();
  if (!kind.ok() || *kind != LineReader::Kind::kLine) return std::nullopt;
  if (auto seq = leading_seq(reader->text())) return seq;
  auto record = parse_record(reader->text());
  if (!record.ok()) return std::nullopt;
  return (*record)["seq"].get<std::uint64_t>();
}

}  // namespace

Result<CallEvents, ToolError> read_call_events(const std::filesystem::path& dir,
                                               const TraceRef& ref) {
  auto found_files = find_feed_files(dir, ref.run);
  if (!found_files.ok()) return found_files.error();
  const std::vector<FeedFile>& files = *found_files;
  if (files.empty()) {
    return ToolError::failure("run " + ref.run + " not found: no file " +
                              (dir / (ref.run + ".ndjson")).string());
  }
  const auto not_found = [&] {
    return ToolError::failure("run " + ref.run + " has no record with seq " +
                              std::to_string(ref.seq));
  };

  // The newest file that starts at or before ref.seq; a file whose first record cannot be
  // read is passed over, so reading at worst starts earlier than it needs to.
  std::size_t start = 0;
  for (std::size_t i = files.size(); i-- > 1;) {
    if (auto seq = first_seq(files[i].path); seq && *seq <= ref.seq) {
      start = i;
      break;
    }
  }
  if (start == 0 && files[0].part != 0) {
    if (auto seq = first_seq(files[0].path); seq && *seq > ref.seq) {
      return ToolError::failure("run " + ref.run + " has no record with seq " +
                                std::to_string(ref.seq) + ": its oldest file kept, " +
                                files[0].path.string() + ", starts at seq " + std::to_string(*seq) +
                                " (older ones were deleted to keep the feed within its size)");
    }
  }

  CallEvents out;
  bool found = false;
  for (std::size_t i = start; i < files.size(); ++i) {
    const bool newest = i + 1 == files.size();
    auto reader = LineReader::open(files[i].path, kMaxFeedLine);
    if (!reader.ok()) return reader.error();
    const auto bad_line = [&](const std::string& reason) {
      return ToolError::failure(files[i].path.string() + " line " +
                                std::to_string(reader->number()) + ": " + reason);
    };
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
        if (!reader->terminated() && newest) break;  // a last line the writer did not finish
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
        return out;
      }
    }
  }
  if (!found) return not_found();
  return out;
}

}  // namespace vorn::tool
