// Strict base64. Every text the decoder accepts is the canonical encoding of what it
// decodes to (so no two texts decode to the same bytes), and the canonical encoding of
// any bytes decodes back to them. The encoder is a reference written here; the core
// only decodes.

#include <optional>
#include <string>
#include <vector>

#include "api/codec/base64.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

std::string encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) group = (group << 8) | (j < n ? bytes[i + j] : 0);
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return out;
}

// Reads any text of alphabet characters with "=" only at the end of a length that is a
// multiple of 4, dropping leftover bits; none for anything else.
std::optional<std::vector<std::uint8_t>> lenient_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text.substr(0, text.size() - pad)) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  auto decoded = decode_base64(text);
  auto lenient = lenient_decode(text);
  bool canonical = lenient && encode(*lenient) == text;
  FUZZ_CHECK(decoded.has_value() == canonical);
  if (decoded) FUZZ_CHECK(*decoded == *lenient);

  std::vector<std::uint8_t> raw(data, data + size);
  auto back = decode_base64(encode(raw));
  FUZZ_CHECK(back && *back == raw);
  return 0;
}
