/*
 * Checks how stored flows are listed and labelled as users see them. `list_flows_as_shown` pages
 * through the journal with a `FlowListQuery` and keeps the rows matching a `ShownFilter`. It must
 * tell apart flows that share a stored status, such as running flows that are held and those that
 * are only pending. `shown_flow_status` maps a descriptor, whether its lease is live and whether
 * it was cancelled to the shown word. The fixture builds flows of each kind through the journal
 * and records the expected ids per filter, newest first; `paged` then walks the listing by keyset
 * until a page comes back short.
 */
#include "flow/flow_listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "flow/process_holder.h"
#include "flow_test_util.h"

namespace vorn::flow::testing {
namespace {

using journal::FlowStatus;

// This process's pid with another start time: a holder of this host and lineage that has
// ended, as a reused pid shows an earlier process.
std::string ended_holder() {
  // Assumes this process's own holder text parses. Adding one to start_ticks keeps the pid, host
  // and lineage but changes the start time.
  const HolderParts me = *parse_holder(process_holder());
  return holder_text(me.pid, me.host,
                     std::string(me.lineage) + "-" + std::to_string(me.start_ticks + 1));
}

class FlowListingTest : public FlowTest {
 protected:
  // Flows "f000" to "f{n-1}" in turn: held by this process, held by an ended holder,
  // never leased, completed, dead, cancelled; each kind's ids newest first (the listing's
  // order).
  void make_flows(int n) {
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "f%03d", i);
      ASSERT_TRUE(journal_->begin_flow(journal::NewFlow{id, "py:m:f", "h", std::nullopt}).ok());
      // Case 3 falls to the default and is completed; no list is kept for completed flows, since
      // no filter for them is checked.
      switch (i % 6) {
        case 0:
          ASSERT_TRUE(*journal_->acquire_lease(id, process_holder(), kLease));
          // Inserting at the front builds each list newest first, the listing's order.
          held_.insert(held_.begin(), id);
          break;
        case 1:
          // The stored lease is live, but its holder's process has ended, so the flow counts as
          // pending, like the never-leased case 2.
          ASSERT_TRUE(*journal_->acquire_lease(id, ended_holder(), kLease));
          pending_.insert(pending_.begin(), id);
          break;
        case 2:
          pending_.insert(pending_.begin(), id);
          break;
        case 4:
          ASSERT_TRUE(journal_->complete_flow(id, FlowStatus::kDead).ok());
          dead_.insert(dead_.begin(), id);
          break;
        case 5:
          ASSERT_TRUE(*journal_->acquire_lease(id, process_holder(), kLease));
          ASSERT_TRUE(*journal_->cancel_flow(id) == journal::CancelResult::kCancelled);
          cancelled_.insert(cancelled_.begin(), id);
          break;
        default:
          ASSERT_TRUE(journal_->complete_flow(id, FlowStatus::kCompleted).ok());
      }
    }
  }

  // Every page of `limit` rows, each after the last of the one before, until one is short.
  std::vector<std::string> paged(ShownFilter filter, std::uint32_t limit) {
    std::vector<std::string> out;
    journal::FlowListQuery query;
    query.limit = limit;
    // Each next query starts before the last row's (created_at, flow_id) pair. A page shorter than
    // the limit ends the walk, so a total that is an exact multiple of the limit costs one extra,
    // empty fetch.
    while (true) {
      auto page = list_flows_as_shown(*journal_, query, filter);
      EXPECT_TRUE(page.ok());
      // On an error the ids gathered so far are returned, so the comparison fails instead of
      // looping forever.
      if (!page.ok()) return out;
      for (const auto& row : *page) out.push_back(row.flow.flow_id);
      if (page->size() < limit) return out;
      query.before = std::pair{page->back().flow.created_at, page->back().flow.flow_id};
    }
  }

  std::vector<std::string> held_, pending_, dead_, cancelled_;
};

TEST_F(FlowListingTest, SharedStoredStatusesAreToldApartAcrossFullPages) {
  make_flows(400);  // more rows of each kind than one fetch from the journal holds
  struct Case {
    ShownFilter filter;
    std::uint32_t limit;
    const std::vector<std::string>* expected;
  };
  // Of the 400 flows, 67 are held, 134 are pending (67 with an ended holder, 67 never leased), 66
  // are dead and 66 are cancelled. Limit 7 walks pending in 20 fetches: 19 full pages and one of a
  // single row. Limit 1000 takes a whole kind in one page.
  for (const Case& c :
       {Case{ShownFilter::kPending, 7, &pending_}, Case{ShownFilter::kPending, 150, &pending_},
        Case{ShownFilter::kHeld, 7, &held_}, Case{ShownFilter::kHeld, 1000, &held_},
        Case{ShownFilter::kDead, 9, &dead_}, Case{ShownFilter::kCancelled, 9, &cancelled_},
        Case{ShownFilter::kCancelled, 1000, &cancelled_}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.filter)) + "/" + std::to_string(c.limit));
    EXPECT_EQ(paged(c.filter, c.limit), *c.expected);
  }
  // A default query, with no limit set, returns all 134 pending flows in one call.
  journal::FlowListQuery all;
  auto pending = list_flows_as_shown(*journal_, all, ShownFilter::kPending);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->size(), pending_.size());
  // A limit of 0 yields an empty page; it does not mean "no limit".
  all.limit = 0;
  EXPECT_TRUE(list_flows_as_shown(*journal_, all, ShownFilter::kHeld)->empty());
}

TEST_F(FlowListingTest, ShownStatusNamesPendingAndCancelledFlows) {
  const std::string me = process_holder();
  struct Case {
    const char* name;
    FlowStatus status;
    std::optional<std::string> holder;
    bool lease_live;
    std::string_view shown;
    bool cancelled = false;
  };
  // Only kRunning is split by the lease: a live lease whose holder's process runs shows "running";
  // an ended holder, a lapsed lease or no lease shows "pending". "pid-1" does not have the parsed
  // holder form, so its process cannot be checked and a live lease counts as running. The
  // cancelled flag turns kDead into "cancelled" but leaves a revived kFailed flow "failed".
  const std::vector<Case> cases = {
      {"held live", FlowStatus::kRunning, me, true, "running"},
      {"held by an ended holder", FlowStatus::kRunning, ended_holder(), true, "pending"},
      {"lapsed", FlowStatus::kRunning, me, false, "pending"},
      {"never leased", FlowStatus::kRunning, std::nullopt, false, "pending"},
      {"held by an earlier shape of holder", FlowStatus::kRunning, "pid-1", true, "running"},
      {"failed", FlowStatus::kFailed, std::nullopt, false, "failed"},
      {"completed", FlowStatus::kCompleted, std::nullopt, false, "completed"},
      {"dead", FlowStatus::kDead, std::nullopt, false, "dead"},
      {"cancelled", FlowStatus::kDead, me, false, "cancelled", true},
      {"revived after a cancel", FlowStatus::kFailed, std::nullopt, false, "failed", true},
  };
  for (const Case& c : cases) {
    journal::FlowDescriptor flow;
    flow.status = c.status;
    flow.lease_holder = c.holder;
    // Only status and lease_holder are set; every other descriptor field keeps its default.
    EXPECT_EQ(shown_flow_status(flow, c.lease_live, c.cancelled), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace vorn::flow::testing
