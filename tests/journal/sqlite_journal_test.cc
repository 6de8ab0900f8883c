// What only the SQLite journal does: its file, its schema check at open, and behaviour at
// exact instants of its injected clock. The contract shared with PostgreSQL is tested in
// journal_contract_test.cc.

#include "journal/sqlite_journal.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "journal/journal.h"
#include "journal/schema.h"
#include "journal/sqlite_statements.h"
#include "journal_test_util.h"
#include "runtime/clock.h"

namespace vorn::journal {
namespace {

using ::vorn::journal::testing::RawDb;
using ::vorn::journal::testing::TempDir;
using Strings = std::vector<std::string>;

// Fixture giving each test a fresh temporary directory and a manual clock starting at wall time
// 1000, so lease and cache expiries are exact numbers.
class SqliteJournalTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "journal.db"; }

  // Returns null instead of aborting on failure so that callers can ASSERT_TRUE on the pointer;
  // the EXPECT still records the error text.
  std::shared_ptr<SqliteJournal> open() {
    auto journal = SqliteJournal::open(db_path(), clock_);
    EXPECT_TRUE(journal.ok()) << journal.error().text();
    return journal.ok() ? *journal : nullptr;
  }

  // Only the flow id and entrypoint vary; a failed ASSERT returns from this helper only, so
  // callers go on after the failure is recorded.
  void begin(Journal& j, const std::string& flow_id, const std::string& entrypoint = "py:m:main") {
    auto id = j.begin_flow(NewFlow{flow_id, entrypoint, "h", std::nullopt});
    ASSERT_TRUE(id.ok()) << id.error().text();
  }

  // Returns a default FlowDescriptor when the read fails or the flow is missing, after recording
  // the failure, so later comparisons run without dereferencing an empty result.
  FlowDescriptor flow(Journal& j, const std::string& flow_id) {
    auto f = j.get_flow(flow_id);
    EXPECT_TRUE(f.ok() && f->has_value());
    return f.ok() && f->has_value() ? **f : FlowDescriptor{};
  }

  TempDir dir_;
  // Shared with every journal the fixture opens, so set_wall_ms moves the time all of them see at
  // once.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000);
};

TEST_F(SqliteJournalTest, FreshFileHasTheWholeSchemaOnce) {
  auto j = open();
  ASSERT_TRUE(j);
  RawDb raw(db_path());
  // The %% becomes a single % after snprintf, leaving the LIKE pattern that drops SQLite's
  // internal sqlite_ objects from the listing.
  const char* kObjects =
      "SELECT name FROM sqlite_master WHERE type = '%s' AND name NOT LIKE 'sqlite_%%' "
      "ORDER BY name";
  char sql[256];
  std::snprintf(sql, sizeof sql, kObjects, "table");
  EXPECT_EQ(raw.rows(sql), (Strings{"cache", "flows", "outbox", "queue", "steps", "vorn_meta"}));
  std::snprintf(sql, sizeof sql, kObjects, "index");
  EXPECT_EQ(raw.rows(sql), (Strings{"cache_expiry", "flows_incomplete", "queue_ready",
                                    "queue_started", "steps_by_key"}));
  // The schema version is stored as the text '1', not an integer, and there is exactly one meta
  // row.
  EXPECT_EQ(raw.rows("SELECT key, value, typeof(value) FROM vorn_meta"),
            (Strings{"schema_version|1|text"}));
  EXPECT_EQ(raw.rows("PRAGMA journal_mode"), (Strings{"wal"}));
}

// Expiry is the write time plus the ttl: at clock 1000, ttls of 100 and 500 expire at 1100 and
// 1500 and are purged by an open at 1500, while 501 (1501) survives. Flows and the meta row are
// kept.
TEST_F(SqliteJournalTest, ReopenKeepsRowsAndPurgesOnlyExpiredCache) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    begin(*j, "f1");
    ASSERT_TRUE(j->put_cache("gone-early", {1}, 100).ok());  // expires 1100
    ASSERT_TRUE(j->put_cache("gone-now", {2}, 500).ok());    // expires 1500
    ASSERT_TRUE(j->put_cache("kept", {3}, 501).ok());        // expires 1501
  }
  // Moved only after the first journal is closed, so only the second open sees 1500.
  clock_->set_wall_ms(1500);
  auto j = open();
  ASSERT_TRUE(j);
  RawDb raw(db_path());
  EXPECT_EQ(raw.rows("SELECT key FROM cache ORDER BY key"), (Strings{"kept"}));
  EXPECT_EQ(raw.rows("SELECT flow_id FROM flows"), (Strings{"f1"}));
  EXPECT_EQ(raw.rows("SELECT count(*) FROM vorn_meta"), (Strings{"1"}));
}

