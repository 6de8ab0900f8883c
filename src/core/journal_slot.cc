/*
 * Keeps one handle's journal behind a shared lock. journal() reads it, and attach() and select()
 * both install through swap_in(), which swaps under the writer lock and numbers each change.
 * select() opens the new backend outside the lock and skips reopening when the backend last
 * selected is the same one. In both paths the previous journal is released only after the lock is
 * dropped. ForkLocks holds mu_ across a fork and rebuilds it in the child.
 */
#include "core/journal_slot.h"

#include <new>
#include <utility>

#include "api/log.h"
#include "journal/open_journal.h"

namespace vorn::core {

void JournalSlot::ForkLocks::lock_for_fork() {
  slot.mu_.lock();
}

void JournalSlot::ForkLocks::unlock_in_parent() {
  slot.mu_.unlock();
}

void JournalSlot::ForkLocks::reset_in_child() {
  // Placement new builds a fresh, unlocked mutex over the one lock_for_fork left locked, instead
  // of unlocking it.
  new (&slot.mu_) SharedMutex();
}

std::shared_ptr<journal::Journal> JournalSlot::journal() const {
  ReaderLock lock(mu_);
  return journal_;
}

JournalSlot::Change JournalSlot::swap_in(std::shared_ptr<journal::Journal>& journal,
                                         std::optional<journal::JournalBackend> selected) {
  WriterLock lock(mu_);
  journal_.swap(journal);
  selected_ = std::move(selected);
  // The pre-increment numbers the first change 1. The returned journal_ is the new journal, while
  // `journal` now holds the old one.
  return Change{journal_, ++changes_};
}

JournalSlot::Change JournalSlot::attach(std::shared_ptr<journal::Journal> journal) {
  Change change = swap_in(journal, std::nullopt);
  // `journal` now holds the previous one, released here outside the lock.
  return change;
}

Result<std::optional<JournalSlot::Change>, VornError> JournalSlot::select(
    const JournalLocation& location) {
  journal::JournalBackend backend = journal::JournalBackend::select(location.text);
  {
    ReaderLock lock(mu_);
    // An unchanged backend yields an empty optional, not an error, so the change counter stays
    // where it was.
    if (selected_ && selected_->same_as(backend)) return std::optional<Change>();
  }
  auto opened = journal::open(backend);
  if (!opened.ok()) return std::move(opened).error();
  if (backend.kind() == journal::JournalBackend::Kind::kSqlite) {
    VORN_LOG(kEngine, kDebug, "journal selected by policy", {"path", backend.path().string()});
  }
  std::shared_ptr<journal::Journal> previous = std::move(opened).value();
  Change change = swap_in(previous, std::move(backend));
  // Released outside the lock: closing a PostgreSQL journal waits for its workers.
  previous.reset();
  return std::optional<Change>(std::move(change));
}

}  // namespace vorn::core
