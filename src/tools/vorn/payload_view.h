#ifndef VORN_TOOLS_VORN_PAYLOAD_VIEW_H_
#define VORN_TOOLS_VORN_PAYLOAD_VIEW_H_

#include <optional>
#include <string>

#include "api/json.h"
#include "journal/records.h"

namespace vorn::tool {

// A step's payload bytes as the tool shows them:
//   no payload                 nothing
//   a random draw              the raw bytes in hex (a draw is stored without an envelope)
//   any other step             the decoded JSON value (the envelope's payload, or an
//                              untagged value read as it is, as the core reads it back)
//   bytes that do not decode   a note, with the bytes in hex
struct PayloadView {
  std::optional<Json> value;
  std::optional<std::string> hex;
  std::optional<std::string> note;
};

PayloadView view_payload(const journal::StepOutcome& step);

// The request an HTTP step's response envelope names: its "method" and "path" (the path
// without its query string), when the payload is such an envelope ({"status", "headers",
// ...}) and records both as strings. Envelopes recorded before they were kept have
// neither, and any other payload is no envelope: absent then.
struct HttpRequestLine {
  std::string method;
  std::string path;
};
std::optional<HttpRequestLine> http_request_line(const PayloadView& view);

// The view on one line for the steps table: "-", the JSON text, "hex:{hex}" or
// "({note}) hex:{hex}"; long texts are shortened.
std::string payload_cell(const PayloadView& view);

// The members the view adds to a step's JSON object: "payload" always (null unless a value
// was decoded), "payload_hex" and "payload_note" when present.
void add_payload_members(const PayloadView& view, Json& step);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_PAYLOAD_VIEW_H_