// A journal holds responses and idempotency keys: a new one, and its -wal and -shm files,
// are readable by their owner only; an existing file keeps the mode its owner gave it.
TEST_F(SqliteJournalTest, NewJournalFilesAreTheOwnersOnly) {
  // Each case sets the process umask before open: a new file is owner read/write whatever the
  // umask, even 0 or 022, while a file that already exists keeps the mode it was given.
  struct Case {
    mode_t umask;
    std::optional<std::filesystem::perms> existing;
    std::filesystem::perms expected;
  };
  using P = std::filesystem::perms;
  const P owner_rw = P::owner_read | P::owner_write;
  const Case cases[] = {
      {022, std::nullopt, owner_rw},
      {0, std::nullopt, owner_rw},
      {077, std::nullopt, owner_rw},
      {022, owner_rw | P::group_read, owner_rw | P::group_read},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory, so a file left by the previous case is never taken
    // as existing.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    if (c.existing) {
      // An empty file is created and given its mode before open, so the journal finds an existing
      // file.
      std::ofstream(db_path()).close();
      std::filesystem::permissions(db_path(), *c.existing);
    }
    // The umask is process-wide, so it is restored right after open and before any assertion can
    // leave the loop.
    const mode_t before = ::umask(c.umask);
    auto j = open();
    ::umask(before);
    ASSERT_TRUE(j);
    begin(*j, "f1");  // the write-ahead log and its index now exist
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path file = db_path().string() + suffix;
      EXPECT_EQ(std::filesystem::status(file).permissions(), c.expected)
          << file << " with umask " << c.umask;
    }
  }
}

// The missing parent directory is not created; SQLite's own open message comes back as a storage
// error.
TEST_F(SqliteJournalTest, OpeningInAMissingDirectoryIsAStorageError) {
  auto j = SqliteJournal::open(dir_.path() / "missing" / "journal.db", clock_);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().kind(), Error::Kind::kSqlite);
  EXPECT_EQ(j.error().text(), "journal storage error: unable to open database file");
}

// A file with a `flows` table of some other program, or whose vorn_meta lost its version,
// is not taken for a journal.
TEST_F(SqliteJournalTest, OpeningAFileWithoutASchemaVersionIsRefused) {
  // The first script has no vorn_meta at all, the second an empty one; both are reported as
  // version none.
  const char* const kForeign[] = {
      "CREATE TABLE flows (id INTEGER)",
      "CREATE TABLE flows (id INTEGER); CREATE TABLE vorn_meta (key TEXT, value TEXT)",
  };
  for (const char* script : kForeign) {
    SCOPED_TRACE(script);
    std::filesystem::remove(db_path());
    // The file is written by a raw connection, so it holds only the foreign schema when the
    // journal opens it.
    RawDb(db_path()).exec(script);
    auto j = SqliteJournal::open(db_path(), clock_);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().text(), "journal schema version none, this vorn reads version 1");
  }
}

