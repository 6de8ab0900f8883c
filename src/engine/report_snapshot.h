#ifndef VORN_ENGINE_REPORT_SNAPSHOT_H_
#define VORN_ENGINE_REPORT_SNAPSHOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "api/error_code.h"
#include "api/json.h"
#include "engine/target_metrics.h"

namespace vorn {

// One target's entry of the report.
struct TargetReport {
  // The target's text: the key of its record in the engine, which never changes and lives
  // as long as the engine.
  const std::string* target = nullptr;
  TargetMetrics metrics;
  std::uint64_t breaker_opens = 0;                     // 0 without a breaker
  BreakerState breaker_state = BreakerState::kClosed;  // "closed" or "open", never half-open
};

// The engine's report as plain values (Engine::report_snapshot), for callers that build
// their own form of it without going through a JSON document first. It points into the
// engine's records, so it must not outlive the engine.
struct ReportSnapshot {
  std::uint64_t clock_ms = 0;
  std::vector<TargetReport> targets;  // in ascending byte order of their text

  // {"clock_ms", "targets": {target: entry}, "v": 1}, with each entry's keys "attempts",
  // "breaker_opens", "breaker_state", "cache_hits", "calls", "failures", "retries",
  // "successes", "throttled": every object's keys in ascending byte order.
  Json to_json() const;
};

}  // namespace vorn

#endif  // VORN_ENGINE_REPORT_SNAPSHOT_H_
