/*
 * Lays out rows of text in columns. add_row stores the cells; print measures each column's widest
 * cell, header included, in code points, and print_row pads each cell to that width. Widths are
 * worked out only at print time, so any number of rows can be added first.
 */
#include "tools/vorn/text_table.h"

#include <algorithm>
#include <cassert>

namespace vorn::tool {
namespace {

// Code points in a well-formed UTF-8 text: the bytes that do not continue one.
std::size_t width_of(const std::string& text) {
  // Counts every byte except UTF-8 continuation bytes (top bits 10), so "é", two bytes, has width
  // 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

}  // namespace

void TextTable::add_row(std::vector<std::string> cells) {
  assert(cells.size() == columns_.size());
  rows_.push_back(std::move(cells));
}

void TextTable::print(std::ostream& out) const {
  std::vector<std::size_t> widths;
  std::vector<std::string> headers;
  for (const Column& column : columns_) {
    widths.push_back(width_of(column.header));
    headers.push_back(column.header);
  }
  for (const auto& row : rows_) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
  }
  print_row(out, headers, widths);
  for (const auto& row : rows_) print_row(out, row, widths);
}

void TextTable::print_row(std::ostream& out, const std::vector<std::string>& cells,
                          const std::vector<std::size_t>& widths) const {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Each width is a maximum over these same cells, so the subtraction never goes below zero. A
    // left-aligned last cell gets no padding, so lines carry no trailing spaces.
    const std::string padding(widths[i] - width_of(cells[i]), ' ');
    const bool last = i + 1 == cells.size();
    if (i > 0) line += "  ";
    if (columns_[i].align == Align::kRight) line += padding;
    line += cells[i];
    if (columns_[i].align == Align::kLeft && !last) line += padding;
  }
  out << line << '\n';
}

}  // namespace vorn::tool
