#ifndef VORN_JOURNAL_JOURNAL_BACKEND_H_
#define VORN_JOURNAL_JOURNAL_BACKEND_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::journal {

// The store a journal location names: an SQLite file or a PostgreSQL database. The
// PostgreSQL connection text may carry a password, so it is never printed from here;
// messages show it through hide_credentials.
class JournalBackend {
 public:
  enum class Kind : std::uint8_t { kSqlite, kPostgres };

  // Interprets a journal location (already valid by the policy grammar):
  //   "file:{path}"  SQLite at {path}; a relative path is joined to the current working
  //                  directory as it is now (left relative if that cannot be read)
  //   anything else PostgreSQL with the whole text ("postgres://..." or
  //                  "postgresql://...")
  static JournalBackend select(std::string_view location);

  static JournalBackend sqlite(std::filesystem::path path);
  static JournalBackend postgres(std::string connection);

  Kind kind() const { return kind_; }
  // The database file; empty for PostgreSQL.
  const std::filesystem::path& path() const { return path_; }
  // The connection text exactly as written; empty for SQLite.
  const std::string& connection() const { return connection_; }

  // True when both name the same store: both SQLite with paths equal component by
  // component (repeated separators and "." components make no difference), or both
  // PostgreSQL with byte-equal connection texts.
  bool same_as(const JournalBackend& other) const;

 private:
  JournalBackend(Kind kind, std::filesystem::path path, std::string connection)
      : kind_(kind), path_(std::move(path)), connection_(std::move(connection)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string connection_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_JOURNAL_BACKEND_H_
