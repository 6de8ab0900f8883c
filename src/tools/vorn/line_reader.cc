/*
 * Reads a file one line at a time through a fixed 64 KiB buffer. open() only opens the file, and
 * each next() call then fills line_ and number_ and sets terminated_ until it returns kEnd. A line
 * longer than max_ is scanned to its line feed but not stored, so memory stays bounded by the
 * buffer plus max_ bytes.
 */
#include "tools/vorn/line_reader.h"

#include <cerrno>
#include <cstring>

namespace vorn::tool {

Result<LineReader, ToolError> LineReader::open(const std::filesystem::path& path,
                                               std::size_t max_line_bytes) {
  // Binary mode keeps a carriage return before a line feed as part of the line's text.
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return ToolError::failure("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  return LineReader(std::move(file), path, max_line_bytes);
}

// For example, "a\nb" gives kLine "a" (terminated), then kLine "b" (not terminated), then kEnd;
// "a\n" gives kLine "a" and then kEnd, because nothing was started after the last line feed.
Result<LineReader::Kind, ToolError> LineReader::next() {
  line_.clear();
  bool too_long = false;
  bool started = false;
  while (true) {
    if (pos_ == len_) {
      len_ = std::fread(buf_.data(), 1, buf_.size(), file_.get());
      pos_ = 0;
      if (len_ == 0) {
        if (std::ferror(file_.get())) {
          return ToolError::failure("cannot read " + path_.string() + ": " + std::strerror(errno));
        }
        if (!started) return Kind::kEnd;
        ++number_;
        terminated_ = false;
        return too_long ? Kind::kTooLong : Kind::kLine;
      }
    }
    started = true;
    const char* begin = buf_.data() + pos_;
    const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
    const std::size_t chunk = newline ? static_cast<std::size_t>(newline - begin) : len_ - pos_;
    // Once a line passes the limit it stays too long. Its bytes are dropped, but scanning
    // continues to its line feed so the next call starts at the next line. With max_ 4, "abcdef\n"
    // yields kTooLong.
    if (!too_long && line_.size() + chunk > max_) {
      too_long = true;
      line_.clear();
    }
    if (!too_long) line_.append(begin, chunk);
    pos_ += chunk;
    if (newline) {
      ++pos_;
      ++number_;
      terminated_ = true;
      return too_long ? Kind::kTooLong : Kind::kLine;
    }
  }
}

}  // namespace vorn::tool
