/*
 * Turns a journal location into a JournalBackend and decides whether two backends name the same
 * store. select removes the "file:" scheme and joins a relative path to the current working
 * directory; any other text is kept whole as a PostgreSQL connection. same_as compares the kinds
 * first, then the connection bytes or the path components.
 */
#include "journal/journal_backend.h"

#include <system_error>
#include <utility>
#include <vector>

namespace vorn::journal {
namespace {

constexpr std::string_view kFileScheme = "file:";

// The components of `path` that name something: "." and the empty component left by a
// trailing separator are dropped (the path iterator already folds repeated separators).
std::vector<std::filesystem::path> naming_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

JournalBackend JournalBackend::select(std::string_view location) {
  if (!location.starts_with(kFileScheme)) return postgres(std::string(location));
  // The path is everything after the five-byte "file:" prefix, so "file:data/j.db" gives
  // "data/j.db".
  std::filesystem::path path(location.substr(kFileScheme.size()));
  if (path.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) path = cwd / path;
  }
  return sqlite(std::move(path));
}

JournalBackend JournalBackend::sqlite(std::filesystem::path path) {
  return JournalBackend(Kind::kSqlite, std::move(path), {});
}

JournalBackend JournalBackend::postgres(std::string connection) {
  return JournalBackend(Kind::kPostgres, {}, std::move(connection));
}

bool JournalBackend::same_as(const JournalBackend& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == Kind::kPostgres) return connection_ == other.connection_;
  // Components are compared without resolving anything: "/data/./j.db" and "/data//j.db/" both
  // give "/", "data", "j.db" and match, but ".." components and symlinks are kept as written, so
  // paths reaching one file through them differ.
  return naming_components(path_) == naming_components(other.path_);
}

}  // namespace vorn::journal
