/*
 * Builds the versioned report document from the snapshot. There is one object per target, with the
 * target's metrics, its breaker opens and its breaker state as text.
 */
#include "engine/report_snapshot.h"

namespace vorn {

Json ReportSnapshot::to_json() const {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // The entries are in key order already: each goes in at the end.
  for (const TargetReport& t : targets) {
    const TargetMetrics& m = t.metrics;
    // The end hint fits every insertion only because targets arrive in ascending order.
    members.emplace_hint(members.end(), *t.target,
                         Json{{"attempts", m.attempts},
                              {"breaker_opens", t.breaker_opens},
                              {"breaker_state", breaker_state_text(t.breaker_state)},
                              {"cache_hits", m.cache_hits},
                              {"calls", m.calls},
                              {"failures", m.failures},
                              {"retries", m.retries},
                              {"successes", m.successes},
                              {"throttled", m.throttled}});
  }
  return Json{{"v", 1}, {"clock_ms", clock_ms}, {"targets", std::move(out)}};
}

}  // namespace vorn
