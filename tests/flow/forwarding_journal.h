/*
 * A test double for the journal interface that holds another journal and hands each call to it,
 * returning that journal's result or error unchanged. Tests derive from it and override only the
 * operation they want to hold back or fail, such as lease renewal, while every other method shown
 * keeps reaching the real store. It shares ownership of the inner journal, so that journal stays
 * open for as long as the wrapper lives, even if the test drops its own pointer. The wrapper keeps
 * no state of its own, so it adds no locking or ordering beyond what the inner journal has.
 */
#ifndef VORN_TESTS_FLOW_FORWARDING_JOURNAL_H_
#define VORN_TESTS_FLOW_FORWARDING_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/journal.h"

namespace vorn::flow::testing {

// A real journal behind a wrapper that passes every operation straight through, for tests
// that hold back or fail one kind of operation (a stalled renewal, a failed read) while
// everything else reaches the real store.
class ForwardingJournal : public journal::Journal {
 public:
  // The inner journal is taken by shared pointer and kept for the wrapper's whole life; a null
  // pointer is not checked here and would fail on the first forwarded call.
  explicit ForwardingJournal(std::shared_ptr<journal::Journal> inner) : inner_(std::move(inner)) {}

  Result<journal::FlowId, journal::Error> begin_flow(const journal::NewFlow& flow) override {
    return inner_->begin_flow(flow);
  }
  // Arguments are passed as received, so the holder check on a step write is done entirely by the
  // inner journal.
  Result<bool, journal::Error> record_step_as(const journal::ProcessId& holder,
                                              const journal::FlowId& flow_id, std::uint64_t seq,
                                              const journal::StepKey& step_key,
                                              const journal::StepOutcome& outcome) override {
    return inner_->record_step_as(holder, flow_id, seq, step_key, outcome);
  }
  Result<std::optional<journal::KeyedStep>, journal::Error> step_at(const journal::FlowId& flow_id,
                                                                    std::uint64_t seq) override {
    return inner_->step_at(flow_id, seq);
  }
  // The paging arguments reach the inner journal untouched, so any clamping of `limit` or
  // treatment of a zero limit is the inner journal's.
  Result<std::vector<journal::SeqStep>, journal::Error> steps_after(const journal::FlowId& flow_id,
                                                                    std::uint64_t after_seq,
                                                                    std::uint32_t limit) override {
    return inner_->steps_after(flow_id, after_seq, limit);
  }
  Result<std::optional<journal::FlowDescriptor>, journal::Error> get_flow(
      const journal::FlowId& flow_id) override {
    return inner_->get_flow(flow_id);
  }
  Result<std::optional<std::uint64_t>, journal::Error> last_seq(
      const journal::FlowId& flow_id) override {
    return inner_->last_seq(flow_id);
  }
  Status<journal::Error> complete_flow(const journal::FlowId& flow_id,
                                       journal::FlowStatus status) override {
    return inner_->complete_flow(flow_id, status);
  }
  // Holder-checked completion forwards like the unchecked one above; the boolean from the inner
  // journal is returned as is.
  Result<bool, journal::Error> complete_flow_as(const journal::ProcessId& holder,
                                                const journal::FlowId& flow_id,
                                                journal::FlowStatus status) override {
    return inner_->complete_flow_as(holder, flow_id, status);
  }
  Result<std::vector<journal::FlowDescriptor>, journal::Error> incomplete_flows(
      bool expired) override {
    return inner_->incomplete_flows(expired);
  }
  // The lease methods from here down are the usual targets for an override: a subclass can wait,
  // fail or count here without touching the step or flow methods.
  Result<bool, journal::Error> acquire_lease(const journal::FlowId& flow_id,
                                             const journal::ProcessId& holder,
                                             std::uint64_t ttl_ms) override {
    return inner_->acquire_lease(flow_id, holder, ttl_ms);
  }
  Result<bool, journal::Error> take_over_lease(const journal::FlowId& flow_id,
                                               const journal::ProcessId& expected_holder,
                                               const journal::ProcessId& new_holder,
                                               std::uint64_t ttl_ms) override {
    return inner_->take_over_lease(flow_id, expected_holder, new_holder, ttl_ms);
  }
  // Only the inner journal decides which of `flow_ids` were renewed; the wrapper returns its list
  // without filtering or reordering it.
  Result<std::vector<journal::FlowId>, journal::Error> renew_leases(
      const journal::ProcessId& holder, std::uint64_t ttl_ms,
      const std::vector<journal::FlowId>& flow_ids) override {
    return inner_->renew_leases(holder, ttl_ms, flow_ids);
  }
  Status<journal::Error> put_cache(const journal::CacheKey& key, const journal::Bytes& value,
                                   std::uint64_t ttl_ms) override {
    return inner_->put_cache(key, value, ttl_ms);
  }
  Result<std::optional<journal::Bytes>, journal::Error> get_cache(
      const journal::CacheKey& key) override {
    return inner_->get_cache(key);
  }
  Result<bool, journal::Error> reopen_flow(const journal::FlowId& flow_id) override {
    return inner_->reopen_flow(flow_id);
  }
  Result<bool, journal::Error> revive_flow(const journal::FlowId& flow_id) override {
    return inner_->revive_flow(flow_id);
  }
  // Finishing a step is forwarded separately from recording one, so an override of one leaves the
  // other reaching the real store.
  Result<bool, journal::Error> finish_step_as(const journal::ProcessId& holder,
                                              const journal::FlowId& flow_id, std::uint64_t seq,
                                              const journal::StepKey& step_key,
                                              const journal::StepOutcome& outcome) override {
    return inner_->finish_step_as(holder, flow_id, seq, step_key, outcome);
  }
  Result<bool, journal::Error> enqueue_flow(const journal::FlowId& flow_id) override {
    return inner_->enqueue_flow(flow_id);
  }
  // Queue claims, releases and listings below pass through as well, so queue-driven tests see the
  // real store's rows.
  Result<std::vector<journal::FlowId>, journal::Error> claim_queued(
      const journal::QueueClaim& claim) override {
    return inner_->claim_queued(claim);
  }
  Result<bool, journal::Error> release_until(const journal::ProcessId& holder,
                                             const journal::FlowId& flow_id,
                                             std::uint64_t delay_ms) override {
    return inner_->release_until(holder, flow_id, delay_ms);
  }
  Result<std::vector<journal::FlowId>, journal::Error> queued_flows(
      std::string_view entrypoint) override {
    return inner_->queued_flows(entrypoint);
  }
  Result<journal::CancelResult, journal::Error> cancel_flow(
      const journal::FlowId& flow_id) override {
    return inner_->cancel_flow(flow_id);
  }
  Result<std::vector<journal::ListedFlow>, journal::Error> list_flows(
      const journal::FlowListQuery& query) override {
    return inner_->list_flows(query);
  }
  Result<std::optional<journal::ListedFlow>, journal::Error> listed_flow(
      const journal::FlowId& flow_id) override {
    return inner_->listed_flow(flow_id);
  }
  Result<std::vector<journal::FlowDescriptor>, journal::Error> flows_by_entrypoint(
      std::string_view entrypoint) override {
    return inner_->flows_by_entrypoint(entrypoint);
  }
  Result<std::vector<journal::KeyedStep>, journal::Error> steps_for_flow(
      const journal::FlowId& flow_id) override {
    return inner_->steps_for_flow(flow_id);
  }

 protected:
  // Protected so that subclasses can reach the real store after doing their own work; the pointer
  // is const, so it cannot be swapped after construction.
  const std::shared_ptr<journal::Journal> inner_;
};

}  // namespace vorn::flow::testing

#endif  // VORN_TESTS_FLOW_FORWARDING_JOURNAL_H_
