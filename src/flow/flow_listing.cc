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

std::string_view shown_flow_status(const journal::FlowDescriptor& flow, bool lease_live,
                                   bool cancelled) {
  if (cancelled && flow.status == journal::FlowStatus::kDead) return "cancelled";
  return flow_is_pending(flow, lease_live) ? "pending" : journal::flow_status_text(flow.status);
}

std::string_view shown_flow_status(const journal::ListedFlow& listed) {
  return shown_flow_status(listed.flow, listed.lease_live, listed.cancelled);
}

Result<std::vector<journal::ListedFlow>, journal::Error> list_flows_as_shown(
    journal::Journal& journal, journal::FlowListQuery query, std::optional<ShownFilter> shown) {
  if (!shown) return journal.list_flows(query);
  const bool running = *shown == ShownFilter::kPending || *shown == ShownFilter::kHeld;
  query.status = running ? journal::FlowStatus::kRunning : journal::FlowStatus::kDead;
  // A held flow has a live lease; a pending one may have a live lease of an ended holder.
  query.lease_live = *shown == ShownFilter::kHeld ? std::optional<bool>(true) : std::nullopt;
  auto kept = [&](const journal::ListedFlow& row) {
    switch (*shown) {
      case ShownFilter::kPending:
        return flow_is_pending(row.flow, row.lease_live);
      case ShownFilter::kHeld:
        return !flow_is_pending(row.flow, row.lease_live);
      case ShownFilter::kCancelled:
        return row.cancelled;
      case ShownFilter::kDead:
        return !row.cancelled;
    }
    return false;
  };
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
      if (kept(row)) out.push_back(std::move(row));
    }
    if (wanted && out.size() == *wanted) return out;
    if (!query.limit || fetched < *query.limit) return out;
    query.limit = std::max(*query.limit, std::min(*query.limit * 2, kMaxFetch));
  }
}

}  // namespace vorn::flow
