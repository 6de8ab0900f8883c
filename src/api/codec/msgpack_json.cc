/*
 * Converts JSON values to and from MessagePack and wraps them in a schema/payload envelope.
 * Encoding recurses through pack_json, which writes through msgpack-c's packer into a VectorStream
 * appending to the caller's byte vector; float 64 bytes are written to that same stream by hand.
 * Decoding goes through Cursor, a bounds-checked reader: read_head reads one item header, and
 * read_json and skip_value build or pass over nested containers with explicit stacks instead of
 * recursion, both capped at kMaxMsgpackDepth. The envelope functions build on these, encoding a
 * fixed two-entry map and decoding a map in any key order or a two-element array.
 */
#include "api/codec/msgpack_json.h"

#include <msgpack.hpp>

#include <cstring>
#include <limits>
#include <utility>

#include "api/utf8.h"

namespace vorn {
namespace {

// ---------------------------------------------------------------------------------
// Encoding, through msgpack-c's packer (its integer and header choices are the
// shortest forms required; the unit tests pin them byte by byte), except float 64.

struct VectorStream {
  // Points at the caller's vector, which must outlive the stream; bytes are appended, never
  // replacing what is already there.
  std::vector<std::uint8_t>* out;
  void write(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
  }
};

using Packer = msgpack::packer<VectorStream>;

// The largest length a 32-bit str, array or map header can carry; longer values are refused so the
// uint32 casts below never truncate.
constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// Recursion is bounded by kMaxMsgpackDepth + 1 frames.
bool pack_json(Packer& pk, VectorStream& stream, const Json& value, std::size_t depth,
               std::string& error) {
  // Each case writes exactly one MessagePack item; `depth` counts the containers already open
  // above `value`, and `error` is set only when false is returned, leaving whatever was written so
  // far in the output.
  switch (value.type()) {
    case Json::value_t::null:
      pk.pack_nil();
      return true;
    case Json::value_t::boolean:
      if (value.get<bool>()) {
        pk.pack_true();
      } else {
        pk.pack_false();
      }
      return true;
    case Json::value_t::number_unsigned:
      pk.pack_uint64(value.get<std::uint64_t>());
      return true;
    case Json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // Non-negative signed integers take the unsigned forms, so 5 held as int64 and 5 held as
      // uint64 encode to the same byte.
      if (i >= 0) {
        pk.pack_uint64(static_cast<std::uint64_t>(i));
      } else {
        pk.pack_int64(i);
      }
      return true;
    }
    case Json::value_t::number_float: {
      // Written by hand: msgpack-c's pack_double packs integral doubles (5.0) as
      // integers, and every non-integer JSON number must stay float 64.
      std::uint64_t bits;
      const double d = value.get<double>();
      std::memcpy(&bits, &d, sizeof bits);
      char buf[9];
      buf[0] = static_cast<char>(0xcb);
      // Marker 0xcb, then the eight bytes of the double most significant first, shifting by 56,
      // 48, ... 0.
      for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
      stream.write(buf, sizeof buf);
      return true;
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s.size() > kMaxLength) {
        error = "string longer than 2^32-1 bytes";
        return false;
      }
      pk.pack_str(static_cast<std::uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
      return true;
    }
    case Json::value_t::array: {
      // With the outermost container at depth 0, the 1024th nested container is at depth 1023 and
      // passes; the 1025th reaches 1024 and fails.
      if (depth >= kMaxMsgpackDepth) {
        error = "value nested deeper than 1024 levels";
        return false;
      }
      if (value.size() > kMaxLength) {
        error = "array longer than 2^32-1 elements";
        return false;
      }
      pk.pack_array(static_cast<std::uint32_t>(value.size()));
      for (const auto& element : value) {
        if (!pack_json(pk, stream, element, depth + 1, error)) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (depth >= kMaxMsgpackDepth) {
        error = "value nested deeper than 1024 levels";
        return false;
      }
      if (value.size() > kMaxLength) {
        error = "object larger than 2^32-1 entries";
        return false;
      }
      pk.pack_map(static_cast<std::uint32_t>(value.size()));
      // Json objects are std::map based: iteration is in ascending byte order of keys.
      for (const auto& [key, member] : value.items()) {
        if (key.size() > kMaxLength) {
          error = "object key longer than 2^32-1 bytes";
          return false;
        }
        pk.pack_str(static_cast<std::uint32_t>(key.size()));
        pk.pack_str_body(key.data(), static_cast<std::uint32_t>(key.size()));
        if (!pack_json(pk, stream, member, depth + 1, error)) return false;
      }
      return true;
    }
    case Json::value_t::binary:
      error = "binary value has no MessagePack JSON form";
      return false;
    case Json::value_t::discarded:
      break;
  }
  error = "discarded value has no MessagePack form";
  return false;
}

// Appends after any bytes already in `out`; the envelope encoder relies on this to place the
// payload after its header entries.
bool append_json(std::vector<std::uint8_t>& out, const Json& value, std::string& error) {
  VectorStream stream{&out};
  Packer pk(stream);
  return pack_json(pk, stream, value, 0, error);
}

void append_str(std::vector<std::uint8_t>& out, std::string_view text) {
  VectorStream stream{&out};
  Packer pk(stream);
  pk.pack_str(static_cast<std::uint32_t>(text.size()));
  pk.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

// ---------------------------------------------------------------------------------
// Decoding: a small bounds-checked reader; containers are filled iteratively with an
// explicit stack of at most kMaxMsgpackDepth frames.

class Cursor {
 public:
  // Holds a view of the bytes, not a copy, so they must outlive the cursor.
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  // Never underflows: pos_ only advances after a remaining() check.
  std::size_t remaining() const { return bytes_.size() - pos_; }

  bool byte(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  // Big-endian unsigned integer of `width` bytes (1, 2, 4 or 8).
  bool uint(std::size_t width, std::uint64_t& out) {
    if (remaining() < width) return false;
    out = 0;
    // Example: width 2 over bytes 01 02 gives 0x0102, 258.
    for (std::size_t i = 0; i < width; ++i) out = (out << 8) | bytes_[pos_ + i];
    pos_ += width;
    return true;
  }
  // Hands back a pointer into the viewed bytes, no copy.
  bool bytes(std::size_t count, const std::uint8_t*& out) {
    if (remaining() < count) return false;
    out = bytes_.data() + pos_;
    pos_ += count;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

const char* const kTruncated = "unexpected end of data";
// A JSON string is Unicode text; a str of other bytes has no JSON counterpart (and
// could not be handed to Python as a str).
const char* const kNotUtf8 = "str is not valid UTF-8";

// One MessagePack item header, with a scalar's or a str's value already read.
struct Head {
  // Which item was read decides which of the fields below is meaningful.
  enum Kind { kScalar, kStr, kArray, kMap, kBin, kExt } kind = kScalar;
  Json scalar;              // kScalar
  std::string text;         // kStr (only when materialised)
  std::uint64_t count = 0;  // kArray / kMap: declared elements / entries
};

// Example: "declared str length 10 exceeds the 3 remaining bytes".
std::string length_error(std::uint64_t declared, std::size_t remaining, const char* what) {
  return "declared " + std::string(what) + " length " + std::to_string(declared) + " exceeds the " +
         std::to_string(remaining) + " remaining bytes";
}

// Reads one header. Bin and ext payloads are consumed (and reported as such); str
// bodies are copied into `head.text` only when `materialise`.
bool read_head(Cursor& c, Head& head, bool materialise, std::string& error) {
  // The first byte is the marker; every lambda below checks a declared length against the
  // remaining bytes before any copy, so a huge declared length fails without allocating.
  std::uint8_t m;
  if (!c.byte(m)) {
    error = kTruncated;
    return false;
  }
  auto truncated = [&] {
    error = kTruncated;
    return false;
  };
  auto str_body = [&](std::uint64_t len) {
    if (len > c.remaining()) {
      error = length_error(len, c.remaining(), "str");
      return false;
    }
    const std::uint8_t* p;
    // The result can be ignored here because the length was checked against remaining() just
    // above.
    c.bytes(static_cast<std::size_t>(len), p);
    head.kind = Head::kStr;
    if (materialise)
      head.text.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    return true;
  };
  auto skip_body = [&](std::uint64_t len, Head::Kind kind, const char* what) {
    if (len > c.remaining()) {
      error = length_error(len, c.remaining(), what);
      return false;
    }
    const std::uint8_t* p;
    c.bytes(static_cast<std::size_t>(len), p);
    head.kind = kind;
    return true;
  };
  // Only the count is recorded, nothing is reserved; example: a map declaring 5 entries needs at
  // least 10 bytes left.
  auto container = [&](std::uint64_t n, Head::Kind kind) {
    // Every element takes at least one byte, every map entry at least two.
    const std::uint64_t min_bytes = kind == Head::kMap ? 2 * n : n;
    if (min_bytes > c.remaining()) {
      error = length_error(n, c.remaining(), kind == Head::kMap ? "map" : "array");
      return false;
    }
    head.kind = kind;
    head.count = n;
    return true;
  };
  std::uint64_t u;
  // Positive fixint: the marker itself is the value 0 to 127.
  if (m <= 0x7f) {
    head.kind = Head::kScalar;
    head.scalar = static_cast<std::uint64_t>(m);
    return true;
  }
  if (m >= 0xe0) {
    head.kind = Head::kScalar;
    // Negative fixint: 0xe0 to 0xff read as int8 give -32 to -1, e.g. 0xff is -1.
    head.scalar = static_cast<std::int64_t>(static_cast<std::int8_t>(m));
    return true;
  }
  // Fixmap and fixarray carry their count in the low 4 bits (0 to 15), fixstr its length in the
  // low 5 bits (0 to 31).
  if ((m & 0xf0) == 0x80) return container(m & 0x0f, Head::kMap);
  if ((m & 0xf0) == 0x90) return container(m & 0x0f, Head::kArray);
  if ((m & 0xe0) == 0xa0) return str_body(m & 0x1f);
  switch (m) {
    case 0xc0:
      head.kind = Head::kScalar;
      head.scalar = nullptr;
      return true;
    case 0xc2:
    case 0xc3:
      head.kind = Head::kScalar;
      head.scalar = (m == 0xc3);
      return true;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      // The marker offset picks a length field of 1, 2 or 4 bytes for bin 8, 16 and 32.
      if (!c.uint(std::size_t{1} << (m - 0xc4), u)) return truncated();
      return skip_body(u, Head::kBin, "bin");
    case 0xc7:
    case 0xc8:
    case 0xc9:
      if (!c.uint(std::size_t{1} << (m - 0xc7), u)) return truncated();
      // The ext length counts only data, so one more byte is skipped for the type.
      return skip_body(u + 1, Head::kExt, "ext");  // type byte + data
    case 0xca: {
      if (!c.uint(4, u)) return truncated();
      float f;
      const auto bits = static_cast<std::uint32_t>(u);
      std::memcpy(&f, &bits, sizeof f);
      head.kind = Head::kScalar;
      // Float 32 is widened to double; JSON holds only the one float type.
      head.scalar = static_cast<double>(f);
      return true;
    }
    case 0xcb: {
      if (!c.uint(8, u)) return truncated();
      double d;
      std::memcpy(&d, &u, sizeof d);
      head.kind = Head::kScalar;
      head.scalar = d;
      return true;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      // Widths 1, 2, 4 and 8 for uint 8 to uint 64.
      if (!c.uint(std::size_t{1} << (m - 0xcc), u)) return truncated();
      head.kind = Head::kScalar;
      head.scalar = u;
      return true;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const std::size_t width = std::size_t{1} << (m - 0xd0);
      if (!c.uint(width, u)) return truncated();
      std::int64_t i;
      if (width == 8) {
        i = static_cast<std::int64_t>(u);
      } else {
        // Sign-extend the `width`-byte two's complement value.
        const std::uint64_t sign = std::uint64_t{1} << (width * 8 - 1);
        // Example: width 1, u 0xff, sign 0x80: 0xff ^ 0x80 is 127, minus 128 gives -1.
        i = static_cast<std::int64_t>((u ^ sign)) - static_cast<std::int64_t>(sign);
      }
      head.kind = Head::kScalar;
      // As in the encoder, non-negative values are stored unsigned so both directions agree.
      if (i >= 0) {
        head.scalar = static_cast<std::uint64_t>(i);
      } else {
        head.scalar = i;
      }
      return true;
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      // Fixext 1, 2, 4, 8 and 16 hold that many data bytes plus the type byte.
      return skip_body((std::uint64_t{1} << (m - 0xd4)) + 1, Head::kExt, "ext");
    case 0xd9:
    case 0xda:
    case 0xdb:
      // Str 8, 16 and 32 have 1, 2 and 4 length bytes.
      if (!c.uint(std::size_t{1} << (m - 0xd9), u)) return truncated();
      return str_body(u);
    case 0xdc:
    case 0xdd:
      if (!c.uint(m == 0xdc ? 2 : 4, u)) return truncated();
      return container(u, Head::kArray);
    case 0xde:
    case 0xdf:
      if (!c.uint(m == 0xde ? 2 : 4, u)) return truncated();
      return container(u, Head::kMap);
    // Every other marker is handled above, so only 0xc1 arrives here.
    default:
      break;
  }
  error = "reserved marker 0xc1";
  return false;
}

const char* no_json_counterpart(Head::Kind kind) {
  return kind == Head::kBin ? "bin value has no JSON counterpart"
                            : "ext value has no JSON counterpart";
}

std::string depth_error() {
  return "nesting deeper than " + std::to_string(kMaxMsgpackDepth) + " levels";
}

// Reads one value at the cursor into a JSON value.
bool read_json(Cursor& c, Json& root, std::string& error) {
  // One open container; only the top frame's container is ever modified, so the pointers held by
  // lower frames into their parents' elements stay valid even when an array grows and reallocates.
  struct Frame {
    Json* container;
    std::uint64_t remaining;  // elements / entries still to place
    bool is_map;
    bool have_key;
    std::string key;
  };
  std::vector<Frame> stack;
  Head head;
  while (true) {
    // Inside a map with no key pending, the next item must be a str key; it is kept in the frame
    // until its value arrives.
    if (!stack.empty() && stack.back().is_map && !stack.back().have_key) {
      if (!read_head(c, head, true, error)) return false;
      if (head.kind != Head::kStr) {
        error = "map key is not a string";
        return false;
      }
      if (!is_valid_utf8(head.text)) {
        error = kNotUtf8;
        return false;
      }
      stack.back().key = std::move(head.text);
      stack.back().have_key = true;
      continue;
    }
    if (!read_head(c, head, true, error)) return false;
    if (head.kind == Head::kBin || head.kind == Head::kExt) {
      error = no_json_counterpart(head.kind);
      return false;
    }
    if (head.kind == Head::kStr && !is_valid_utf8(head.text)) {
      error = kNotUtf8;
      return false;
    }
    // The stack size is the number of open containers, checked before anything of the new one is
    // placed.
    if ((head.kind == Head::kArray || head.kind == Head::kMap) &&
        stack.size() >= kMaxMsgpackDepth) {
      error = depth_error();
      return false;
    }
    Json* slot;
    if (stack.empty()) {
      slot = &root;
    } else {
      Frame& top = stack.back();
      if (top.is_map) {
        // operator[] finds an existing member for a repeated key, so its later value overwrites
        // the earlier one.
        slot = &(*top.container)[top.key];
        top.have_key = false;
      } else {
        top.container->push_back(nullptr);
        slot = &top.container->back();
      }
      // Counted when the slot is placed, before its content, which may itself be a container, is
      // filled.
      --top.remaining;
    }
    switch (head.kind) {
      case Head::kScalar:
        *slot = std::move(head.scalar);
        break;
      case Head::kStr:
        *slot = std::move(head.text);
        break;
      case Head::kArray:
      case Head::kMap: {
        const bool is_map = head.kind == Head::kMap;
        *slot = is_map ? Json::object() : Json::array();
        // Empty containers are not pushed; the pop loop below then closes their parents as needed.
        if (head.count > 0) {
          stack.push_back(Frame{slot, head.count, is_map, false, {}});
          continue;
        }
        break;
      }
      default:
        break;
    }
    while (!stack.empty() && stack.back().remaining == 0) stack.pop_back();
    // Finishing one item can close several containers at once: in [[1]], the 1 closes both; a
    // scalar at the root returns right away.
    if (stack.empty()) return true;
  }
}

// Skips one value of any kind (bin and ext included, map keys of any kind), with the
// same nesting bound.
bool skip_value(Cursor& c, std::string& error) {
  // `pending` is the items left at the current level, map keys counted as items; the stack saves
  // each outer level's count.
  std::vector<std::uint64_t> stack;  // items still to skip in each open container
  Head head;
  std::uint64_t pending = 1;
  while (true) {
    if (!read_head(c, head, false, error)) return false;
    // Decremented before a container is entered, so the saved count no longer includes the
    // container itself.
    --pending;
    if ((head.kind == Head::kArray || head.kind == Head::kMap) && head.count > 0) {
      if (stack.size() >= kMaxMsgpackDepth) {
        error = depth_error();
        return false;
      }
      stack.push_back(pending);
      pending = head.kind == Head::kMap ? 2 * head.count : head.count;
    }
    // Example: [1, 2] saves 0 and sets pending to 2; after both elements the 0 is restored, the
    // stack is empty, and the value is done.
    while (pending == 0) {
      if (stack.empty()) return true;
      pending = stack.back();
      stack.pop_back();
    }
  }
}

// Reads the item at the cursor as the envelope's schema text, requiring a UTF-8 str.
bool read_schema(Cursor& c, std::string& schema, std::string& error) {
  Head head;
  if (!read_head(c, head, true, error)) return false;
  if (head.kind != Head::kStr) {
    error = "envelope field `schema` is not a string";
    return false;
  }
  if (!is_valid_utf8(head.text)) {
    error = "envelope field `schema` is not valid UTF-8";
    return false;
  }
  schema = std::move(head.text);
  return true;
}

}  // namespace

// A failed encode may leave a partial output, which is dropped here by returning only the error.
Result<std::vector<std::uint8_t>, std::string> encode_msgpack_value(const Json& value) {
  std::vector<std::uint8_t> out;
  std::string error;
  if (!append_json(out, value, error)) return error;
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_msgpack(const Json& value) {
  auto r = encode_msgpack_value(value);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// `consumed` is written only on success, never on failure.
Result<Json, std::string> decode_msgpack_value(std::span<const std::uint8_t> bytes,
                                               std::size_t* consumed) {
  Cursor c(bytes);
  Json value;
  std::string error;
  if (!read_json(c, value, error)) return error;
  if (consumed != nullptr) *consumed = c.position();
  return value;
}

std::optional<Json> decode_msgpack(std::span<const std::uint8_t> bytes) {
  auto r = decode_msgpack_value(bytes);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// 0x82 is a fixmap of two entries, written directly, followed by the keys in the order schema,
// payload.
Result<std::vector<std::uint8_t>, std::string> encode_schema_envelope(std::string_view schema,
                                                                      const Json& payload) {
  std::vector<std::uint8_t> out;
  out.push_back(0x82);
  append_str(out, "schema");
  append_str(out, schema);
  append_str(out, "payload");
  std::string error;
  if (!append_json(out, payload, error)) return error;
  return out;
}

Result<SchemaEnvelope, std::string> decode_schema_envelope(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  std::string error;
  Head head;
  // Not materialised: a str at the top is never wanted and fails as neither map nor array.
  if (!read_head(c, head, false, error)) return error;
  SchemaEnvelope envelope;
  // In the array form the fields are positional: schema first, then payload.
  if (head.kind == Head::kArray) {
    if (head.count != 2) {
      return "envelope array has " + std::to_string(head.count) + " elements, expected 2";
    }
    if (!read_schema(c, envelope.schema, error)) return error;
    if (!read_json(c, envelope.payload, error)) return error;
    return envelope;
  }
  if (head.kind != Head::kMap) return std::string("expected an envelope map or array");
  bool have_schema = false;
  bool have_payload = false;
  // Keys are materialised only to be compared; values under other keys are skipped whole, bin and
  // ext included.
  for (std::uint64_t i = 0; i < head.count; ++i) {
    Head key;
    if (!read_head(c, key, true, error)) return error;
    if (key.kind != Head::kStr) return std::string("envelope key is not a string");
    if (key.text == "schema") {
      if (have_schema) return std::string("duplicate envelope field `schema`");
      if (!read_schema(c, envelope.schema, error)) return error;
      have_schema = true;
    } else if (key.text == "payload") {
      if (have_payload) return std::string("duplicate envelope field `payload`");
      if (!read_json(c, envelope.payload, error)) return error;
      have_payload = true;
    } else {
      if (!skip_value(c, error)) return error;
    }
  }
  if (!have_schema) return std::string("missing envelope field `schema`");
  if (!have_payload) return std::string("missing envelope field `payload`");
  return envelope;
}

}  // namespace vorn
