#ifndef VORN_BINDING_ERRORS_H_
#define VORN_BINDING_ERRORS_H_

#include <exception>
#include <optional>
#include <string_view>

#include "api/forced_unwind.h"
#include "api/vorn_error.h"
#include "binding/module_state.h"

namespace vorn::py {

// The one place where failures of the core become Python exceptions.

// Creates `VornCoreError` (base `vorn.VornError`, itself an Exception) and the internal-fault type
// (base BaseException, so `except Exception` in the front end does not swallow a broken invariant
// of the core), each a new reference, or null with an exception set. The module keeps them in its
// state.
PyObject* create_error_type();
PyObject* create_fault_type();

// Sets a VornCoreError carrying `error`'s code and message as the pending exception.
// Always returns nullptr so callers can `return raise(...)`.
std::nullptr_t raise(const ModuleState& st, const VornError& error);
std::nullptr_t raise(const ModuleState& st, ErrorCode code, std::string_view message);
std::nullptr_t raise(const ModuleState& st, const InternalFault& fault);

// Thrown where a Python exception that must reach the caller unchanged is already set
// (KeyboardInterrupt, SystemExit and other exceptions that are not an `Exception`,
// raised by an effect or by a signal handler during a wait): it unwinds the core's frames,
// and the binding's entry point returns with the Python exception in place.
struct PythonExceptionSet {};

// "VORN-E040" "out of {resource} ({error})" when `e` reports that the process ran out of a
// system resource (file descriptors, memory, threads); nothing for any other exception.
std::optional<VornError> resource_exhaustion(const std::exception& e);

// Converts the C++ exception being handled (inside a catch block) into a Python exception
// and returns nullptr: a PythonExceptionSet's exception stays in place; running out of a
// system resource is its resource_exhaustion error; anything else is a broken invariant,
// the internal-fault exception.
std::nullptr_t raise_current_exception(const ModuleState& st);

}  // namespace vorn::py

// Wraps a binding entry point so no C++ exception escapes into the interpreter; `st` is
// the module state the entry point found before. The unwinding by which the interpreter
// ends a thread at exit is let through.
#define VORN_PY_GUARD_BEGIN try {
#define VORN_PY_GUARD_END(st)                       \
  }                                                 \
  catch (...) {                                     \
    ::vorn::rethrow_if_forced_unwind();             \
    return ::vorn::py::raise_current_exception(st); \
  }

#endif  // VORN_BINDING_ERRORS_H_
