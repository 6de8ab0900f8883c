#ifndef VORN_FLOW_FLOW_LISTING_H_
#define VORN_FLOW_FLOW_LISTING_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/journal.h"
#include "journal/records.h"

namespace vorn::flow {

// Whether a flow is free for any process to resume at once: running, and its lease absent,
// expired (`lease_live` false), or held by a holder that has ended (flow/holder_liveness.h).
// Listings show such a flow as "pending".
bool flow_is_pending(const journal::FlowDescriptor& flow, bool lease_live);

// The status a listing shows: "pending" for a pending flow (above), "cancelled" for a
// dead flow that was cancelled, else the stored one.
std::string_view shown_flow_status(const journal::FlowDescriptor& flow, bool lease_live,
                                   bool cancelled = false);
std::string_view shown_flow_status(const journal::ListedFlow& listed);

// The shown statuses that share a stored one, told apart after the query: the running
// flows that are pending or held by a live holder ("running" as shown), the dead ones
// that were cancelled or not ("dead" as shown).
enum class ShownFilter : std::uint8_t { kPending, kHeld, kCancelled, kDead };

// Journal::list_flows, filtered by the status as shown. With `shown` set, only the flows
// shown so are listed; the check runs here, after the query, and the journal is paged on
// until the page is full (query.limit) or the flows run out, so a page is as long as the
// journal allows. `query.status` and `query.lease_live` are then set here. Pages continue
// after `query.before` as Journal::list_flows's do.
Result<std::vector<journal::ListedFlow>, journal::Error> list_flows_as_shown(
    journal::Journal& journal, journal::FlowListQuery query,
    std::optional<ShownFilter> shown = std::nullopt);

}  // namespace vorn::flow

#endif  // VORN_FLOW_FLOW_LISTING_H_
