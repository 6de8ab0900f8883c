#include "api/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(IsValidUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

// The ill-formed cases follow the Unicode Standard's "U+FFFD substitution of maximal
// subparts" (Table 3-8): the sequence ends at the first byte that cannot continue it.
TEST(Utf8Sequence, LengthOfCodePointOrMaximalSubpart) {
  struct Case {
    std::string text;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a\xff", 1, true},
      {"\xc3\xa9z", 2, true},
      {"\xe2\x82\xac", 3, true},
      {"\xf0\x9f\x98\x80", 4, true},
      {"\x80\x80", 1, false},          // lone continuation byte
      {"\xc0\xaf", 1, false},          // never a lead byte
      {"\xf5\x80\x80\x80", 1, false},  // beyond U+10FFFF
      {"\xc3", 1, false},              // cut short by the end
      {"\xc3(", 1, false},
      {"\xe2\x82", 2, false},
      {"\xe2\x82(", 2, false},
      {"\xe0\x80\x80", 1, false},  // overlong: 0x80 cannot follow E0
      {"\xed\xa0\x80", 1, false},  // surrogate
      {"\xf0\x9f\x98", 3, false},
      {"\xf4\x90\x80\x80", 1, false},
  };
  for (const Case& c : cases) {
    Utf8Sequence s = utf8_sequence(c.text);
    EXPECT_EQ(s.length, c.length) << c.text;
    EXPECT_EQ(s.valid, c.valid) << c.text;
  }
}

}  // namespace
}  // namespace vorn
