/*
 * Tests the MessagePack-to-JSON codec directly: exact encodings at each size boundary, key order,
 * depth limits on both sides, rejection of values with no JSON form or invalid UTF-8,
 * trailing-byte handling, and a random-input loop. encode_msgpack and decode_msgpack return an
 * optional. The *_value variants return a result with an error message, which the tests compare
 * word for word. hex() accepts spaces between bytes, as many expected strings use.
 */
#include "api/codec/msgpack_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec_test_util.h"

namespace vorn {
namespace {

using testing::Bytes;
using testing::hex;

// a is taken by value; the bytes are appended to that copy, which is returned.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Records a failed encode as a test failure but still returns empty bytes, so callers can compare
// without checking first.
Bytes encoded(const Json& v) {
  auto r = encode_msgpack(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Bytes{});
}

// Each value is encoded, compared with its expected bytes, then decoded back. The integers sit on
// both sides of each size change: 127/128, 255/256, 65535/65536, 2^32-1/2^32, -32/-33, -128/-129,
// -32768/-32769 and -2^31/-2^31-1. Type extremes are included as well.
TEST(MsgpackJson, ScalarForms) {
  struct Case {
    Json value;
    std::string bytes;
  } cases[] = {
      {nullptr, "c0"},
      {false, "c2"},
      {true, "c3"},
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295u, "ceffffffff"},
      {4294967296LL, "cf0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "cfffffffffffffffff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648LL, "d280000000"},
      {-2147483649LL, "d3ffffffff7fffffff"},
      {std::numeric_limits<std::int64_t>::min(), "d38000000000000000"},
      {1.5, "cb3ff8000000000000"},
      {5.0, "cb4014000000000000"},  // integral floats stay float 64
      {0.1, "cb3fb999999999999a"},
      {-0.0, "cb8000000000000000"},
      {-2.0, "cb c000000000000000"},
      {1e20, "cb 4415af1d78b58c40"},
      {"", "a0"},
      {"a", "a161"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(encoded(c.value), hex(c.bytes));
    auto back = decode_msgpack(hex(c.bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    // Non-negative integers always decode as number_unsigned, so the expected type is adjusted:
    // Json(5) is number_integer but comes back number_unsigned. Negatives and other types keep
    // their type.
    EXPECT_EQ(back->type(),
              c.value.type() == Json::value_t::number_integer && c.value.get<std::int64_t>() >= 0
                  ? Json::value_t::number_unsigned
                  : c.value.type());
  }
}

TEST(MsgpackJson, SignedEncodingsOfNonNegativeValuesAndFloat32Decode) {
  // Decoding accepts forms the encoder does not emit: a signed 8-bit 5 and a signed 64-bit 42
  // decode to the same values as usual, and a 32-bit float decodes to a JSON float.
  EXPECT_EQ(*decode_msgpack(hex("d005")), Json(5));
  EXPECT_EQ(*decode_msgpack(hex("d3000000000000002a")), Json(42));
  EXPECT_EQ(*decode_msgpack(hex("ca3fc00000")), Json(1.5));
  EXPECT_TRUE(decode_msgpack(hex("ca3fc00000"))->is_number_float());
}

TEST(MsgpackJson, HeaderBoundaries) {
  // For lengths around each header change, checks the str, array and map headers. Map keys are
  // "100000"+i, so all are distinct and the map has exactly length entries. Only the map's header
  // is compared, because the encoded keys follow it.
  struct Case {
    std::size_t length;
    std::string str_head, array_head, map_head;
  } cases[] = {
      {0, "a0", "90", "80"},
      {15, "af", "9f", "8f"},
      {16, "b0", "dc0010", "de0010"},
      {31, "bf", "dc001f", "de001f"},
      {32, "d920", "dc0020", "de0020"},
      {255, "d9ff", "dc00ff", "de00ff"},
      {256, "da0100", "dc0100", "de0100"},
      {65535, "daffff", "dcffff", "deffff"},
      {65536, "db00010000", "dd00010000", "df00010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string s(c.length, 'x');
    EXPECT_EQ(encoded(s), cat(hex(c.str_head), Bytes(c.length, 'x')));
    const Json array(c.length, Json(0));
    EXPECT_EQ(encoded(array), cat(hex(c.array_head), Bytes(c.length, 0)));
    Json object = Json::object();
    for (std::size_t i = 0; i < c.length; ++i) object[std::to_string(100000 + i)] = 0;
    const Bytes enc = encoded(object);
    const Bytes head = hex(c.map_head);
    ASSERT_GE(enc.size(), head.size());
    EXPECT_EQ(Bytes(enc.begin(), enc.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(*decode_msgpack(cat(hex(c.str_head), Bytes(c.length, 'x'))), Json(s));
    EXPECT_EQ(*decode_msgpack(enc), object);
    EXPECT_EQ(*decode_msgpack(encoded(array)), array);
  }
}

TEST(MsgpackJson, ObjectKeysAscendingByteOrder) {
  // Keys are written in ascending byte order of their UTF-8: "B" (0x42) before "a" and "b", and
  // "é" (0xc3 0xa9) last. The nested map is ordered the same way, "y" before "z".
  Json v = Json::parse(R"({"b": 1, "a": [true, null], "B": {"z": -1, "y": "s"}, "\u00e9": 2.5})");
  const Bytes expected =
      hex("84"
          "a142"
          "82"
          "a179"
          "a173"
          "a17a"
          "ff"
          "a161"
          "92"
          "c3"
          "c0"
          "a162"
          "01"
          "a2c3a9"
          "cb4004000000000000");
  EXPECT_EQ(encoded(v), expected);
  EXPECT_EQ(*decode_msgpack(expected), v);
}

// depth counts every level including the innermost []: nested_arrays(1) is [] and nested_arrays(3)
// is [[[]]].
Json nested_arrays(std::size_t depth) {
  Json v = Json::array();
  for (std::size_t i = 1; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(MsgpackJson, DepthLimit) {
  EXPECT_TRUE(encode_msgpack(nested_arrays(1024)).has_value());
  EXPECT_FALSE(encode_msgpack(nested_arrays(1025)).has_value());
  EXPECT_EQ(encode_msgpack_value(nested_arrays(1025)).error(),
            "value nested deeper than 1024 levels");
  EXPECT_EQ(*decode_msgpack(encoded(nested_arrays(1024))), nested_arrays(1024));
  // For decoding, n-1 one-element array markers are closed by an empty array, giving n levels. So
  // the 1025-byte input fails and the 1024-byte input passes.
  Bytes deep(1025, 0x91);
  deep.back() = 0x90;
  EXPECT_FALSE(decode_msgpack(deep).has_value());
  Bytes ok(1024, 0x91);
  ok.back() = 0x90;
  EXPECT_TRUE(decode_msgpack(ok).has_value());
  // Maps count as levels too.
  Bytes maps;
  // Each level is a one-entry map with key "k". 1025 of them over a nil exceed the limit, and the
  // decoder's message differs from the encoder's.
  for (int i = 0; i < 1025; ++i) maps.insert(maps.end(), {0x81, 0xa1, 'k'});
  maps.push_back(0xc0);
  EXPECT_EQ(decode_msgpack_value(maps).error(), "nesting deeper than 1024 levels");
}

TEST(MsgpackJson, HostileInputsFailCleanly) {
  // Every case must return an error rather than crash. Several headers claim up to 2^32-1 elements
  // or bytes with nothing following. Bin, ext and non-string keys have no JSON form.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"million nested arrays", Bytes(1000000, 0x91)},
      {"empty", {}},
      {"reserved", hex("c1")},
      {"array32 of 2^32-1 over 5 bytes", hex("ddffffffff")},
      {"map32 of 2^32-1", hex("dfffffffff")},
      {"str32 of 2^32-1", hex("dbffffffff")},
      {"array claims more than bytes", hex("dc0003 01 02")},
      {"map claims more than bytes", hex("82 a161 01")},
      {"truncated uint64", hex("cf0001")},
      {"truncated float64", hex("cb3ff8")},
      {"truncated str", hex("a3 6162")},
      {"bin8", hex("c40161")},
      {"bin32 huge", hex("c6ffffffff")},
      {"fixext1", hex("d40100")},
      {"ext8", hex("c7010100")},
      {"bin inside array", hex("91 c40161")},
      {"int key", hex("81 01 02")},
      {"nil key", hex("81 c0 02")},
      {"array key", hex("81 90 02")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_msgpack_value(c.bytes);
    EXPECT_FALSE(r.ok());
  }
  // One exact message is checked for each kind of failure.
  EXPECT_EQ(decode_msgpack_value(hex("c40161")).error(), "bin value has no JSON counterpart");
  EXPECT_EQ(decode_msgpack_value(hex("81 01 02")).error(), "map key is not a string");
  EXPECT_EQ(decode_msgpack_value(hex("c1")).error(), "reserved marker 0xc1");
  EXPECT_EQ(decode_msgpack_value(hex("cf00")).error(), "unexpected end of data");
}

// Found by fuzzing: a str that is not UTF-8 used to decode into a JSON string that
// nlohmann refuses to write as JSON text and Python refuses as a str.
TEST(MsgpackJson, StrMustBeUtf8) {
  // error is the exact expected message, or nullptr for input that must decode. For decodable
  // input, dump() is also called to show the result can be written as JSON text. Bad sequences are
  // tried in values, keys, nested positions and the longer str form.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"two-byte sequence", "a2 c3 a9", nullptr},
      {"four-byte sequence in a key", "81 a4 f09f9880 01", nullptr},
      {"lone continuation", "a1 80", "str is not valid UTF-8"},
      {"cut short", "a1 c3", "str is not valid UTF-8"},
      {"surrogate", "a3 eda080", "str is not valid UTF-8"},
      {"overlong slash", "a2 c0af", "str is not valid UTF-8"},
      {"inside an array", "92 01 a1 ff", "str is not valid UTF-8"},
      {"map key", "81 a1 fe 01", "str is not valid UTF-8"},
      {"str8 form", "d9 01 ff", "str is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_msgpack_value(hex(c.bytes));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_NO_THROW((void)r->dump());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(MsgpackJson, TrailingBytesIgnoredAndConsumedReported) {
  std::size_t consumed = 0;
  // Decoding stops after one value and, when given a pointer, stores how many bytes it read. Here
  // that is 4, the whole array, leaving the two trailing bytes unread.
  auto r = decode_msgpack_value(hex("92 01 a161 ff ff"), &consumed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json::parse(R"([1, "a"])"));
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(*decode_msgpack(hex("05 06")), Json(5));
}

TEST(MsgpackJson, DuplicateKeyKeepsLast) {
  // A repeated key does not fail; the later value replaces the earlier one.
  EXPECT_EQ(*decode_msgpack(hex("82 a161 01 a161 02")), Json::parse(R"({"a": 2})"));
}

TEST(MsgpackJson, RoundTrip) {
  // Covers both integer extremes, non-ASCII and control characters, and empty containers in one
  // value.
  const Json v = Json::parse(
      R"({"nested": {"list": [1, -2, 3.25, "x", null, false, [], {}]}, "big": 18446744073709551615,
          "neg": -9223372036854775808, "text": "h\u00e9llo\n"})");
  EXPECT_EQ(*decode_msgpack(encoded(v)), v);
}

TEST(MsgpackJson, RandomBytesNeverCrash) {
  // A fixed seed makes failures reproducible. When rng() % 4 is 0, about a quarter of the time, a
  // byte is drawn from 0x80 to 0x9f instead of 0x00 to 0xff.
  std::mt19937_64 rng(12345);
  std::size_t decoded = 0;
  for (int round = 0; round < 200000; ++round) {
    Bytes bytes(rng() % 48);
    for (auto& b : bytes) {
      // Bias towards container and length markers to reach deep paths.
      const auto pick = rng() % 4;
      b = pick == 0 ? static_cast<std::uint8_t>(0x80 + rng() % 0x20)
                    : static_cast<std::uint8_t>(rng());
    }
    auto r = decode_msgpack(bytes);
    if (r) {
      ++decoded;
      // Whatever decodes re-encodes, and that encoding is a fixed point (compared as
      // bytes, since NaN != NaN).
      auto again = encode_msgpack(*r);
      ASSERT_TRUE(again.has_value());
      auto back = decode_msgpack(*again);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(encode_msgpack(*back), again);
    }
  }
  // Shows the loop reached successful decodes at all, so the re-encode checks above were
  // exercised.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace vorn
