#ifndef VORN_CORE_JOURNAL_SLOT_H_
#define VORN_CORE_JOURNAL_SLOT_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "api/fork_guard.h"
#include "api/mutex.h"
#include "api/policy/journal_location.h"
#include "api/result.h"
#include "api/vorn_error.h"
#include "journal/journal.h"
#include "journal/journal_backend.h"

namespace vorn::core {

// The journal of one handle: attached when the handle is made (its journal path) or opened
// when a policy names a `journal` location; shared by the flows the handle opens, its
// persistent cache and its history reads. Whoever took the journal keeps it until they let
// go, whatever the slot holds meanwhile.
//
// Thread-safe. Its lock is a leaf (core/lock_order.h): held only to read or swap the slot,
// never while a journal opens or closes.
class JournalSlot {
 public:
  // A journal put into the slot, numbered in the order of the changes (from 1), so that
  // whoever is told of changes one after another can tell a late one (the engine's cache
  // store).
  struct Change {
    std::shared_ptr<journal::Journal> journal;
    std::uint64_t number = 0;
  };

  // The slot's journal, or null.
  std::shared_ptr<journal::Journal> journal() const;

  // Stores `journal` directly and forgets the location a policy selected, so that the next
  // policy naming one opens it anew.
  Change attach(std::shared_ptr<journal::Journal> journal);

  // Selects the backend `location` names and, unless it is the one a policy selected
  // already, opens it and swaps it in: absent when nothing changed. The open runs outside
  // the lock, so calls and flows go on meanwhile. Blocks while a newly named journal opens:
  // creating an SQLite file, or connecting to a PostgreSQL server (up to its connect
  // timeout, 10 s unless the location sets one). A failed open ("VORN-E040",
  // journal::open) leaves the slot as it was. An SQLite selection is logged at debug level
  // on the engine's logger ("journal selected by policy", field path); a PostgreSQL one is
  // not, so connection texts never reach the logs.
  Result<std::optional<Change>, VornError> select(const JournalLocation& location);

 private:
  // Swaps `journal` in, with the backend it was selected as (absent: attached), and
  // returns the change; the previous journal is released by the caller, outside the lock.
  Change swap_in(std::shared_ptr<journal::Journal>& journal,
                 std::optional<journal::JournalBackend> selected);

  mutable SharedMutex mu_;
  // The backend the last policy location selected; absent when the journal was attached
  // directly or there is none.
  std::optional<journal::JournalBackend> selected_ GUARDED_BY(mu_);
  std::shared_ptr<journal::Journal> journal_ GUARDED_BY(mu_);
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;

  // Takes mu_ around a fork, so that a child never inherits it held by a thread it does not
  // have.
  struct ForkLocks final : ForkGuarded {
    explicit ForkLocks(JournalSlot& s) : slot(s) {}
    void lock_for_fork() override NO_THREAD_SAFETY_ANALYSIS;
    void unlock_in_parent() override NO_THREAD_SAFETY_ANALYSIS;
    void reset_in_child() override NO_THREAD_SAFETY_ANALYSIS;
    JournalSlot& slot;
  };
  ForkLocks fork_locks_{*this};
};

}  // namespace vorn::core

#endif  // VORN_CORE_JOURNAL_SLOT_H_
