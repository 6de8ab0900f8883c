#ifndef VORN_JOURNAL_NOW_H_
#define VORN_JOURNAL_NOW_H_

#include <cstdint>

#include "api/saturating.h"

namespace vorn::journal {

// The "now" of one journal operation. Either a reading of the journal's own clock, taken
// once before the operation and bound to its statement as a parameter, or the database
// server's clock, which the statement names itself (and of which the client knows nothing).
class Now {
 public:
  static Now client(std::int64_t ms) { return Now(true, ms); }
  static Now server() { return Now(false, 0); }

  // Whether the statement takes now as a parameter, and its value then.
  bool bound() const { return bound_; }
  std::int64_t ms() const { return ms_; }

  // The parameter for "now plus `duration_ms`": the reading plus the duration for a client
  // clock, the duration alone for the server's clock (its statement adds it to its own
  // now); saturating at INT64_MAX either way.
  std::int64_t plus(std::uint64_t duration_ms) const {
    return bound_ ? vorn::add_ms_saturating(ms_, duration_ms)
                  : vorn::to_i64_saturating(duration_ms);
  }

 private:
  Now(bool bound, std::int64_t ms) : bound_(bound), ms_(ms) {}

  bool bound_;
  std::int64_t ms_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_NOW_H_
