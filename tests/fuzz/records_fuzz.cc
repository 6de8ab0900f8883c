// Request envelopes and attempt results as JSON text, through their decoders: accepted
// exactly when a direct reading of the record tables accepts, decoded fields equal the
// document's, a decoded request re-encodes to a value that decodes to the same request,
// and every rejection is one of the decoder's well-formed texts.

#include <string>

#include "api/records.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

// Accepts unsigned JSON integers and non-negative signed ones up to max; floats, negatives,
// strings and null all fail.
bool integer_at_most(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
}

// A missing member passes only when it is optional; a present member, null included, is judged by
// ok alone.
bool member_is(const Json& obj, const char* key, bool (*ok)(const Json&), bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  return ok(*it);
}

// Only the listed members are inspected, so extra members never change whether a request is
// accepted.
bool request_model(const Json& v) {
  if (!v.is_object()) return false;
  return member_is(
             v, "v", [](const Json& x) { return integer_at_most(x, UINT32_MAX); }, true) &&
         member_is(
             v, "target", [](const Json& x) { return x.is_string(); }, true) &&
         member_is(
             v, "op", [](const Json& x) { return x.is_string(); }, true) &&
         member_is(
             v, "idempotent", [](const Json& x) { return x.is_boolean(); }, false) &&
         member_is(
             v, "args_hash", [](const Json& x) { return x.is_null() || x.is_string(); }, false);
}

bool attempt_model(const Json& v) {
  if (!v.is_object()) return false;
  auto status = v.find("status");
  if (status == v.end() || !status->is_string()) return false;
  // For "ok", the payload may hold any value, null included, as long as the member is present.
  if (*status == "ok") return v.contains("payload");
  if (*status != "error") return false;
  // For "error", class must be one of five names; http_status and retry_after_ms may be null or
  // bounded integers, and message must be a string.
  return member_is(
             v, "class",
             [](const Json& x) {
               return x == "conn" || x == "timeout" || x == "http" || x == "cancelled" ||
                      x == "other";
             },
             true) &&
         member_is(
             v, "http_status",
             [](const Json& x) { return x.is_null() || integer_at_most(x, 65535); }, false) &&
         member_is(
             v, "retry_after_ms",
             [](const Json& x) { return x.is_null() || integer_at_most(x, UINT64_MAX); }, false) &&
         member_is(
             v, "message", [](const Json& x) { return x.is_string(); }, false);
}

// Every rejection text is non-empty, well-formed UTF-8, and starts with one of these four
// prefixes.
void check_error_text(const std::string& e) {
  FUZZ_CHECK(!e.empty() && well_formed_utf8(e));
  FUZZ_CHECK(e.starts_with("missing field `") || e.starts_with("invalid type: ") ||
             e.starts_with("invalid value: ") || e.starts_with("unknown variant `"));
}

void check_request(const Json& v) {
  auto req = decode_request(v);
  FUZZ_CHECK(req.ok() == request_model(v));
  if (!req.ok()) {
    check_error_text(req.error());
    return;
  }
  // The model has already accepted v as a non-negative integer no larger than UINT32_MAX, so
  // reading it as uint64_t is valid.
  FUZZ_CHECK(req->v == v["v"].get<std::uint64_t>());
  // The JSON value on the left of ==: nlohmann-json 3.11.3 in C++20 (Debian 13) finds no
  // comparison for a string on the left.
  FUZZ_CHECK(v["target"] == req->target && v["op"] == req->op);
  // An absent idempotent member decodes as false.
  FUZZ_CHECK(req->idempotent == v.value("idempotent", false));
  // A null args_hash and an absent one both decode to no hash.
  bool has_hash = v.contains("args_hash") && !v["args_hash"].is_null();
  FUZZ_CHECK(req->args_hash.has_value() == has_hash);
  if (has_hash) FUZZ_CHECK(v["args_hash"] == *req->args_hash);

  // The re-encoding always writes idempotent and omits args_hash when there is none, so decoding
  // it again must reproduce every field.
  Json encoded = {
      {"v", req->v}, {"target", req->target}, {"op", req->op}, {"idempotent", req->idempotent}};
  if (req->args_hash) encoded["args_hash"] = *req->args_hash;
  auto again = decode_request(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->v == req->v && again->target == req->target && again->op == req->op &&
             again->idempotent == req->idempotent && again->args_hash == req->args_hash);
}

void check_attempt(const Json& v) {
  auto result = decode_attempt_result(v);
  FUZZ_CHECK(result.ok() == attempt_model(v));
  if (!result.ok()) {
    check_error_text(result.error());
    // An unknown variant is named exactly as written.
    auto status = v.is_object() ? v.find("status") : v.end();
    if (status != v.end() && status->is_string() && *status != "ok" && *status != "error") {
      FUZZ_CHECK(result.error() ==
                 "unknown variant `" + status->get<std::string>() + "`, expected `ok` or `error`");
    }
    return;
  }
  // Acceptance by the model guarantees that status is exactly "ok" or "error" here.
  if (v["status"] == "ok") {
    FUZZ_CHECK(result->ok && result->payload == v["payload"]);
    return;
  }
  const AttemptError& e = result->error;
  // The class must survive the round trip through error_class_text as the same name.
  FUZZ_CHECK(!result->ok && v["class"] == std::string(error_class_text(e.error_class)));
  // A missing message decodes as an empty string.
  FUZZ_CHECK(e.message == v.value("message", std::string()));
  // Treats a null member and an absent member alike as no value.
  auto optional_member = [&](const char* key) -> std::optional<Json> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    return *it;
  };
  auto status = optional_member("http_status");
  FUZZ_CHECK(e.http_status.has_value() == status.has_value());
  // The model bounded http_status to 0..65535, so reading it as uint64_t is valid.
  if (status) FUZZ_CHECK(*e.http_status == status->get<std::uint64_t>());
  auto retry_after = optional_member("retry_after_ms");
  FUZZ_CHECK(e.retry_after_ms.has_value() == retry_after.has_value());
  if (retry_after) FUZZ_CHECK(*e.retry_after_ms == retry_after->get<std::uint64_t>());
  // attempt_model never inspects "original", so it may hold any value; a non-null one must be
  // carried over unchanged.
  auto original = optional_member("original");
  FUZZ_CHECK(e.original.has_value() == original.has_value());
  if (original) FUZZ_CHECK(*e.original == *original);
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  // An invalid document becomes a discarded value instead of throwing, and is skipped. Every
  // parsed value goes through both decoders.
  Json value = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  fuzz::check_request(value);
  fuzz::check_attempt(value);
  return 0;
}
