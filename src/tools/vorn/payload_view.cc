/*
 * Turns a journal step's payload bytes into a PayloadView, holding a decoded value, a hex form and
 * a note, and renders that view three ways: a shortened table cell, members of a step's JSON
 * object, and, for HTTP response envelopes, the method and path they record. view_payload is the
 * only producer of views here. The other three functions read a view and never change it.
 */
#include "tools/vorn/payload_view.h"

#include "api/codec/step_payload.h"
#include "tools/vorn/display.h"

namespace vorn::tool {
namespace {

// A table cell shows this much of a payload; --json shows all of it.
constexpr std::size_t kCellBytes = 120;

}  // namespace

PayloadView view_payload(const journal::StepOutcome& step) {
  PayloadView view;
  if (!step.payload) return view;
  const journal::Bytes& bytes = *step.payload;
  // Random draws are shown as hex without trying to decode them.
  if (step.kind == journal::StepKind::kRandom) {
    view.hex = hex(bytes);
    return view;
  }
  view.value = decode_payload(bytes);
  // For example, 5 bytes that do not decode leave value empty, hex set, and the note "undecodable
  // payload, 5 bytes".
  if (!view.value) {
    view.hex = hex(bytes);
    view.note = "undecodable payload, " + std::to_string(bytes.size()) + " bytes";
  }
  return view;
}

std::optional<HttpRequestLine> http_request_line(const PayloadView& view) {
  if (!view.value || !view.value->is_object()) return std::nullopt;
  const Json& envelope = *view.value;
  auto status = envelope.find("status");
  auto headers = envelope.find("headers");
  auto method = envelope.find("method");
  auto path = envelope.find("path");
  // "headers" only has to be present, of any type; "status" must be an integer, and "method" and
  // "path" must be strings.
  if (status == envelope.end() || !status->is_number_integer() || headers == envelope.end() ||
      method == envelope.end() || !method->is_string() || path == envelope.end() ||
      !path->is_string()) {
    return std::nullopt;
  }
  return HttpRequestLine{method->get<std::string>(), path->get<std::string>()};
}

std::string payload_cell(const PayloadView& view) {
  if (view.value) {
    // A dump with indent -1 gives compact JSON on one line. The replace handler substitutes
    // invalid UTF-8 instead of throwing, and the text is then made printable and cut to
    // kCellBytes.
    return shortened(printable(view.value->dump(-1, ' ', false, Json::error_handler_t::replace)),
                     kCellBytes);
  }
  // view_payload sets a note only together with hex, so the hex is present here.
  if (view.note) return shortened("(" + *view.note + ") hex:" + *view.hex, kCellBytes);
  if (view.hex) return shortened("hex:" + *view.hex, kCellBytes);
  return "-";
}

void add_payload_members(const PayloadView& view, Json& step) {
  step["payload"] = view.value ? *view.value : Json(nullptr);
  if (view.hex) step["payload_hex"] = *view.hex;
  if (view.note) step["payload_note"] = *view.note;
}

}  // namespace vorn::tool
