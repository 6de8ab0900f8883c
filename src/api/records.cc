/*
 * Decodes request envelopes and attempt results from JSON into the record types, with error texts
 * in a fixed wording ("invalid type: ...", "invalid value: ...", "missing field `x`"). It also
 * builds trace ids and the outcome of a call passed straight through. Each helper writes its error
 * text into the caller's buffer and returns false, so a decoder returns that text as its Result
 * error on the first failure. Members a decoder does not know are skipped.
 */
#include "api/records.h"

#include <algorithm>
#include <limits>

#include "api/text.h"

namespace vorn {

namespace {

using DecodeError = std::string;

// describe_unexpected supplies the "integer `5`" part; invalid_type is for a wrong JSON kind,
// invalid_value for the right kind outside its range.
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

// Reads an unsigned integer of at most `max`, naming the Rust-style type on failure.
bool read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name, std::uint64_t* out,
                   DecodeError* err) {
  // A non-negative integer may be held as either unsigned or signed, so both kinds are accepted;
  // floats and every other kind are type errors.
  if (v.is_number_unsigned()) {
    std::uint64_t x = v.get<std::uint64_t>();
    if (x > max) {
      *err = invalid_value(v, type_name);
      return false;
    }
    *out = x;
    return true;
  }
  if (v.is_number_integer()) {
    std::int64_t x = v.get<std::int64_t>();
    // The sign test runs first so the cast only sees non-negative values: -1 against a u16 limit
    // fails as an invalid value.
    if (x < 0 || static_cast<std::uint64_t>(x) > max) {
      *err = invalid_value(v, type_name);
      return false;
    }
    *out = static_cast<std::uint64_t>(x);
    return true;
  }
  *err = invalid_type(v, type_name);
  return false;
}

bool read_string(const Json& v, std::string* out, DecodeError* err) {
  if (!v.is_string()) {
    *err = invalid_type(v, "a string");
    return false;
  }
  *out = v.get_ref<const std::string&>();
  return true;
}

}  // namespace

Result<Request, std::string> decode_request(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Request");
  Request req;
  // Only these three fields are required; the rest keep Request's defaults when absent.
  bool has_v = false, has_target = false, has_op = false;
  DecodeError err;
  // Members are visited in key order, as the JSON object keeps them; the first bad
  // value is reported, then the first missing field in declaration order.
  for (const auto& [key, v] : value.items()) {
    if (key == "args_hash") {
      // A null args_hash counts as absent; any other non-string is an error.
      if (!v.is_null()) {
        std::string s;
        if (!read_string(v, &s, &err)) return err;
        req.args_hash = std::move(s);
      }
    } else if (key == "cacheable") {
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      req.cacheable = v.get<bool>();
    } else if (key == "idempotent") {
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      req.idempotent = v.get<bool>();
    } else if (key == "op") {
      if (!read_string(v, &req.op, &err)) return err;
      has_op = true;
    } else if (key == "target") {
      if (!read_string(v, &req.target, &err)) return err;
      has_target = true;
    } else if (key == "v") {
      std::uint64_t x = 0;
      // The version only has to fit uint32 here; it is not compared with 1.
      if (!read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", &x, &err)) return err;
      req.v = static_cast<std::uint32_t>(x);
      has_v = true;
    }
  }
  // These checks run after the loop, so a bad value anywhere is reported before any missing field.
  if (!has_v) return std::string("missing field `v`");
  if (!has_target) return std::string("missing field `target`");
  if (!has_op) return std::string("missing field `op`");
  return req;
}

Result<AttemptResult, std::string> decode_attempt_result(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "internally tagged enum AttemptResult");
  // The tag is looked up first and picks the variant; an "ok" result reads no member but payload.
  auto status = value.find("status");
  if (status == value.end()) return std::string("missing field `status`");
  if (!status->is_string()) return invalid_type(*status, "variant identifier");
  const std::string& tag = status->get_ref<const std::string&>();
  DecodeError err;
  if (tag == "ok") {
    auto payload = value.find("payload");
    if (payload == value.end()) return std::string("missing field `payload`");
    // Any JSON value, null included, is accepted as the payload.
    return AttemptResult::success(*payload);
  }
  // The tag comparison is case-sensitive.
  if (tag != "error") return "unknown variant `" + tag + "`, expected `ok` or `error`";
  AttemptResult r;
  bool has_class = false;
  // Each known member of an error result is decoded as it is visited; others, "status" and
  // "payload" included, are skipped.
  for (const auto& [key, v] : value.items()) {
    if (key == "class") {
      if (!v.is_string()) return invalid_type(v, "variant identifier");
      // error_class_from_text writes the class in place; on failure the given text is echoed in
      // the error.
      if (!error_class_from_text(v.get_ref<const std::string&>(), &r.error.error_class)) {
        return "unknown variant `" + v.get<std::string>() +
               "`, expected one of `conn`, `timeout`, `http`, `cancelled`, `other`";
      }
      has_class = true;
    } else if (key == "http_status") {
      // Null means absent for http_status and retry_after_ms; continue moves on to the next
      // member.
      if (v.is_null()) continue;
      std::uint64_t x = 0;
      if (!read_unsigned(v, 65535, "u16", &x, &err)) return err;
      r.error.http_status = static_cast<std::uint16_t>(x);
    } else if (key == "message") {
      if (!read_string(v, &r.error.message, &err)) return err;
    } else if (key == "original") {
      // A null original stays absent.
      if (!v.is_null()) r.error.original = v;
    } else if (key == "retry_after_ms") {
      if (v.is_null()) continue;
      std::uint64_t x = 0;
      // Every uint64 passes, so only a negative or non-integer value fails.
      if (!read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", &x, &err)) return err;
      r.error.retry_after_ms = x;
    }
  }
  if (!has_class) return std::string("missing field `class`");
  return r;
}

// Digits are produced least significant first into a 20-byte buffer, enough for any uint64, then
// copied out in reverse after the zero padding: 42 gives "t-000042", 1234567 gives "t-1234567".
std::string trace_id_for(std::uint64_t call_number) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + call_number % 10);
    call_number /= 10;
  } while (call_number != 0);
  std::string out = "t-";
  out.reserve(2 + std::max(n, 6));
  out.append(n < 6 ? 6 - n : 0, '0');
  while (n > 0) out += digits[--n];
  return out;
}

// A failure becomes a not-retryable error with the attempt's class, status, message and original;
// retry_after_ms is not carried over, and waits, throttle and breaker keep their defaults.
Outcome outcome_from_single_attempt(AttemptResult attempt) {
  Outcome o;
  o.attempts = 1;
  o.trace_id = "t-nested";
  if (attempt.ok) {
    o.ok = true;
    o.payload = std::move(attempt.payload);
  } else {
    o.error =
        OutcomeError{ErrorCode::kNotRetryable, attempt.error.error_class, attempt.error.http_status,
                     std::move(attempt.error.message), std::move(attempt.error.original)};
  }
  return o;
}

}  // namespace vorn