// Deleting, moving or replacing the file under an open journal would leave its writes in
// a file nobody reads: every later operation fails naming the path, and the loss is
// logged once.
TEST_F(SqliteJournalTest, FileDeletedOrReplacedUnderAnOpenJournalIsRefused) {
  // Each act changes what the path names: removal unlinks it, rename moves the open file
  // elsewhere, and copy-then-rename puts a different file at the same path while the journal still
  // has the old one open.
  struct Case {
    const char* name;
    void (*act)(const std::filesystem::path& file);
  };
  const Case cases[] = {
      {"deleted", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
      {"moved away",
       [](const std::filesystem::path& file) {
         std::filesystem::rename(file, file.parent_path() / "elsewhere.db");
       }},
      {"replaced",
       [](const std::filesystem::path& file) {
         const auto copy = file.parent_path() / "copy.db";
         std::filesystem::copy_file(file, copy);
         std::filesystem::rename(copy, file);
       }},
  };
  const StepOutcome ok{StepKind::kEffect, 1, StepStatus::kOk, Bytes{1}, std::nullopt, 1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = dir_.path() / c.name;
    std::filesystem::create_directory(dir);
    const auto file = dir / "journal.db";
    // Constructed per case, so the single logged error is counted for this case alone.
    vorn::testing::LogCapture logs;
    auto j = SqliteJournal::open(file, clock_);
    ASSERT_TRUE(j.ok()) << j.error().text();
    begin(**j, "f");
    c.act(file);
    const std::string expected = "journal storage error: the journal file " + file.string() +
                                 " was deleted or replaced while open; nothing more is written "
                                 "to it";
    // Three rounds of a write and a read show that every later operation keeps failing with the
    // same text, while the loss is logged only once.
    for (int i = 0; i < 3; ++i) {
      auto recorded = (*j)->record_step_as("pid-1", "f", std::uint64_t(i), "k", ok);
      ASSERT_FALSE(recorded.ok());
      EXPECT_EQ(recorded.error().text(), expected);
      auto read = (*j)->get_flow("f");
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().text(), expected);
    }
    const auto logged = logs.with_message(
        "journal file deleted or replaced while open; no flow step can be recorded in it");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::kError);
    EXPECT_EQ(logged[0].fields.at("path"), file.string());
  }
}

