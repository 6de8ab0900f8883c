#ifndef VORN_TOOLS_VORN_LINE_READER_H_
#define VORN_TOOLS_VORN_LINE_READER_H_

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

// The lines of a file, read front to back in fixed chunks, so that a file of any size
// costs the same memory; a line longer than the limit is skipped and reported as such
// instead of being held.
class LineReader {
 public:
  enum class Kind {
    kLine,     // text() holds the line without its line feed
    kTooLong,  // the line exceeded the limit; its bytes were skipped
    kEnd,      // no more lines
  };

  // Failure: the file cannot be opened ("no such file" is the caller's to tell apart
  // through exists()).
  static Result<LineReader, ToolError> open(const std::filesystem::path& path,
                                            std::size_t max_line_bytes);

  // The next line. A read error (a directory, an I/O failure) is a failure naming the file.
  Result<Kind, ToolError> next();
  std::string_view text() const { return line_; }
  // False for a last line the file ends without a line feed after: a line whose writer
  // may have stopped halfway.
  bool terminated() const { return terminated_; }
  // 1 for the first line.
  std::size_t number() const { return number_; }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  LineReader(std::unique_ptr<std::FILE, Close> file, std::filesystem::path path,
             std::size_t max_line_bytes)
      : file_(std::move(file)), path_(std::move(path)), max_(max_line_bytes), buf_(1 << 16) {}

  std::unique_ptr<std::FILE, Close> file_;
  std::filesystem::path path_;
  std::size_t max_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;  // next unread byte of buf_
  std::size_t len_ = 0;  // bytes of buf_ filled
  std::string line_;
  bool terminated_ = true;
  std::size_t number_ = 0;
};

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_LINE_READER_H_
