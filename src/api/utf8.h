#ifndef VORN_API_UTF8_H_
#define VORN_API_UTF8_H_

#include <cstddef>
#include <string_view>

namespace vorn {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The first sequence of a non-empty `text`: the length of its code point when it is
// well-formed, otherwise the length (1 to 3) of its maximal ill-formed subpart: the
// bytes a decoder replaces with one U+FFFD before it looks at the next byte again.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence(std::string_view text);

}  // namespace vorn

#endif  // VORN_API_UTF8_H_
