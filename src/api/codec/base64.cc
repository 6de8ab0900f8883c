/*
 * Decodes standard Base64 with '=' padding into bytes, rejecting anything that is not the one
 * canonical encoding of its bytes; make_table builds a compile-time lookup from each character to
 * its 6-bit value.
 */
#include "api/codec/base64.h"

#include <array>

namespace vorn {
namespace {

// Every byte outside the alphabet maps to -1, so one lookup both decodes a character and rejects
// it, '=' included.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Only whole 4-character groups are accepted; empty text yields an empty vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4 - pad; ++j) {
      const std::int8_t v = kTable[static_cast<unsigned char>(text[i + j])];
      if (v < 0) return std::nullopt;  // '=' in the middle lands here too
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Example: "TQ==" gives 19 and 16, group 0x4D0 shifted by 12 becomes 0x4D0000; the low 16 bits
    // are zero, so one byte 0x4D is written, while "TR==" leaves 0x1000 below it and fails.
    group <<= 6 * pad;
    // Non-canonical: bits below the last encoded byte must be zero.
    if (pad == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (pad == 1 && (group & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace vorn
