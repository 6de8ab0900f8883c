/*
 * Turns failures of the core into pending Python exceptions. At module setup two exception types
 * are built and kept in the module state: the core's error type, under a root error type, and an
 * internal-fault type under BaseException. The `raise` overloads build a core error whose text is
 * "code: message", attach `code` and `message` attributes and set it as the pending exception.
 * `raise_current_exception` runs inside a catch block and sorts the C++ exception in flight into
 * one of three cases: a Python exception already set, a resource-exhaustion error, or an internal
 * fault.
 */
#include "binding/errors.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace vorn::py {

namespace {

constexpr const char* kErrorDoc =
    "Vorn core error. Carries the stable `code` (\"VORN-E0NN\") and `message` as attributes "
    "\xe2\x80\x94 the Python mirror of the core's VornError.";

constexpr const char* kRootDoc =
    "Everything vorn raises for a failure: a call the policy gave up on (vorn.CallError) "
    "and the core's errors (vorn_core.VornCoreError: a bad policy or request, a journal "
    "that cannot be opened, a flow that cannot be entered).";

}  // namespace

// The new subclass keeps its base in its `__bases__`, so dropping `root`'s reference on return
// does not free the root type. If creating the subclass fails, the root is released and null comes
// back with the exception set.
PyObject* create_error_type() {
  // The root of everything the toolkit raises. It is no attribute of this module (which
  // has exactly VornCore and VornCoreError): the `vorn` package exports it as
  // vorn.VornError, and its CallError derives from it too.
  Ref root =
      Ref::steal(PyErr_NewExceptionWithDoc("vorn.VornError", kRootDoc, PyExc_Exception, nullptr));
  if (!root) return nullptr;
  return PyErr_NewExceptionWithDoc("vorn_core.VornCoreError", kErrorDoc, root.get(), nullptr);
}

PyObject* create_fault_type() {
  return PyErr_NewExceptionWithDoc(
      "vorn_core.VornCoreInternalError",
      "A broken invariant inside the vorn core. Not a user error; derives from BaseException.",
      PyExc_BaseException, nullptr);
}

std::nullptr_t raise(const ModuleState& st, ErrorCode code, std::string_view message) {
  PyObject* type = st.error_type;
  if (!type) {
    // Only once the module has been cleared, at the interpreter's exit.
    PyErr_SetString(PyExc_RuntimeError, "the vorn_core module has been unloaded");
    return nullptr;
  }
  std::string text(error_code_text(code));
  text += ": ";
  text += message;
  // The exception's text is "code: message". With the message "bad lease", for example, the text
  // is the code's text, then ": bad lease". Building the text through "s#" decodes it strictly as
  // UTF-8, so a failure there returns null with that error pending.
  Ref exc = Ref::steal(
      PyObject_CallFunction(type, "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!exc) return nullptr;
  std::string_view code_text = error_code_text(code);
  Ref code_obj = Ref::steal(
      PyUnicode_FromStringAndSize(code_text.data(), static_cast<Py_ssize_t>(code_text.size())));
  // The attribute copy of the message is decoded with "replace", so bytes that are not valid UTF-8
  // still give a `message` string.
  Ref msg_obj = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!code_obj || !msg_obj) return nullptr;
  if (PyObject_SetAttr(exc.get(), st.strings.code, code_obj.get()) < 0 ||
      PyObject_SetAttr(exc.get(), st.strings.message, msg_obj.get()) < 0) {
    return nullptr;
  }
  // Setting the instance itself keeps the attributes just attached. Raising the type with a fresh
  // argument would lose them.
  PyErr_SetObject(type, exc.get());
  return nullptr;
}

std::nullptr_t raise(const ModuleState& st, const VornError& error) {
  return raise(st, error.code, error.message);
}

std::nullptr_t raise(const ModuleState& st, const InternalFault& fault) {
  // After the module state is cleared there is no fault type, so SystemError carries the message
  // instead.
  PyErr_SetString(st.fault_type ? st.fault_type : PyExc_SystemError, fault.message.c_str());
  return nullptr;
}

namespace {

// The system resource whose exhaustion `code` reports, or null.
const char* exhausted_resource(const std::error_code& code) {
  // Only errno-style categories are read. Another category may reuse the same numeric values with
  // unrelated meanings.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return nullptr;
  }
  switch (code.value()) {
    case EMFILE:
      return "file descriptors";
    case ENFILE:
      return "file descriptors (system-wide)";
    case ENOMEM:
      return "memory";
    // std::thread reports a thread it could not start as a system_error with this errno.
    case EAGAIN:
      return "threads or processes";
    case ENOSPC:
      return "kernel watch or event slots";
    default:
      return nullptr;
  }
}

}  // namespace

// bad_alloc is checked separately because it is not a system_error. For a system_error with EMFILE
// whose what() text is W, the result is kOperationFailed with "out of file descriptors (W)".
std::optional<VornError> resource_exhaustion(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    return VornError{ErrorCode::kOperationFailed, "out of memory"};
  }
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  const char* resource = system ? exhausted_resource(system->code()) : nullptr;
  if (!resource) return std::nullopt;
  return VornError{ErrorCode::kOperationFailed,
                   std::string("out of ") + resource + " (" + e.what() + ")"};
}

// The bare `throw;` rethrows the exception being handled, so this must only be called from inside
// a catch block. Outside one, the program terminates.
std::nullptr_t raise_current_exception(const ModuleState& st) {
  try {
    throw;
  } catch (const PythonExceptionSet&) {
    return nullptr;
  } catch (const InternalFault& f) {
    return raise(st, f);
  } catch (const std::exception& e) {
    // Any std::exception that does not report exhaustion counts as a broken invariant and becomes
    // the internal-fault type, prefixed "internal error: ".
    if (std::optional<VornError> exhausted = resource_exhaustion(e)) return raise(st, *exhausted);
    return raise(st, InternalFault{std::string("internal error: ") + e.what()});
  } catch (...) {
    return raise(st, InternalFault{"internal error: unknown failure"});
  }
}

}  // namespace vorn::py
