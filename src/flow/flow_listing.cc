#include "flow/flow_listing.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "flow/holder_liveness.h"

namespace vorn::flow {

bool flow_is_pending(const journal::FlowDescriptor& flow, bool lease_live) {
  if (flow.status != journal::FlowStatus::kRunning) return false;
  return !lease_live || !flow.lease_holder || holder_has_ended(*flow.lease_holder);
}

std::string_view shown_flow_status(const journal::FlowDescriptor& flow, bool lease_live) {
  return flow_is_pending(flow, lease_live) ? "pending" : journal::flow_status_text(flow.status);
}

Result<std::vector<journal::ListedFlow>, journal::Error> list_flows_as_shown(
    journal::Journal& journal, journal::FlowListQuery query, std::optional<RunningFilter> running) {
  if (!running) return journal.list_flows(query);
  const bool pending = *running == RunningFilter::kPending;
  query.status = journal::FlowStatus::kRunning;
  // A held flow has a live lease; a pending one may have a live lease of an ended holder.
  query.lease_live = pending ? std::nullopt : std::optional<bool>(true);
  const std::optional<std::uint32_t> wanted = query.limit;
  // The first fetch is the page itself (mostly all it takes); each further one doubles, up
  // to a bound, so that a journal mostly of the other kind costs few queries.
  constexpr std::uint32_t kMaxFetch = 1000;
  if (wanted) query.limit = std::max<std::uint32_t>(*wanted, 1);

  std::vector<journal::ListedFlow> out;
  while (true) {
    auto rows = journal.list_flows(query);
    if (!rows.ok()) return std::move(rows).error();
    const std::size_t fetched = rows->size();
    if (fetched > 0) {
      const journal::FlowDescriptor& last = rows->back().flow;
      query.before = std::pair{last.created_at, last.flow_id};
    }
    for (journal::ListedFlow& row : *rows) {
      if (wanted && out.size() == *wanted) return out;
      if (flow_is_pending(row.flow, row.lease_live) == pending) out.push_back(std::move(row));
    }
    if (wanted && out.size() == *wanted) return out;
    if (!query.limit || fetched < *query.limit) return out;
    query.limit = std::max(*query.limit, std::min(*query.limit * 2, kMaxFetch));
  }
}

}  // namespace vorn::flow
