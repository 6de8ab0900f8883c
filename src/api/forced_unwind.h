#ifndef VORN_API_FORCED_UNWIND_H_
#define VORN_API_FORCED_UNWIND_H_

#include <cxxabi.h>

namespace vorn {

// Called inside a `catch (...)` block: rethrows the exception being handled when it is
// the unwinding by which the host ends a thread (pthread_exit, or the interpreter parking
// a thread that touches it after finalisation has begun). That unwinding must reach the
// thread's start routine, so no handler may swallow it. Any other exception returns
// normally and stays the one being handled.
//
// The unwinding carries no C++ object: the reference bound by its handler is null, which
// the undefined-behaviour checker would report. Binding it here, in one place exempt from
// that check, keeps the checker on for every other handler.
__attribute__((no_sanitize("null"), noinline)) inline void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace vorn

#endif  // VORN_API_FORCED_UNWIND_H_