// A small tmpfs mounted for the test's life (root only), so that the disk can really fill.
class SmallTmpfs {
 public:
  // Mounts a 1 MiB tmpfs; a failed mount, such as without root, is recorded rather than thrown so
  // that the test can skip.
  explicit SmallTmpfs(const std::filesystem::path& where) : where_(where) {
    std::filesystem::create_directory(where_);
    mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallTmpfs() {
    // MNT_DETACH detaches the mount lazily, so the unmount does not fail on files still open
    // there.
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

// Writes that fail on a full disk leave no transaction open behind them: once space
// returns, the next write is committed (seen by another connection).
TEST_F(SqliteJournalTest, WritesResumeOnceAFullDiskHasSpaceAgain) {
  SmallTmpfs disk(dir_.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const auto file = dir_.path() / "disk" / "journal.db";
  const auto filler = dir_.path() / "disk" / "filler";
  {
    auto j = SqliteJournal::open(file, clock_);
    ASSERT_TRUE(j.ok()) << j.error().text();
    begin(**j, "f");
    ASSERT_TRUE((*j)->acquire_lease("f", "pid-1", 60'000).ok());
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(64 * 1024, 'x');
      // Writes 64 KiB blocks until a write or flush fails, which leaves the tmpfs full.
      while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
      }
    }
    // Each step carries 16 KiB of output, so its write needs fresh space on the full disk.
    const StepOutcome big{
        StepKind::kEffect, 1, StepStatus::kOk, Bytes(16 * 1024, 7), std::nullopt, 1, 2};
    int failed = 0;
    for (int i = 0; i < 8; ++i) {
      auto recorded = (*j)->record_step_as("pid-1", "f", std::uint64_t(i), "k", big);
      if (!recorded.ok()) {
        ++failed;
        EXPECT_TRUE(recorded.error().text().starts_with("journal storage error: "))
            << recorded.error().text();
      }
    }
    // Not every write has to fail, but at least one must, showing the disk really was full.
    EXPECT_GT(failed, 0);
    std::filesystem::remove(filler);
    // seq values 100 to 102 keep these rows apart from any step that committed before the disk
    // filled, so the count below sees only writes made after space returned.
    for (int i = 100; i < 103; ++i) {
      auto recorded = (*j)->record_step_as("pid-1", "f", std::uint64_t(i), "k", big);
      EXPECT_TRUE(recorded.ok()) << recorded.error().text();
    }
    // A separate connection sees only committed rows, so three rows show that no failed write left
    // its transaction open.
    RawDb other(file);
    EXPECT_EQ(other.rows("SELECT count(*) FROM steps WHERE seq >= 100"), (Strings{"3"}));
  }
}

// Leases are taken at wall time 0, so each duration equals its expiry. With now = 1000, expiry 999
// is expired and 1000 is live, so the split is expiry < now; the unleased flow counts as expired,
// the completed one is in neither list, and both lists are in flow id order.
TEST_F(SqliteJournalTest, IncompleteFlowsSplitAtNow) {
  auto j = open();
  ASSERT_TRUE(j);
  clock_->set_wall_ms(0);
  // Created out of id order to show the ordering.
  for (const char* id : {"e-later", "d-live", "c-now", "b-expired", "a-free", "z-done"}) {
    begin(*j, id);
  }
  ASSERT_TRUE(j->acquire_lease("b-expired", "p", 999).ok());  // expires 999 = now - 1
  ASSERT_TRUE(j->acquire_lease("c-now", "p", 1000).ok());     // expires 1000 = now
  ASSERT_TRUE(j->acquire_lease("d-live", "p", 1001).ok());
  ASSERT_TRUE(j->acquire_lease("e-later", "p", 5000).ok());
  ASSERT_TRUE(j->complete_flow("z-done", FlowStatus::kFailed).ok());
  clock_->set_wall_ms(1000);

  auto ids = [](const std::vector<FlowDescriptor>& flows) {
    Strings out;
    for (const auto& f : flows) out.push_back(f.flow_id);
    return out;
  };
  // true selects flows whose lease is absent or expired; false selects those whose lease is still
  // live.
  auto expired = j->incomplete_flows(true);
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(ids(*expired), (Strings{"a-free", "b-expired"}));
  auto live = j->incomplete_flows(false);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(ids(*live), (Strings{"c-now", "d-live", "e-later"}));
}

// Each case uses a new flow leased by pid-1 at 1000 for 100 ms (expiry 1100), then a second
// acquire at time `at`. Another holder succeeds only strictly after 1100, the same holder renews,
// and completed or dead flows are never leased. A grant sets holder, expiry at + 250 and
// updated_at; a refusal leaves the row unchanged.
TEST_F(SqliteJournalTest, AcquireLeaseRules) {
  struct Case {
    const char* name;
    FlowStatus status;  // of the flow when the second holder tries
    std::int64_t at;    // the first holder's lease expires at 1100
    const char* holder;
    bool acquired;
  };
  const Case cases[] = {
      {"other holder, live lease", FlowStatus::kRunning, 1050, "pid-2", false},
      {"other holder, expires now", FlowStatus::kRunning, 1100, "pid-2", false},
      {"other holder, expired", FlowStatus::kRunning, 1101, "pid-2", true},
      {"same holder renews", FlowStatus::kRunning, 1050, "pid-1", true},
      {"completed flow", FlowStatus::kCompleted, 1200, "pid-2", false},
      {"dead flow", FlowStatus::kDead, 1200, "pid-2", false},
  };
  auto j = open();
  ASSERT_TRUE(j);
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(n++);
    // Reset before each begin so that every first lease expires at 1100.
    clock_->set_wall_ms(1000);
    begin(*j, id);
    auto first = j->acquire_lease(id, "pid-1", 100);
    ASSERT_TRUE(first.ok() && *first) << c.name;
    if (c.status != FlowStatus::kRunning) {
      ASSERT_TRUE(j->complete_flow(id, c.status).ok());
    }
    FlowDescriptor before = flow(*j, id);
    clock_->set_wall_ms(c.at);
    auto got = j->acquire_lease(id, c.holder, 250);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.acquired) << c.name;
    FlowDescriptor after = flow(*j, id);
    if (c.acquired) {
      EXPECT_EQ(after.lease_holder, std::optional<std::string>(c.holder)) << c.name;
      EXPECT_EQ(after.lease_expires, std::optional<std::int64_t>(c.at + 250)) << c.name;
      EXPECT_EQ(after.updated_at, c.at) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
    }
  }
  // A flow that does not exist is a refusal, not an error.
  auto missing = j->acquire_lease("missing", "pid-1", 100);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// now = max - 10 plus the largest uint64 duration would overflow; the expiry is clamped to the
// int64 maximum.
TEST_F(SqliteJournalTest, DurationsSaturate) {
  auto j = open();
  ASSERT_TRUE(j);
  begin(*j, "f");
  clock_->set_wall_ms(std::numeric_limits<std::int64_t>::max() - 10);
  auto got = j->acquire_lease("f", "pid-1", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(flow(*j, "f").lease_expires, std::numeric_limits<std::int64_t>::max());
}

// Written at 1000 with ttl 500, the entry expires at 1500: a read at 1499 sees it, a read at 1500
// does not, and the expired row stays in the table.
TEST_F(SqliteJournalTest, CacheExpiresAtExactlyExpiresAt) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->put_cache("k", {1}, 500).ok());
  clock_->set_wall_ms(1499);
  auto live = j->get_cache("k");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(*live, std::optional<Bytes>(Bytes{1}));
  clock_->set_wall_ms(1500);
  auto expired = j->get_cache("k");
  ASSERT_TRUE(expired.ok());
  EXPECT_FALSE(expired->has_value());
  RawDb raw(db_path());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM cache"), (Strings{"1"}));  // not deleted by reads

  ASSERT_TRUE(j->put_cache("k", {2}, 10).ok());  // replaces value and expiry
  auto replaced = j->get_cache("k");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, std::optional<Bytes>(Bytes{2}));
  auto missing = j->get_cache("other");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// A value of the wrong storage type, which SQLite's loose typing lets other tools write.
TEST_F(SqliteJournalTest, UnreadableColumnFailsTheRead) {
  auto j = open();
  ASSERT_TRUE(j);
  begin(*j, "good");
  RawDb raw(db_path());
  // ignore_check_constraints lets these rows bypass the table's checks: row 1 holds an unknown
  // kind, row 4 holds text in the integer attempt column.
  raw.exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO steps VALUES ('good', 1, 'k1', 'bogus', 1, 'ok', NULL, NULL, 1, 2);"
      "INSERT INTO steps VALUES ('good', 4, 'k4', 'effect', 'many', 'ok', NULL, NULL, 1, 2);");
  const std::string unreadable =
      "journal storage error: column 2 (attempt) has storage type text, expected integer";
  // A single-row read fails on the column's storage type before any value conversion.
  auto at = j->step_at("good", 4);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error().text(), unreadable);
  auto all = j->steps_for_flow("good");
  ASSERT_FALSE(all.ok());
  // Rows are all read before any is converted, so the unreadable row 4 is reported
  // ahead of the out-of-contract row 1.
  EXPECT_EQ(all.error().text(), unreadable);
}

