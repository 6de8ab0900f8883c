#ifndef VORN_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define VORN_TESTS_FUZZ_FUZZ_SUPPORT_H_

// Shared by the fuzz targets: a check that stops the run with a message (libFuzzer then
// keeps the input as a crash file), small reference models written independently of
// the code under test, and exact comparisons of JSON values.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::vorn::fuzz::fail(#cond, __FILE__, __LINE__))

namespace vorn::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One code point decoded from UTF-8, or an ill-formed byte (`valid` false, length 1).
struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes at `pos` by the definition of UTF-8 (RFC 3629): shortest form only, no
// surrogates, nothing above U+10FFFF.
inline CodePoint decode_at(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {};
  }
  if (pos + n > s.size()) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n, true};
}

inline bool well_formed_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    CodePoint cp = decode_at(s, pos);
    if (!cp.valid) return false;
    pos += cp.length;
  }
  return true;
}

// The Unicode White_Space property.
inline bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The text as (offset, length, white space) pieces: one per code point, one per
// ill-formed byte (which is never white space).
struct Piece {
  std::size_t pos;
  std::size_t length;
  bool space;
};

inline std::vector<Piece> pieces(std::string_view s) {
  std::vector<Piece> out;
  for (std::size_t pos = 0; pos < s.size();) {
    CodePoint cp = decode_at(s, pos);
    out.push_back({pos, cp.length, cp.valid && is_white_space(cp.value)});
    pos += cp.length;
  }
  return out;
}

inline std::string_view reference_trim(std::string_view s) {
  std::vector<Piece> p = pieces(s);
  std::size_t first = 0, last = p.size();
  while (first < last && p[first].space) ++first;
  while (last > first && p[last - 1].space) --last;
  if (first == last) return s.substr(0, 0);
  return s.substr(p[first].pos, p[last - 1].pos + p[last - 1].length - p[first].pos);
}

inline std::vector<std::string_view> reference_split(std::string_view s) {
  std::vector<std::string_view> out;
  std::optional<std::size_t> start;
  for (const Piece& piece : pieces(s)) {
    if (piece.space) {
      if (start) out.push_back(s.substr(*start, piece.pos - *start));
      start.reset();
    } else if (!start) {
      start = piece.pos;
    }
  }
  if (start) out.push_back(s.substr(*start));
  return out;
}

inline bool same_double(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Identity of JSON values as the codecs must preserve it: same kind (a non-negative
// signed integer counts as unsigned), integers by value, floats bit for bit (so NaN
// equals itself and 0.0 differs from -0.0), containers element by element.
inline bool same_json(const Json& a, const Json& b) {
  auto integer = [](const Json& v, bool* negative, std::uint64_t* magnitude) {
    if (v.is_number_unsigned()) {
      *negative = false;
      *magnitude = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer()) {
      std::int64_t i = v.get<std::int64_t>();
      *negative = i < 0;
      *magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      return true;
    }
    return false;
  };
  bool na = false, nb = false;
  std::uint64_t ma = 0, mb = 0;
  bool ia = integer(a, &na, &ma), ib = integer(b, &nb, &mb);
  if (ia || ib) return ia && ib && na == nb && ma == mb;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return same_double(a.get<double>(), b.get<double>());
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia2 = a.begin(), ib2 = b.begin(); ia2 != a.end(); ++ia2, ++ib2) {
        if (ia2.key() != ib2.key() || !same_json(ia2.value(), ib2.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace vorn::fuzz

#endif  // VORN_TESTS_FUZZ_FUZZ_SUPPORT_H_
