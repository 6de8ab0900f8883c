#ifndef VORN_TESTS_JOURNAL_BLOCKED_WORKERS_H_
#define VORN_TESTS_JOURNAL_BLOCKED_WORKERS_H_

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../support/eventually.h"
#include "../support/raw_pg.h"
#include "journal/postgres_journal.h"

namespace vorn::journal::testing {

// The sessions of the current database waiting for a lock, as text.
inline std::string lock_waiters(vorn::testing::RawPg& db) {
  return db.value(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "wait_event_type = 'Lock'");
}

// Keeps every worker of a PostgreSQL journal busy: a connection of its own holds the row
// of flow `flow_id` locked, and one write per worker (complete_flow of that flow) waits
// for it, each started once the one before is waiting, so that each holds a worker of its
// own. Writes handed to the journal meanwhile wait for a worker; release() lets the
// blocked writes finish, and the workers take up what waits.
class BlockedWorkers {
 public:
  BlockedWorkers(const std::string& location, std::shared_ptr<PostgresJournal> journal,
                 const std::string& flow_id)
      : locker_(location) {
    locker_.exec("BEGIN");
    locker_.exec("SELECT 1 FROM flows WHERE flow_id = '" + flow_id + "' FOR UPDATE");
    for (std::size_t i = 0; i < PostgresJournal::kWorkers; ++i) {
      writes_.push_back(std::async(std::launch::async, [journal, flow_id] {
        return journal->complete_flow(flow_id, FlowStatus::kFailed).ok();
      }));
      const std::string waiting = std::to_string(i + 1);
      EXPECT_TRUE(vorn::testing::eventually([&] { return lock_waiters(locker_) == waiting; }))
          << "blocked writes: " << lock_waiters(locker_) << ", expected " << waiting;
    }
  }
  ~BlockedWorkers() { (void)release(); }
  BlockedWorkers(const BlockedWorkers&) = delete;
  BlockedWorkers& operator=(const BlockedWorkers&) = delete;

  // Ends the lock; whether every blocked write then succeeded.
  bool release() {
    if (released_) return true;
    released_ = true;
    locker_.exec("COMMIT");
    bool all = true;
    for (auto& write : writes_) all = write.get() && all;
    return all;
  }

 private:
  vorn::testing::RawPg locker_;
  std::vector<std::future<bool>> writes_;
  bool released_ = false;
};

}  // namespace vorn::journal::testing

#endif  // VORN_TESTS_JOURNAL_BLOCKED_WORKERS_H_
