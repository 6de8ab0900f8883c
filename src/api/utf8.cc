/*
 * Validates UTF-8 a sequence at a time: utf8_sequence measures the one at the front of a view, and
 * is_valid_utf8 steps through by those lengths until one is ill-formed.
 */
#include "api/utf8.h"

namespace vorn {

Utf8Sequence utf8_sequence(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(0);
  if (c < 0x80) return {1, true};
  std::size_t n;                  // bytes in the whole sequence
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // shorter forms are overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= text.size()) return {i, false};
    unsigned char b = byte(i);
    // Only the second byte has a lead-dependent range; later ones need just the 10xxxxxx form. E0
    // 9F fails here with length 1, as 9F is below 0xA0.
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {i, false};
  }
  return {n, true};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    Utf8Sequence s = utf8_sequence(text);
    if (!s.valid) return false;
    text.remove_prefix(s.length);
  }
  return true;
}

}  // namespace vorn
