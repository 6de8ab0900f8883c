// The handle's journal slot: locations named by policies, journals attached directly.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../support/current_dir.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "../support/test_postgres.h"
#include "core/core_handle.h"
#include "core/journal_slot.h"
#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using vorn::testing::CurrentDir;
using vorn::testing::LogCapture;
using vorn::testing::TempDir;

constexpr char kSelected[] = "journal selected by policy";

Json journal_policy(const std::string& location) {
  return Json{{"journal", location}};
}

std::shared_ptr<CoreHandle> make_core(std::string journal_path = "") {
  CoreHandle::Options options;
  options.journal_path = std::move(journal_path);
  auto core = CoreHandle::create(std::move(options));
  EXPECT_TRUE(core.ok());
  return core.ok() ? *core : nullptr;
}

class CoreJournalTest : public ::testing::Test {
 protected:
  Status<VornError> configure(const Json& document) { return core_->configure(document); }
  std::shared_ptr<journal::Journal> journal() { return core_->journal(); }

  TempDir dir_;
  std::shared_ptr<CoreHandle> core_ = make_core();
};

TEST_F(CoreJournalTest, RelativeFileLocationOpensUnderTheWorkingDirectoryOnce) {
  fs::create_directory(dir_.path() / "app");
  CurrentDir cwd(dir_.path() / "app");
  LogCapture logs(log::Target::kEngine);
  EXPECT_EQ(journal(), nullptr);

  ASSERT_TRUE(configure(journal_policy("file:state/j.db")).ok());
  auto first = journal();
  ASSERT_NE(first, nullptr);
  const fs::path opened = fs::current_path() / "state" / "j.db";
  EXPECT_TRUE(fs::is_regular_file(opened));
  auto records = logs.with_message(kSelected);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kDebug);
  EXPECT_EQ(records[0].fields["path"], opened.string());

  // The same location, however it is spelt, keeps the open journal.
  for (const char* same : {"file:state/j.db", "file:state//j.db", "file:./state/./j.db"}) {
    ASSERT_TRUE(configure(journal_policy(same)).ok()) << same;
    EXPECT_EQ(journal(), first) << same;
  }
  ASSERT_TRUE(configure(Json::object()).ok());  // no journal key: the journal stays
  EXPECT_EQ(journal(), first);
  EXPECT_EQ(logs.with_message(kSelected).size(), 1u);

  // The same relative text from another working directory names another file.
  fs::create_directory(dir_.path() / "elsewhere");
  CurrentDir moved(dir_.path() / "elsewhere");
  ASSERT_TRUE(configure(journal_policy("file:state/j.db")).ok());
  EXPECT_NE(journal(), first);
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "elsewhere" / "state" / "j.db"));
}

TEST(JournalSlot, DirectlyAttachedJournalIsReplacedByTheFirstLocation) {
  TempDir dir;
  JournalSlot slot;
  const std::string path = (dir.path() / "j.db").string();
  const JournalLocation location{"file:" + path};
  auto attached = journal::SqliteJournal::open(path);
  ASSERT_TRUE(attached.ok());
  EXPECT_EQ(slot.attach(*attached).number, 1u);
  EXPECT_EQ(slot.journal(), *attached);

  // An attached journal records no location, so even its own file is opened anew.
  auto first = slot.select(location);
  ASSERT_TRUE(first.ok() && first->has_value());
  auto selected = slot.journal();
  EXPECT_NE(selected, *attached);
  EXPECT_EQ((*first)->journal, selected);
  EXPECT_EQ((*first)->number, 2u);
  auto again = slot.select(location);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());  // nothing changed
  EXPECT_EQ(slot.journal(), selected);

  // Attaching forgets the selected location again.
  EXPECT_EQ(slot.attach(*attached).number, 3u);
  ASSERT_TRUE(slot.select(location).ok());
  EXPECT_NE(slot.journal(), *attached);
  EXPECT_NE(slot.journal(), selected);
}

// The handle made with a journal path has it attached: the first policy naming a location
// replaces it, even when that location is the same file.
TEST(CoreJournal, TheJournalPathIsAttachedAndAPolicyLocationReplacesIt) {
  TempDir dir;
  const std::string path = (dir.path() / "j.db").string();
  auto core = make_core(path);
  ASSERT_TRUE(core);
  auto attached = core->journal();
  ASSERT_NE(attached, nullptr);
  ASSERT_TRUE(core->configure(journal_policy("file:" + path)).ok());
  EXPECT_NE(core->journal(), attached);
  EXPECT_NE(core->journal(), nullptr);
}

TEST_F(CoreJournalTest, FailedOpenChangesNothingAndWarnsOfNothing) {
  const std::string good = "file:" + (dir_.path() / "j.db").string();
  ASSERT_TRUE(configure(Json{{"journal", good}, {"target", {{"api", {{"timeout", "1s"}}}}}}).ok());
  auto before = journal();
  LogCapture logs(log::Target::kEngine);

  std::ofstream(dir_.path() / "file") << "not a directory";
  const std::string bad_path = (dir_.path() / "file" / "j.db").string();
  // A document with an inert breaker knob, whose warning comes only after the journal.
  const Json bad{{"journal", "file:" + bad_path},
                 {"target", {{"api", {{"breaker", {{"failures", 1}, {"window", "10s"}}}}}}}};
  auto failed = configure(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::kOperationFailed);
  EXPECT_EQ(failed.error().message,
            "could not open the policy-selected journal at " + bad_path +
                ": Not a directory (os error 20). Check the path and directory permissions, or "
                "drop the `journal` key to use the default .vorn/journal.db.");
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(core_->policy()->layer("api", "timeout"), Json("1s"));
  EXPECT_EQ(core_->policy()->layer("api", "breaker"), std::nullopt);
  EXPECT_TRUE(logs.all().empty());

  // The same document with a journal that opens is applied, warning and all.
  Json fixed = bad;
  fixed["journal"] = good;
  ASSERT_TRUE(configure(fixed).ok());
  EXPECT_EQ(journal(), before);
  EXPECT_NE(core_->policy()->layer("api", "breaker"), std::nullopt);
  ASSERT_EQ(logs.all().size(), 1u);
  EXPECT_EQ(logs.all()[0].level, log::Level::kWarn);
}

TEST_F(CoreJournalTest, PostgresLocationsCompareByTextAndAreNeverLogged) {
  VORN_REQUIRE_POSTGRES();
  vorn::testing::ScratchDatabase db;
  LogCapture logs(log::Target::kEngine);
  ASSERT_TRUE(configure(journal_policy(db.location())).ok());
  auto first = journal();
  EXPECT_NE(dynamic_cast<journal::PostgresJournal*>(first.get()), nullptr);
  ASSERT_TRUE(configure(journal_policy(db.location())).ok());
  EXPECT_EQ(journal(), first);
  // Another text for the same database is another location.
  ASSERT_TRUE(configure(journal_policy(db.location() + "?connect_timeout=5")).ok());
  EXPECT_NE(journal(), first);
  EXPECT_TRUE(logs.all().empty());
}

}  // namespace
}  // namespace vorn::core