// A live step costs what its writes cost only while the statements compile, on the
// journal's own connection settings, to programs without temporary b-trees: SQLite builds
// one (OpenEphemeral) per `IN (...)` check list on every execution otherwise.
TEST_F(SqliteJournalTest, StatementsCompileWithoutTemporaryBTrees) {
  // Opening creates the schema in the file, which the EXPLAIN queries below compile against.
  ASSERT_TRUE(open());
  // Counts OpenEphemeral opcodes in the EXPLAIN listing, where each row comes back as its columns
  // joined by '|'.
  auto ephemeral_tables = [](RawDb& db, std::string_view sql) {
    int count = 0;
    for (const std::string& row : db.rows("EXPLAIN " + std::string(sql))) {
      if (row.find("|OpenEphemeral|") != std::string::npos) ++count;
    }
    return count;
  };
  namespace q = sqlite_sql;
  const std::pair<const char*, std::string_view> statements[] = {
      {"record_step", q::kRecordStepSql},
      {"finish_step", q::kFinishStepSql},
      {"complete_flow_as", q::kCompleteFlowAsSql},
      {"complete_flow", q::kCompleteFlowSql},
      {"begin_flow", q::kBeginFlowSql},
      {"acquire_lease", q::kAcquireLeaseSql},
      {"take_over_lease", q::kTakeOverLeaseSql},
      {"step_at", q::kStepAtSql},
      {"last_seq", q::kLastSeqSql},
      {"get_flow", q::kGetFlowSql},
      {"put_cache", q::kPutCacheSql},
      {"get_cache", q::kGetCacheSql},
  };
  RawDb journal_settings(db_path());
  journal_settings.exec(kSqliteConnectionPragmas);
  for (const auto& [name, sql] : statements) {
    EXPECT_EQ(ephemeral_tables(journal_settings, sql), 0) << name;
  }
  // What the settings buy: with the checks enforced, the step upsert builds four.
  RawDb plain(db_path());
  EXPECT_EQ(ephemeral_tables(plain, q::kRecordStepSql), 4);
}

}  // namespace
}  // namespace vorn::journal
