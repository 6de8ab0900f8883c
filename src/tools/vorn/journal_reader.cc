/*
 * Chooses the text of a failed journal operation: a storage failure shows its client message.
 */
#include "tools/vorn/journal_reader.h"

namespace vorn::tool {

std::string journal_error_text(const journal::Error& error) {
  return error.is_storage() ? error.message() : error.text();
}

}  // namespace vorn::tool
