/*
 * Tests the envelope codecs for step and cache payloads, using MessagePack bytes built by hand so
 * each case shows its exact layout. Step decoding is lenient: it unwraps a vorn.step/v1 envelope
 * and otherwise returns the whole decoded value, failing only on bytes that do not decode. Cache
 * decoding is strict and returns a message that says why it failed. A closing randomized run
 * checks that neither decoder crashes on arbitrary or very deeply nested input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/codec/cache_payload.h"
#include "api/codec/msgpack_json.h"
#include "api/codec/step_payload.h"

#include "codec_test_util.h"

namespace vorn {
namespace {

using testing::Bytes;
using testing::hex;

// MessagePack str of a short ASCII text.
Bytes str(const std::string& text) {
  // Builds only the short str form: the length is ORed into the 0xa0 marker, so texts must be
  // under 32 bytes. For example, "schema" gives 0xa6 followed by its six bytes.
  Bytes out(text.size() + 1);
  out[0] = static_cast<std::uint8_t>(0xa0 | text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i + 1] = static_cast<std::uint8_t>(text[i]);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The step envelope of the value 5: a two-entry map with schema first, then payload, the payload
// being the one-byte integer 5.
const Bytes kStepFive = join({{0x82}, str("schema"), str("vorn.step/v1"), str("payload"), {0x05}});

TEST(StepPayload, EncodeFiveIsByteExact) {
  auto bytes = encode_payload(Json(5));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, kStepFive);
  // Index 0 is the map header and str("schema") takes indices 1 to 7 (a header plus six bytes).
  // Index 8 is therefore the header of str("vorn.step/v1"): 0xa0 | 12 = 0xac.
  EXPECT_EQ(kStepFive[0], 0x82);
  EXPECT_EQ(kStepFive[8], 0xac);
}

TEST(StepPayload, EncodeDepthLimit) {
  Json v = Json::array();
  // v starts as [] and gains 1023 wrappers, 1024 array levels in all. Wrapping once more at the
  // last line makes 1025 levels, which the encoder refuses.
  for (int i = 1; i < 1024; ++i) v = Json::array({std::move(v)});
  auto ok = encode_payload(v);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*decode_payload(*ok), v);  // the payload has its own 1024-level budget
  EXPECT_FALSE(encode_payload(Json::array({v})).has_value());
}

// Each case is decoded and compared with expected; nullopt means decoding must fail. The cases
// cover tolerated variations: untagged values, trailing bytes, key order, extra keys of any type
// and the two-element array form. They also cover falling back to the whole value when the
// envelope is not recognized, and outright failures.
TEST(StepPayload, DecodeTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Json> expected;
  } cases[] = {
      {"envelope", kStepFive, Json(5)},
      {"untagged integer", {0x05}, Json(5)},
      {"trailing byte ignored", {0x05, 0x06}, Json(5)},
      {"envelope with trailing bytes", join({kStepFive, {0xc1, 0xc1}}), Json(5)},
      {"keys reversed", join({{0x82}, str("payload"), {0xc3}, str("schema"), str("vorn.step/v1")}),
       Json(true)},
      {"extra keys skipped (bin, ext, int-keyed map)",
       join({{0x85},
             str("x"),
             hex("c40201 02"),
             str("payload"),
             {0x07},
             str("y"),
             hex("d40100"),
             str("schema"),
             str("vorn.step/v1"),
             str("z"),
             hex("81 01 02")}),
       Json(7)},
      {"array envelope", join({{0x92}, str("vorn.step/v1"), {0xc3}}), Json(true)},
      {"foreign tag -> whole map",
       join({{0x82}, str("schema"), str("vorn.step/v2"), str("payload"), {0x05}}),
       Json::parse(R"({"schema": "vorn.step/v2", "payload": 5})")},
      {"foreign tag array -> whole array", join({{0x92}, str("other"), {0x01}}),
       Json::parse(R"(["other", 1])")},
      {"missing payload -> whole map", join({{0x81}, str("schema"), str("vorn.step/v1")}),
       Json::parse(R"({"schema": "vorn.step/v1"})")},
      {"schema not a string -> whole map",
       join({{0x82}, str("schema"), {0x01}, str("payload"), {0x05}}),
       Json::parse(R"({"schema": 1, "payload": 5})")},
      {"three-element array -> whole array", join({{0x93}, str("vorn.step/v1"), {0x01, 0x02}}),
       Json::parse(R"(["vorn.step/v1", 1, 2])")},
      {"reserved byte", {0xc1}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"truncated envelope", Bytes(kStepFive.begin(), kStepFive.end() - 1), std::nullopt},
      {"bin payload",
       join({{0x82}, str("schema"), str("vorn.step/v1"), str("payload"), hex("c40101")}),
       std::nullopt},
      // Found by fuzzing: a str that is not UTF-8 used to decode into a JSON string that
      // could not be written as JSON text nor handed to Python.
      {"payload str not UTF-8",
       join({{0x82}, str("schema"), str("vorn.step/v1"), str("payload"), hex("a2 c3 28")}),
       std::nullopt},
      {"schema not UTF-8", join({{0x82}, str("schema"), hex("a1 ff"), str("payload"), {0x05}}),
       std::nullopt},
      {"extra key not UTF-8 skipped",
       join({{0x83},
             hex("a1 ff"),
             {0x01},
             str("schema"),
             str("vorn.step/v1"),
             str("payload"),
             {0x05}}),
       Json(5)},
  };
  // SCOPED_TRACE labels a failing comparison with its case name, since every case reports from
  // this one line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_payload(c.bytes), c.expected);
  }
}

// Unlike decode_payload, decode_step_payload keeps the schema tag even when it is not
// vorn.step/v1, here "later/v9" with a nil payload. The second half checks that a payload encoded
// with kStepPayloadSchema decodes back to the bare value.
TEST(StepPayload, DecodeStepPayloadKeepsTag) {
  auto owned = decode_step_payload(join({{0x92}, str("later/v9"), {0xc0}}));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->schema, "later/v9");
  EXPECT_EQ(owned->payload, Json(nullptr));
  const Json v = Json::parse(R"({"idempotency_key": "k-1"})");
  auto bytes = encode_step_payload(StepPayloadRef{kStepPayloadSchema, v});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*decode_payload(*bytes), v);
}

TEST(CachePayload, ExampleBytes) {
  const Bytes expected =
      join({{0x82}, str("schema"), str("vorn.cache/v1"), str("payload"), hex("81 a161 01")});
  auto bytes = encode_cache_payload(Json::parse(R"({"a": 1})"));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, expected);
  // As in the step test, index 8 is the header of the tag's str: "vorn.cache/v1" has 13 bytes, so
  // 0xa0 | 13 = 0xad.
  EXPECT_EQ(expected[8], 0xad);
  auto back = decode_cache_payload(expected);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Json::parse(R"({"a": 1})"));
}

TEST(CachePayload, EncodeFailure) {
  Json v = Json::array();
  // i runs from 0 to 1024, so [] gets 1025 wrappers and 1026 levels, one past the point where
  // encode_payload already failed. The cache encoder returns the reason as text.
  for (int i = 0; i < 1025; ++i) v = Json::array({std::move(v)});
  auto r = encode_cache_payload(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "value nested deeper than 1024 levels");
}

TEST(CachePayload, DecodeTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Holding the compact dump on success and the error on failure lets one string comparison
    // check both paths.
    std::string outcome;  // the payload's dump, or the failure reason
  } cases[] = {
      {"reversed keys, extra key",
       join({{0x83},
             str("payload"),
             hex("92 01 c0"),
             str("v"),
             {0x01},
             str("schema"),
             str("vorn.cache/v1")}),
       "[1,null]"},
      {"array form", join({{0x92}, str("vorn.cache/v1"), str("x")}), "\"x\""},
      {"other schema", join({{0x82}, str("schema"), str("other/x"), str("payload"), {0x01}}),
       "unrecognized cache payload schema \"other/x\""},
      {"step schema", join({{0x82}, str("schema"), str("vorn.step/v1"), str("payload"), {0x01}}),
       "unrecognized cache payload schema \"vorn.step/v1\""},
      {"not an envelope", {0x05}, "messagepack decode failed: expected an envelope map or array"},
      {"missing payload", join({{0x81}, str("schema"), str("vorn.cache/v1")}),
       "messagepack decode failed: missing envelope field `payload`"},
      {"missing schema", join({{0x81}, str("payload"), {0x01}}),
       "messagepack decode failed: missing envelope field `schema`"},
      {"schema wrong type", join({{0x82}, str("schema"), {0x01}, str("payload"), {0x01}}),
       "messagepack decode failed: envelope field `schema` is not a string"},
      {"truncated", join({{0x82}, str("schema"), str("vorn.cache/v1"), str("payload")}),
       "messagepack decode failed: unexpected end of data"},
      {"ext payload",
       join({{0x82}, str("schema"), str("vorn.cache/v1"), str("payload"), hex("d40100")}),
       "messagepack decode failed: ext value has no JSON counterpart"},
      {"non-str key in payload",
       join({{0x82}, str("schema"), str("vorn.cache/v1"), str("payload"), hex("81 01 01")}),
       "messagepack decode failed: map key is not a string"},
      {"array of 3", join({{0x93}, str("vorn.cache/v1"), {0x01, 0x02}}),
       "messagepack decode failed: envelope array has 3 elements, expected 2"},
      {"empty", {}, "messagepack decode failed: unexpected end of data"},
      {"payload str not UTF-8",
       join({{0x82}, str("schema"), str("vorn.cache/v1"), str("payload"), hex("91 a2 c3 28")}),
       "messagepack decode failed: str is not valid UTF-8"},
      {"schema not UTF-8", join({{0x82}, str("schema"), hex("a2 ff fe"), str("payload"), {0x01}}),
       "messagepack decode failed: envelope field `schema` is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_cache_payload(c.bytes);
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.outcome);
  }
}

TEST(Envelope, RandomBytesNeverCrash) {
  // A fixed seed makes failures reproducible. Even rounds append random bytes to a valid cache
  // envelope prefix so the payload parser is reached; odd rounds use random bytes alone. Only the
  // absence of crashes is checked, so the results are discarded.
  std::mt19937_64 rng(777);
  const Bytes prefix = join({{0x82}, str("schema"), str("vorn.cache/v1"), str("payload")});
  for (int round = 0; round < 100000; ++round) {
    Bytes bytes = (round % 2 == 0) ? prefix : Bytes{};
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(rng()));
    (void)decode_payload(bytes);
    (void)decode_cache_payload(bytes);
  }
  // Deep nesting in a skipped entry fails without recursion.
  Bytes deep =
      join({{0x83}, str("schema"), str("vorn.cache/v1"), str("payload"), {0x01}, str("x")});
  // A million one-element array markers after the extra key "x", the same input msgpack_json_test
  // calls "million nested arrays". The data ends before they close, so both decoders must report
  // failure.
  deep.insert(deep.end(), 1000000, 0x91);
  EXPECT_FALSE(decode_cache_payload(deep).ok());
  EXPECT_FALSE(decode_payload(deep).has_value());
}

}  // namespace
}  // namespace vorn
