// MessagePack bytes to JSON values. A decoded value must be a JSON value (it serialises
// as JSON text), re-read the same from exactly the bytes it consumed, survive
// encode -> decode unchanged, and have a canonical encoding that is a fixed point.
// nlohmann's own MessagePack reader and writer serve as a second opinion: it must read
// the same value, fail where this decoder reports truncation, a non-string key or the
// reserved byte, and (for values without floats, which it may narrow to float 32)
// write the same bytes.

#include <span>
#include <string>
#include <vector>

#include "api/codec/msgpack_json.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool has_float(const Json& v) {
  if (v.is_number_float()) return true;
  if (v.is_structured()) {
    for (const Json& e : v) {
      if (has_float(e)) return true;
    }
  }
  return false;
}

bool serialises_as_json(const Json& v) {
  try {
    (void)v.dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// Failures that nlohmann's reader does not share: it reads bin and ext values, nests
// without limit and does not look inside strings.
bool only_this_decoder_refuses(const std::string& error) {
  return error.find("no JSON counterpart") != std::string::npos ||
         error.starts_with("nesting deeper") || error.find("UTF-8") != std::string::npos;
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::span<const std::uint8_t> bytes(data, size);
  std::size_t consumed = 0;
  auto decoded = decode_msgpack_value(bytes, &consumed);
  if (!decoded.ok()) {
    const std::string& error = decoded.error();
    FUZZ_CHECK(!error.empty() && well_formed_utf8(error));
    FUZZ_CHECK(!decode_msgpack(bytes).has_value());
    if (!only_this_decoder_refuses(error)) {
      Json theirs = Json::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/false,
                                       /*allow_exceptions=*/false);
      FUZZ_CHECK(theirs.is_discarded());
    }
    return 0;
  }
  const Json& value = *decoded;
  FUZZ_CHECK(consumed >= 1 && consumed <= size);
  FUZZ_CHECK(serialises_as_json(value));

  std::span<const std::uint8_t> exact = bytes.first(consumed);
  std::size_t consumed_again = 0;
  auto prefix = decode_msgpack_value(exact, &consumed_again);
  FUZZ_CHECK(prefix.ok() && consumed_again == consumed && same_json(*prefix, value));
  if (consumed > 1) FUZZ_CHECK(!decode_msgpack(bytes.first(consumed - 1)).has_value());

  Json theirs = Json::from_msgpack(exact.begin(), exact.end(), /*strict=*/true,
                                   /*allow_exceptions=*/false);
  FUZZ_CHECK(!theirs.is_discarded() && same_json(theirs, value));

  auto encoded = encode_msgpack_value(value);
  FUZZ_CHECK(encoded.ok());
  std::size_t encoded_consumed = 0;
  auto round = decode_msgpack_value(*encoded, &encoded_consumed);
  FUZZ_CHECK(round.ok() && encoded_consumed == encoded->size() && same_json(*round, value));
  auto reencoded = encode_msgpack(*round);
  FUZZ_CHECK(reencoded && *reencoded == *encoded);
  if (!has_float(value)) FUZZ_CHECK(Json::to_msgpack(value) == *encoded);
  return 0;
}
