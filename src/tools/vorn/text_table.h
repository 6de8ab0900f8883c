#ifndef VORN_TOOLS_VORN_TEXT_TABLE_H_
#define VORN_TOOLS_VORN_TEXT_TABLE_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::tool {

// Rows printed in aligned columns under a header: each column as wide as its widest cell
// (counted in code points), two spaces between columns, numbers right-aligned, the last
// column never padded. Cells must already be printable (display.h).
class TextTable {
 public:
  enum class Align { kLeft, kRight };
  struct Column {
    std::string header;
    Align align = Align::kLeft;
  };

  explicit TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}

  // One cell per column.
  void add_row(std::vector<std::string> cells);
  void print(std::ostream& out) const;

 private:
  void print_row(std::ostream& out, const std::vector<std::string>& cells,
                 const std::vector<std::size_t>& widths) const;

  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_TEXT_TABLE_H_
