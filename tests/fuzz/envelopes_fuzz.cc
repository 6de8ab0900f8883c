// The "vorn.step/v1" and "vorn.cache/v1" envelopes. Decoding arbitrary bytes: the step
// reader returns the tagged payload, else the whole value, else nothing; the cache
// reader returns the payload of a "vorn.cache/v1" envelope or one of its two reasons.
// Every decoded value encodes into the exact envelope bytes and decodes back unchanged.

#include <span>
#include <string>
#include <vector>

#include "api/codec/cache_payload.h"
#include "api/codec/msgpack_json.h"
#include "api/codec/step_payload.h"
#include "api/text.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the MessagePack bytes that come before the payload: a two-entry fixmap (0x82), the 6-byte
// fixstr "schema", a fixstr header with the schema's length OR-ed into 0xA0, the schema bytes,
// then the 7-byte fixstr "payload". The header only has room for lengths up to 31, so a longer
// schema name would corrupt the prefix.
Bytes envelope_prefix(std::string_view schema) {
  Bytes out = {0x82, 0xA6};
  out.insert(out.end(), {'s', 'c', 'h', 'e', 'm', 'a'});
  out.push_back(static_cast<std::uint8_t>(0xA0 | schema.size()));
  out.insert(out.end(), schema.begin(), schema.end());
  out.push_back(0xA7);
  out.insert(out.end(), {'p', 'a', 'y', 'l', 'o', 'a', 'd'});
  return out;
}

// Each enveloped form must equal the prefix followed by the plain encoding, byte for byte, and
// must decode back to a value that same_json finds identical to the input.
void check_round_trips(const Json& value) {
  auto plain = encode_msgpack(value);
  FUZZ_CHECK(plain.has_value());

  auto step = encode_payload(value);
  FUZZ_CHECK(step.has_value());
  Bytes want = envelope_prefix(kStepPayloadSchema);
  want.insert(want.end(), plain->begin(), plain->end());
  FUZZ_CHECK(*step == want);
  auto step_back = decode_payload(*step);
  FUZZ_CHECK(step_back && same_json(*step_back, value));

  auto cache = encode_cache_payload(value);
  FUZZ_CHECK(cache.ok());
  want = envelope_prefix(kCachePayloadSchema);
  want.insert(want.end(), plain->begin(), plain->end());
  FUZZ_CHECK(*cache == want);
  auto cache_back = decode_cache_payload(*cache);
  FUZZ_CHECK(cache_back.ok() && same_json(*cache_back, value));
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::span<const std::uint8_t> bytes(data, size);

  // Three readings of the same bytes: owned gives the schema and payload of any envelope, whole
  // reads the bytes as one plain value, and step is what the step reader chooses.
  auto owned = decode_step_payload(bytes);
  auto whole = decode_msgpack(bytes);
  auto step = decode_payload(bytes);
  if (owned && owned->schema == kStepPayloadSchema) {
    FUZZ_CHECK(step && same_json(*step, owned->payload));
  } else {
    // Without a step envelope the step reader falls back to the whole value, so it must succeed
    // and fail exactly when plain decoding does.
    FUZZ_CHECK(step.has_value() == whole.has_value());
    if (step) FUZZ_CHECK(same_json(*step, *whole));
  }

  auto cache = decode_cache_payload(bytes);
  if (cache.ok()) {
    FUZZ_CHECK(owned && owned->schema == kCachePayloadSchema && same_json(*cache, owned->payload));
  } else {
    const std::string& reason = cache.error();
    if (owned) {
      FUZZ_CHECK(owned->schema != kCachePayloadSchema);
      FUZZ_CHECK(reason == "unrecognized cache payload schema " + quote(owned->schema));
    } else {
      FUZZ_CHECK(reason.starts_with("messagepack decode failed: ") &&
                 reason.size() > std::string_view("messagepack decode failed: ").size());
    }
    FUZZ_CHECK(well_formed_utf8(reason));
  }

  // Both the envelope's payload and the whole value are round-tripped, so input that is itself an
  // envelope map is checked at both levels.
  if (owned) check_round_trips(owned->payload);
  if (whole) check_round_trips(*whole);
  return 0;
}
