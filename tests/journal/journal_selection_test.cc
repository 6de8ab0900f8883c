/*
 * Tests how a journal location string maps to a backend kind, path or connection, and how two
 * backends are judged to be the same store. They also pin the exact error texts that open and
 * open_journal_path give when a SQLite file or a Postgres server cannot be reached. TempDir and
 * CurrentDir confine filesystem effects to a scratch directory, and switching into it makes
 * relative paths resolve there. RefusingPort supplies a loopback port that refuses connections.
 * The policy-selected failure texts are built as a prefix, the location, the underlying error and
 * then the matching advice constant.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "../support/current_dir.h"
#include "../support/temp_dir.h"
#include "../support/test_postgres.h"
#include "journal/journal_backend.h"
#include "journal/open_journal.h"
#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"

namespace vorn::journal {
namespace {

using vorn::testing::CurrentDir;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

// The advice text is appended directly after the underlying error text, which is why it starts
// with ". ".
constexpr char kSqliteAdvice[] =
    ". Check the path and directory permissions, or drop the `journal` key to use the default "
    ".vorn/journal.db.";
constexpr char kPostgresAdvice[] =
    ". Check the connection string, that the server is reachable, and that the connecting role "
    "can create tables, or drop the `journal` key to use the default .vorn/journal.db.";

// A loopback port where connections are refused: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zero-filled address asks for port 0, so the kernel picks a free port and getsockname
    // reads it back. The socket is bound but never listens, so connects are refused, and keeping
    // fd_ open holds the port until destruction.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  ~RefusingPort() { close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

// Creating a regular file here makes any path beneath it fail with not_a_directory.
void touch(const fs::path& path) {
  std::ofstream(path) << "not a directory";
}

TEST(JournalBackendTest, SelectReadsTheLocation) {
  TempDir dir;
  // The working directory changes before here is read, so relative "file:" locations resolve under
  // the temp directory.
  CurrentDir cwd(dir.path());
  const fs::path here = fs::current_path();
  struct Case {
    const char* location;
    JournalBackend::Kind kind;
    fs::path path;
    std::string connection;
  };
  // The "file:" prefix is stripped and relative paths join the current directory, so
  // "file:state/j.db" becomes here/"state/j.db", while absolute paths stay as given. A Postgres
  // URI is kept verbatim as the connection and leaves the path empty.
  const Case cases[] = {
      {"file:state/j.db", JournalBackend::Kind::kSqlite, here / "state/j.db", ""},
      {"file:j.db", JournalBackend::Kind::kSqlite, here / "j.db", ""},
      {"file:/srv/app/j.db", JournalBackend::Kind::kSqlite, "/srv/app/j.db", ""},
      {"postgres://u:p@db:5432/app?sslmode=require", JournalBackend::Kind::kPostgres, "",
       "postgres://u:p@db:5432/app?sslmode=require"},
  };
  for (const auto& c : cases) {
    const JournalBackend b = JournalBackend::select(c.location);
    EXPECT_EQ(b.kind(), c.kind) << c.location;
    EXPECT_EQ(b.path(), c.path) << c.location;
    EXPECT_EQ(b.connection(), c.connection) << c.location;
  }
}

TEST(JournalBackendTest, SameStoreComparesPathComponentsAndTextBytes) {
  struct Case {
    JournalBackend a, b;
    bool same;
  };
  using B = JournalBackend;
  // For paths, doubled slashes and "." segments compare equal, but ".." is not resolved and letter
  // case matters. Connection strings compare byte for byte, so a trailing slash or an upper-case
  // host differs. The same text under different kinds is never the same store.
  const Case cases[] = {
      {B::sqlite("/srv/app/j.db"), B::sqlite("/srv/app/j.db"), true},
      {B::sqlite("/srv//app/j.db"), B::sqlite("/srv/app/j.db"), true},
      {B::sqlite("/srv/./app/j.db"), B::sqlite("/srv/app/j.db"), true},
      {B::sqlite("/srv/app/j.db"), B::sqlite("/srv/app/k.db"), false},
      {B::sqlite("/srv/app/../app/j.db"), B::sqlite("/srv/app/j.db"), false},
      {B::sqlite("/srv/app/J.db"), B::sqlite("/srv/app/j.db"), false},
      {B::postgres("postgres://h/db"), B::postgres("postgres://h/db"), true},
      {B::postgres("postgres://h/db"), B::postgres("postgres://h/db/"), false},
      {B::postgres("postgres://h/db"), B::postgres("postgres://H/db"), false},
      {B::postgres("postgres://h/db"), B::sqlite("postgres://h/db"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.same_as(c.b), c.same)
        << c.a.path() << c.a.connection() << " vs " << c.b.path() << c.b.connection();
    // The reversed check asserts the comparison is symmetric.
    EXPECT_EQ(c.b.same_as(c.a), c.same);
  }
}

TEST(OpenJournalTest, PolicySelectedSqliteFailures) {
  TempDir dir;
  touch(dir.path() / "file");
  const fs::path under_file = dir.path() / "file" / "j.db";
  auto failed = open(JournalBackend::sqlite(under_file));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::kOperationFailed);
  // The SQLite branch reports the OS error for the missing parent directory, not a storage error.
  EXPECT_EQ(failed.error().message,
            "could not open the policy-selected journal at " + under_file.string() + ": " +
                os_error_text(std::make_error_code(std::errc::not_a_directory)) + kSqliteAdvice);

  // A path that is an existing directory gets past directory creation and fails inside SQLite
  // itself.
  fs::create_directory(dir.path() / "dir");
  auto directory = open(JournalBackend::sqlite(dir.path() / "dir"));
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "could not open the policy-selected journal at " +
                                           (dir.path() / "dir").string() +
                                           ": journal storage error: unable to open database "
                                           "file" +
                                           kSqliteAdvice);

  // Missing parent directories a and b are created before the file is opened.
  auto fine = open(JournalBackend::sqlite(dir.path() / "a" / "b" / "j.db"));
  ASSERT_TRUE(fine.ok()) << fine.error().message;
  EXPECT_NE(dynamic_cast<SqliteJournal*>(fine->get()), nullptr);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "j.db"));
}

TEST(OpenJournalTest, PolicySelectedPostgresFailuresHideCredentials) {
  RefusingPort refusing;
  struct Case {
    std::string connection;
    std::string shown;
  };
  const std::string host = "127.0.0.1:" + refusing.port();
  // A password in the URI is masked together with the user name, while host and database stay
  // visible. A URI without credentials is shown unchanged.
  const Case cases[] = {
      {"postgres://user:s3cret@" + host + "/app", "postgres://***@" + host + "/app"},
      {"postgres://" + host + "/app", "postgres://" + host + "/app"},
  };
  for (const auto& c : cases) {
    auto failed = open(JournalBackend::postgres(c.connection));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, ErrorCode::kOperationFailed);
    // Text may appear between libpq's refusal and the advice, so the checks use starts_with and
    // ends_with rather than equality.
    const std::string prefix = "could not open the policy-selected journal at " + c.shown +
                               ": journal storage error: connection to server at \"127.0.0.1\", "
                               "port " +
                               refusing.port() + " failed: Connection refused";
    EXPECT_TRUE(failed.error().message.starts_with(prefix)) << failed.error().message;
    EXPECT_TRUE(failed.error().message.ends_with(kPostgresAdvice)) << failed.error().message;
    EXPECT_EQ(failed.error().message.find("s3cret"), std::string::npos);
  }
  // Not a URI at all: libpq's complaint quotes the text, which is hidden there too.
  auto malformed = open(JournalBackend::postgres("user=u password=s3cret host"));
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(malformed.error().message.starts_with(
      "could not open the policy-selected journal at postgres://<malformed>: journal storage "
      "error: "))
      << malformed.error().message;
  EXPECT_EQ(malformed.error().message.find("s3cret"), std::string::npos)
      << malformed.error().message;
}

TEST(OpenJournalTest, PolicySelectedPostgresOpens) {
  // The Postgres requirement is checked before a scratch database is created.
  VORN_REQUIRE_POSTGRES();
  vorn::testing::ScratchDatabase db;
  auto opened = open(JournalBackend::postgres(db.location()));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_NE(dynamic_cast<PostgresJournal*>(opened->get()), nullptr);
}

// open_journal_path uses shorter messages with no advice text, and it shows relative paths exactly
// as given.
TEST(OpenJournalTest, ConstructorPathCreatesDirectoriesAndKeepsItsMessages) {
  TempDir dir;
  CurrentDir cwd(dir.path());
  auto bare = open_journal_path("j.db");
  ASSERT_TRUE(bare.ok()) << bare.error().message;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "j.db"));
  auto deep = open_journal_path("x/y/z/j.db");
  ASSERT_TRUE(deep.ok()) << deep.error().message;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "x/y/z/j.db"));

  touch(dir.path() / "file");
  auto no_dir = open_journal_path("file/sub/j.db");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().code, ErrorCode::kOperationFailed);
  EXPECT_EQ(
      no_dir.error().message,
      "journal dir file/sub: " + os_error_text(std::make_error_code(std::errc::not_a_directory)));
  // "x" is now the directory made for x/y/z/j.db, so opening it fails inside SQLite rather than at
  // directory creation.
  auto no_file = open_journal_path("x");
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error().message,
            "journal open x: journal storage error: unable to open database file");
}

}  // namespace
}  // namespace vorn::journal
