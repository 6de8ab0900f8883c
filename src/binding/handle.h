#ifndef VORN_BINDING_HANDLE_H_
#define VORN_BINDING_HANDLE_H_

#include "binding/py_ref.h"

#include <memory>
#include <optional>
#include <string>

#include "api/records.h"
#include "binding/module_state.h"
#include "core/core_flow.h"
#include "core/core_handle.h"

namespace vorn::py {

// The instance layout of `VornCore`: the C++ core handle, constructed in place after
// tp_alloc and released in tp_dealloc (with the interpreter lock released).
struct HandleObject {
  PyObject_HEAD std::shared_ptr<core::CoreHandle> core;
};

// The instance layout of `Flow`: one flow opened by `open_flow`.
struct FlowObject {
  PyObject_HEAD std::shared_ptr<core::CoreFlow> flow;
};

inline const std::shared_ptr<core::CoreHandle>& core_of(PyObject* self) {
  return reinterpret_cast<HandleObject*>(self)->core;
}

// Creates the `VornCore` and `Flow` classes of `module` (new references, or null with an
// exception set).
PyTypeObject* create_handle_type(PyObject* module);
PyTypeObject* create_flow_type(PyObject* module);

// A new `Flow` object over `flow`, or null with an exception set.
PyObject* new_flow_object(const ModuleState& st, std::shared_ptr<core::CoreFlow> flow);

// The attempts of a synchronous call as Python makes them, each run with the interpreter
// lock held: it always yields a result, or throws PythonExceptionSet for an exception that
// must end the call (KeyboardInterrupt, SystemExit).
class PyAttempt {
 public:
  virtual AttemptResult run(std::uint32_t attempt) = 0;

  // Told before each attempt whether a layer of the call reads a success's payload
  // (Effect::payload_read): when none does, the attempt may keep its value for the caller.
  void set_payload_read(bool read) { payload_read_ = read; }

 protected:
  ~PyAttempt() = default;
  bool payload_read_ = true;
};

// Runs `request` on the calling thread as `execute` does (a nested call passes through as
// one direct attempt), the interpreter lock released but for the attempts. The result
// (the slot released), or nothing with a Python exception set.
std::optional<core::CallResult> run_sync_call(ModuleState& st, core::CoreHandle& core,
                                              const std::shared_ptr<core::FlowSlot>& slot,
                                              const Request& request, PyAttempt& attempt,
                                              std::optional<std::string> idempotency_key);

// The calls of a handle and of a Flow, after their arguments are bound: `slot` is the
// handle's active slot or the Flow's own. Each returns a new reference (the outcome dict,
// or the awaitable of one), or null with an exception set.
PyObject* sync_call(ModuleState& st, core::CoreHandle& core,
                    const std::shared_ptr<core::FlowSlot>& slot, PyObject* request_obj,
                    PyObject* effect, std::optional<std::string> idempotency_key);
PyObject* async_call(ModuleState& st, const std::shared_ptr<core::CoreHandle>& core,
                     const std::shared_ptr<core::FlowSlot>& slot, PyObject* request_obj,
                     PyObject* effect, std::optional<std::string> idempotency_key);

// The virtualized reads and the recorded key of the flow in `slot`; `fn` names the method
// in "{fn} called outside a flow".
PyObject* slot_journal_time(ModuleState& st, core::CoreHandle& core, core::FlowSlot& slot,
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* slot_journal_random(ModuleState& st, core::CoreHandle& core, core::FlowSlot& slot,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* slot_recorded_idempotency_key(ModuleState& st, core::CoreHandle& core,
                                        core::FlowSlot& slot, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames);
// The key the crashed run of the flow's next step recorded, when that step is recorded as
// running under `step_key` (none inside an effect, whose calls are not journaled);
// `member` names the caller in the error of a wait that would stall an event loop. False
// with an exception set.
bool slot_recorded_key(ModuleState& st, core::CoreHandle& core, core::FlowSlot& slot,
                       const char* member, std::string_view step_key,
                       std::optional<std::string>* key);
// The virtualized reads awaited, for a caller on a running event loop: a future of that
// loop (the read runs off it), or one already resolved with the live value inside an
// effect.
PyObject* slot_journal_time_async(ModuleState& st, const std::shared_ptr<core::FlowSlot>& slot,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* slot_journal_random_async(ModuleState& st, const std::shared_ptr<core::FlowSlot>& slot,
                                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Binds (request, effect, idempotency_key=None) for `fn`; false with an exception set.
bool bind_call_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** request, PyObject** effect,
                    std::optional<std::string>* idempotency_key);

// Flow entry arguments (entrypoint, args_hash, code_hash=None, explicit_key=None,
// lease_ms=None, inputs=None, max_attempts=None, and with `wait` given, wait=False into it)
// for `fn`; false with an exception set.
bool bind_flow_entry(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     core::FlowEntry* entry, bool* wait);

// The flow info dict {"flow_id", "replay", "status"}, or null with "VORN-E040" "flow info
// not encodable: {}" raised.
PyObject* flow_info_to_py(const ModuleState& st, const core::FlowInfo& info);

// The status argument of exit_flow / Flow.exit: "completed" or "failed", else "VORN-E040"
// raised (false).
bool parse_exit_status(const ModuleState& st, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, const char* fn, journal::FlowStatus* status);

// Method implementations of `VornCore`, one group per file.
PyObject* handle_configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* handle_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* handle_execute_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* handle_report(PyObject* self, PyObject* unused);
PyObject* handle_flush_events(PyObject* self, PyObject* unused);
PyObject* handle_advance_clock(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* handle_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* handle_flows_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* handle_resolved(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* handle_shadowed_keys(PyObject* self, PyObject*);
PyObject* handle_resolve_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* handle_known_llm_hosts(PyObject* unused_self, PyObject* unused);
PyObject* handle_current_idempotency_key(PyObject* cls, PyObject* unused);
PyObject* handle_persistent(PyObject* self, void* unused);
PyObject* handle_policy_generation(PyObject* self, void* unused);
PyObject* handle_enter_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* handle_open_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* handle_open_flow_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* handle_exit_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* handle_journal_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* handle_journal_random(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* handle_recorded_idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyObject* handle_steps_for_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* handle_flows_by_entrypoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
PyObject* handle_list_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* handle_flow_summary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* handle_flow_steps(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* handle_revive_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* handle_cancel_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* handle_enqueue_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* handle_claim_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* handle_release_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* handle_queued_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
// A static method: no handle.
PyObject* handle_parse_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* handle_incomplete_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

}  // namespace vorn::py

#endif  // VORN_BINDING_HANDLE_H_
