#include "journal/pg_group_commit.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace vorn::journal {
namespace {

// The bytes of a statement's first parameter (empty for none, or for NULL).
std::string_view first_parameter(const PgParams& params) {
  if (params.size() == 0 || params.values()[0] == nullptr) return {};
  return std::string_view(params.values()[0], static_cast<std::size_t>(params.lengths()[0]));
}

}  // namespace

Result<std::uint64_t, Error> PgGroupCommit::commit(const char* sql, const PgParams& params) {
  Write write{PgStatement{sql, &params}, false, std::nullopt};
  std::uint64_t seen;
  {
    MutexLock lock(mu_);
    waiting_.push_back(&write);
    seen = idle_events_;
  }
  const PgWorker::Job lead_here = [this](PgConnection& conn) { lead(conn); };
  for (;;) {
    // The first idle lane runs the waiting writes, this one among them unless another
    // caller's batch has taken it meanwhile.
    bool every_lane_gone = true;
    for (PgWorker* lane : lanes_) {
      if (lane->run_here(lead_here)) {
        every_lane_gone = false;
        break;
      }
      if (!lane->gone()) every_lane_gone = false;
    }
    MutexLock lock(mu_);
    if (write.result) return *std::move(write.result);
    if (!write.taken && every_lane_gone) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &write));
      return Error::worker_gone();
    }
    // Every lane was busy, or another caller's batch has taken this write: wait for its
    // result, or for a lane to come free after the lanes were last tried.
    lock.wait(changed_, [&] {
      mu_.assert_held();
      return write.result.has_value() || (!write.taken && idle_events_ != seen);
    });
    if (write.result) return *std::move(write.result);
    seen = idle_events_;
  }
}

std::size_t PgGroupCommit::waiting() {
  MutexLock lock(mu_);
  return waiting_.size();
}

void PgGroupCommit::worker_idle() {
  {
    MutexLock lock(mu_);
    ++idle_events_;
  }
  changed_.notify_all();
}

void PgGroupCommit::lead(PgConnection& conn) {
  std::vector<Write*> batch;
  {
    MutexLock lock(mu_);
    const auto n = static_cast<std::ptrdiff_t>(std::min(waiting_.size(), kMaxBatch));
    batch.assign(waiting_.begin(), waiting_.begin() + n);
    waiting_.erase(waiting_.begin(), waiting_.begin() + n);
    for (Write* w : batch) w->taken = true;
  }
  if (batch.empty()) return;
  std::stable_sort(batch.begin(), batch.end(), [](const Write* a, const Write* b) {
    return first_parameter(*a->statement.params) < first_parameter(*b->statement.params);
  });
  std::vector<Result<std::uint64_t, Error>> results;
  try {
    results = run(conn, batch);
  } catch (...) {
    // The lane ends (a job that throws ends its worker); its writers must not wait on.
    {
      MutexLock lock(mu_);
      for (Write* w : batch) w->result.emplace(Error::worker_gone());
    }
    changed_.notify_all();
    throw;
  }
  {
    MutexLock lock(mu_);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result.emplace(std::move(results[i]));
  }
  changed_.notify_all();
}

std::vector<Result<std::uint64_t, Error>> PgGroupCommit::run(PgConnection& conn,
                                                             const std::vector<Write*>& batch) {
  std::vector<std::optional<Result<std::uint64_t, Error>>> results(batch.size());
  std::vector<std::size_t> todo(batch.size());  // indexes into batch, in order
  for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  std::vector<PgStatement> statements;
  while (!todo.empty()) {
    statements.clear();
    for (std::size_t i : todo) statements.push_back(batch[i]->statement);
    auto ran = conn.exec_batch(statements);
    if (ran.ok()) {
      for (std::size_t k = 0; k < todo.size(); ++k) results[todo[k]].emplace((*ran)[k]);
      break;
    }
    PgBatchFailure failure = std::move(ran).error();
    if (!failure.statement) {
      for (std::size_t i : todo) results[i].emplace(failure.error);
      break;
    }
    // That statement's own failure. The server rolled the others back (or never ran them):
    // they go again, without it.
    results[todo[*failure.statement]].emplace(std::move(failure.error));
    todo.erase(todo.begin() + static_cast<std::ptrdiff_t>(*failure.statement));
  }
  std::vector<Result<std::uint64_t, Error>> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(*std::move(r));
  return out;
}

}  // namespace vorn::journal
