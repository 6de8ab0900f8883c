/*
 * Defines the Python type vorn_core.VornCore, a final heap type whose instances hold a shared
 * pointer to a core::CoreHandle. Construction parses `paused` and `journal_path`, creates the core
 * with the interpreter lock released, and only then allocates the object and places the pointer
 * into it with placement new. Deallocation moves the pointer out, ends the member's lifetime by
 * hand, and drops the core without the interpreter lock before freeing the object and its type
 * reference. The method table binds Python names to handle_* functions, with a few class and
 * static methods, and two read-only getters; handle_new and handle_flow_id reach the module state
 * through the type.
 */
#include <new>
#include <string>

#include "binding/args.h"
#include "binding/call_wrapper.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/log_sink.h"
#include "binding/py_compat.h"
#include "events/event_sink.h"
#include "flow/flow_descriptor.h"

namespace vorn::py {

namespace {

// The tp_new slot. No instance exists yet, so the module state comes from the type. "|O!z" makes
// both arguments optional: `paused` must be exactly a bool (VornCore(paused=1) raises TypeError),
// and `journal_path` takes a str or None, None leaving it null.
PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const ModuleState& st = type_state(type);
  VORN_PY_GUARD_BEGIN
  static const char* kNames[] = {"paused", "journal_path", nullptr};
  PyObject* paused_obj = Py_False;
  const char* journal_path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O!z:VornCore", const_cast<char**>(kNames),
                                   &PyBool_Type, &paused_obj, &journal_path)) {
    return nullptr;
  }
  refresh_log_levels();
  core::CoreHandle::Options options;
  // O! with PyBool_Type guarantees one of the two bool singletons, so comparing identity with
  // Py_True is enough.
  options.paused = paused_obj == Py_True;
  // With a null path the option keeps its default, so None and an omitted argument behave alike.
  if (journal_path) options.journal_path = journal_path;
  options.sink = events::EventSink::from_env();
  // Held in an optional because the Result is produced inside the block below and must survive the
  // block's end, when the interpreter lock is taken again.
  std::optional<Result<std::shared_ptr<core::CoreHandle>, VornError>> created;
  {
    // Opening the journal may wait on a locked database: other Python threads keep running.
    GilRelease nogil;
    created.emplace(core::CoreHandle::create(std::move(options)));
  }
  // Failing here, before any allocation, means no half-built VornCore ever reaches handle_dealloc.
  if (!created->ok()) return raise(st, created->error());

  // If tp_alloc fails it returns null with MemoryError set, and the created core is released when
  // `created` goes out of scope.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // tp_alloc gives raw memory and runs no C++ constructor, so the shared_ptr member is constructed
  // in place; handle_dealloc ends its lifetime by hand to match.
  new (&reinterpret_cast<HandleObject*>(self)->core)
      std::shared_ptr<core::CoreHandle>(std::move(*created).value());
  return self;
  VORN_PY_GUARD_END(st)
}

// The tp_dealloc slot, the counterpart of handle_new's placement new.
void handle_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<HandleObject*>(self);
  // Moving out leaves the member empty, so its explicit destructor on the next line releases
  // nothing; the CoreHandle reference now lives only in the local.
  std::shared_ptr<core::CoreHandle> core = std::move(h->core);
  h->core.~shared_ptr();
  {
    // Dropping an open flow waits for a lease renewal in progress and dropping the engine
    // drains the event writer; either may need the interpreter lock to log, so release it
    // meanwhile.
    GilRelease nogil;
    // Drops this handle's reference while the interpreter lock is released; the CoreHandle itself
    // is destroyed here only if this was the last shared_ptr to it.
    core.reset();
  }
  // The type is read before tp_free, because the object's memory is gone afterwards.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Done last, after tp_free, because dropping the last reference can destroy the type whose
  // tp_free was just used.
  Py_DECREF(type);  // an instance of a heap type holds its type
}

// A class method: the flow id of (entrypoint, args_hash, explicit_key), as the core makes
// it for the flow that enter_flow and open_flow open with them.
PyObject* handle_flow_id(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  // A class method receives the class rather than an instance, so the module state is found
  // through the type, as in handle_new.
  const ModuleState& st = type_state(reinterpret_cast<PyTypeObject*>(cls));
  VORN_PY_GUARD_BEGIN
  PyObject* a[3];
  // Three names with two required: `explicit_key` may be omitted, leaving a[2] for arg_opt_str to
  // treat as absent.
  if (!bind_args("flow_id", args, nargs, kwnames, {"entrypoint", "args_hash", "explicit_key"}, 2,
                 a)) {
    return nullptr;
  }
  std::string_view entrypoint, args_hash;
  std::optional<std::string_view> explicit_key;
  if (!arg_str("flow_id", "entrypoint", a[0], &entrypoint) ||
      !arg_str("flow_id", "args_hash", a[1], &args_hash) ||
      !arg_opt_str("flow_id", "explicit_key", a[2], &explicit_key)) {
    return nullptr;
  }
  // Computed from the arguments alone; no CoreHandle is touched, which is why this works on the
  // class. By the docstring's format, ("pay", "ab12", None) gives "pay#ab12#".
  const journal::FlowId id = flow::flow_id_for(entrypoint, args_hash, explicit_key);
  // Decodes using the id's explicit size rather than a terminator; on invalid UTF-8 it returns
  // null with UnicodeDecodeError set.
  return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), nullptr);
  VORN_PY_GUARD_END(st)
}

// Builds a PyMethodDef entry: the name is stringised, `handle_` is pasted on to find the function,
// and the pointer goes through the generic void (*)() type so handlers with fastcall or other
// signatures fit the PyCFunction field. CPython calls each one according to its flags. For
// example, VORN_METHOD(report, METH_NOARGS, doc) yields {"report", handle_report, METH_NOARGS,
// doc}.
#define VORN_METHOD(name, flags, doc)                                                            \
  {                                                                                              \
#name, reinterpret_cast < PyCFunction>(reinterpret_cast <void (*)()>(handle_##name)), flags, \
        doc                                                                                      \
  }

// The vectorcall convention with keyword names: handlers receive (self, args, nargs, kwnames), the
// signature bind_args reads.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Kept at namespace scope because the type stores a pointer to this array rather than a copy, so
// it must live as long as the type. Each docstring opens with "name($self, ...)\n--\n\n", the form
// CPython splits off as __text_signature__. The all-null entry at the end is the sentinel that
// ends the table.
PyMethodDef kMethods[] = {
    VORN_METHOD(configure, kFast,
                "configure($self, policy)\n--\n\n"
                "Validate a policy document and replace the handle's whole policy. Raises "
                "VornCoreError (VORN-E001) naming the offending field; on failure the previous "
                "policy stays in force. Runtime state (breakers, buckets, caches, metrics) is "
                "kept."),
    VORN_METHOD(execute, kFast,
                "execute($self, request, effect, idempotency_key=None)\n--\n\n"
                "Run one intercepted call under the policy and return the outcome dict. "
                "effect(attempt) performs one real attempt and returns an attempt-result dict. "
                "Failures of the call are returned as outcomes, never raised; a bad request "
                "raises VornCoreError (VORN-E003). While a flow is open the call is a journaled "
                "step and the dict ends with \"replayed\"."),
    VORN_METHOD(execute_async, kFast,
                "execute_async($self, request, effect, idempotency_key=None)\n--\n\n"
                "Run one intercepted call whose effect is asynchronous and return an awaitable "
                "of the caller's running event loop that resolves to the same outcome dict as "
                "execute. effect(attempt) returns an awaitable (normally a coroutine) of an "
                "attempt-result dict; each attempt runs as a task on the loop. The engine and "
                "the flow step run on a shared runtime, holding no thread while they wait. "
                "Inside a flow, calls awaited together are journaled in the order "
                "execute_async was called. Called from inside an asynchronous effect, the call "
                "passes through as one direct attempt. A bad request raises VornCoreError "
                "(VORN-E003) at once."),
    VORN_METHOD(report, METH_NOARGS,
                "report($self)\n--\n\n"
                "The deterministic report: per-target counters, breaker state and opens, and "
                "the handle's clock reading in ms since creation."),
    VORN_METHOD(flush_events, METH_NOARGS,
                "flush_events($self)\n--\n\n"
                "Block until every event emitted so far is written to the live feed file (at "
                "most 5 seconds). Returns at once when the feed is off."),
    VORN_METHOD(advance_clock, kFast,
                "advance_clock($self, ms)\n--\n\n"
                "Move a paused handle's virtual clock forward by ms milliseconds. Raises "
                "VornCoreError (VORN-E040) on a real-time handle."),
    VORN_METHOD(enter_flow, kFast,
                "enter_flow($self, entrypoint, args_hash, code_hash=None, explicit_key=None, "
                "lease_ms=None, inputs=None, max_attempts=None)\n--\n\n"
                "Begin or resume a durable flow and make it the handle's active flow; inputs "
                "(a JSON value) is recorded as the flow's input unless one is; max_attempts "
                "(default 3) is how many entries of an unfinished flow it takes to mark it dead. "
                "Returns "
                "{\"flow_id\", \"replay\", \"status\"}. Raises VornCoreError when no journal is "
                "attached (VORN-E040), the flow is leased elsewhere (VORN-E030) or dead "
                "(VORN-E032)."),
    VORN_METHOD(open_flow, kFast,
                "open_flow($self, entrypoint, args_hash, code_hash=None, explicit_key=None, "
                "lease_ms=None, inputs=None, max_attempts=None, wait=False)\n--\n\n"
                "Begin or resume a durable flow exactly as enter_flow does, and return it as a "
                "Flow of its own instead of making it the handle's active flow. Any number may "
                "be open at once; their calls share the handle's engine. Raises VornCoreError "
                "(VORN-E030) when the flow is already open in this process; with wait=True, "
                "waits instead while other Flows of this process have it open, first come "
                "first served (Ctrl-C ends the wait)."),
    VORN_METHOD(open_flow_async, kFast,
                "open_flow_async($self, entrypoint, args_hash, code_hash=None, "
                "explicit_key=None, lease_ms=None, inputs=None, max_attempts=None)\n--\n\n"
                "open_flow(..., wait=True) for a coroutine: returns an awaitable of the running "
                "event loop that resolves to the Flow; the wait holds no thread, and threads "
                "and coroutines opening the flow share one first-come-first-served queue. "
                "Cancelled before the flow's turn, it passes the turn on without entering."),
    VORN_METHOD(exit_flow, kFast,
                "exit_flow($self, status)\n--\n\n"
                "Close the active flow with status \"completed\" or \"failed\" and stop its lease "
                "heartbeat. A no-op when no flow is open."),
    VORN_METHOD(recorded_idempotency_key, kFast,
                "recorded_idempotency_key($self, step_key)\n--\n\n"
                "The idempotency key the crashed attempt of the open flow's next step used, when "
                "that step is recorded as running under step_key; otherwise None."),
    VORN_METHOD(flows_by_entrypoint, kFast,
                "flows_by_entrypoint($self, entrypoint)\n--\n\n"
                "Every journaled flow of the entry point, any status, oldest first."),
    VORN_METHOD(incomplete_flows, kFast,
                "incomplete_flows($self, expired=True)\n--\n\n"
                "The journal's running flows by flow id, with their leases: those whose lease is "
                "absent or has expired (free to resume), or with expired=False those held live."),
    VORN_METHOD(list_flows, kFast,
                "list_flows($self, status=None, entrypoint=None, limit=None, before=None)\n--\n\n"
                "The journal's flows newest first, at most limit of them, after before (the "
                "(created_at, flow_id) of the previous page's last row): dicts of the flow's row "
                "with its status (\"pending\" for a running flow whose lease is absent or has "
                "expired), entries, steps_done and record."),
    VORN_METHOD(flow_summary, kFast,
                "flow_summary($self, flow_id)\n--\n\n"
                "The flow as list_flows lists it, or None."),
    VORN_METHOD(revive_flow, kFast,
                "revive_flow($self, flow_id)\n--\n\n"
                "Turn a dead flow back into a failed one whose entries count from zero, keeping "
                "its recorded steps and idempotency keys, so that its next entry resumes it. "
                "Returns whether a dead flow was revived."),
    VORN_METHOD(cancel_flow, kFast,
                "cancel_flow($self, flow_id)\n--\n\n"
                "End the flow as cancelled (dead, its marker saying so), whoever runs it: the "
                "process running it finishes the step in flight and runs no other. Returns "
                "\"cancelled\", \"already cancelled\", \"completed\" (a completed flow is "
                "final: unchanged) or \"missing\"."),
    VORN_METHOD(enqueue_flow, kFast,
                "enqueue_flow($self, entrypoint, args_hash, code_hash=None, explicit_key=None, "
                "lease_ms=None, inputs=None, max_attempts=None)\n--\n\n"
                "Record the flow (its row, and inputs as its input) and leave it in the "
                "journal's queue for a worker to claim, without running it. Returns whether it "
                "waits in the queue because of this call (False when queued already, not "
                "running, or held live by another process)."),
    VORN_METHOD(claim_flows, kFast,
                "claim_flows($self, entrypoint, limit, lease_ms=None, concurrency=None, "
                "rate=None)\n--\n\n"
                "Claim up to limit ready queued flows of the entry point, oldest first, taking "
                "their leases for this process: no more than concurrency running with a live "
                "lease, nor more claims than rate (\"10/s\") allows within its period. Returns "
                "their flow ids."),
    VORN_METHOD(release_flow, kFast,
                "release_flow($self, flow_id, delay_ms)\n--\n\n"
                "Give back this process's lease of the running flow and queue it until delay_ms "
                "from now. Returns whether the lease was given back."),
    VORN_METHOD(queued_flows, kFast,
                "queued_flows($self, entrypoint)\n--\n\n"
                "The flow ids of the entry point waiting in the queue (in flight included)."),
    {"parse_rate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handle_parse_rate)),
     kFast | METH_STATIC,
     "parse_rate(rate)\n--\n\n"
     "(count, period_ms) of a rate such as \"10/s\", as the policy reads it; ValueError "
     "otherwise."},
    VORN_METHOD(steps_for_flow, kFast,
                "steps_for_flow($self, flow_id)\n--\n\n"
                "Every journaled step of the flow in sequence order, payloads decoded."),
    VORN_METHOD(flow_steps, kFast,
                "flow_steps($self, flow_id, after=0, limit=None)\n--\n\n"
                "The flow's steps with a seq above after, at most limit of them, by seq: dicts "
                "of the step with its seq and error_class, the payload decoded (a random "
                "draw's as its bytes). By default every step but the seq-0 entry marker, whose "
                "record flow_summary reads; the last seq of a page is the next page's after."),
    VORN_METHOD(resolve_target, kFast,
                "resolve_target($self, method, host, scheme=None, port=None, path=None)\n--\n\n"
                "The policy target key an outbound request belongs to: an LLM provider key, an "
                "exact host key, the most specific pattern key, or the host itself."),
    VORN_METHOD(layer, kFast,
                "layer($self, target, key)\n--\n\n"
                "The raw configured value of key for target (target block, then LLM defaults, "
                "then outbound defaults), exactly as written; None when unset."),
    VORN_METHOD(flows_setting, kFast,
                "flows_setting($self, key)\n--\n\n"
                "The raw configured value of the policy's flows.key (entrypoints, "
                "on_nondeterminism, on_busy, match), exactly as written; None when unset."),
    VORN_METHOD(resolved, kFast,
                "resolved($self, target)\n--\n\n"
                "The effective policy of a call to target, every layer applied as the engine "
                "applies it, as a target block of the policy document: a key per setting that "
                "some layer sets (timeout, retry, breaker, rate, cache, idempotency, poll, "
                "fallback, budget), each block whole with its defaults written out, durations "
                "in their canonical text (\"30s\", \"1500ms\"); {} when nothing applies."),
    VORN_METHOD(shadowed_keys, METH_NOARGS,
                "shadowed_keys($self)\n--\n\n"
                "The target keys no request (with a lower-case host, as URLs give them) can "
                "resolve to, in key order, each as a pair (key, the key such requests resolve "
                "to instead): keys of an LLM API host, pattern keys of a host that also has a "
                "bare host key, and pattern keys a more specific pattern key covers."),
    VORN_METHOD(current_idempotency_key, METH_NOARGS | METH_CLASS,
                "current_idempotency_key($cls)\n--\n\n"
                "Inside the effect of a flow step (synchronous, or the task of an asynchronous "
                "one and the tasks it creates): the idempotency key recorded for that step, "
                "which is the key the call was given or, when it was given none, the key a "
                "crashed earlier run of the step recorded. None for a step without one and "
                "outside a flow step's effect. The key is the effect's context's (a synchronous "
                "effect's thread sees it too), seen by other threads only when they carry "
                "that context (asyncio.to_thread, contextvars.copy_context().run)."),
    VORN_METHOD(call_wrapper, kFast | METH_CLASS,
                "call_wrapper($cls, fn, fallback, planner, new_state, in_effect, flow, config, "
                "handle, op, idempotent, least, most, asynchronous)\n--\n\n"
                "The callable that runs each call of the function fn through the core, for the "
                "vorn package's decorators: fn itself is the effect, and its value is returned "
                "as it is (for an async def, an awaitable of it); calls it does not take go to "
                "fallback."),
    VORN_METHOD(flow_id, kFast | METH_CLASS,
                "flow_id($cls, entrypoint, args_hash, explicit_key=None)\n--\n\n"
                "The id of the flow enter_flow and open_flow open for entrypoint, args_hash and "
                "explicit_key: \"{entrypoint}#{args_hash}#{explicit_key}\", an absent or empty "
                "key contributing nothing (the id then ends with \"#\"). Nothing is opened or "
                "read."),
    VORN_METHOD(known_llm_hosts, METH_NOARGS | METH_STATIC,
                "known_llm_hosts()\n--\n\n"
                "The fixed list of (host, provider) pairs that resolve to \"llm:\" targets."),
    VORN_METHOD(journal_time, kFast,
                "journal_time($self, key, now_ms)\n--\n\n"
                "Journal a clock reading of the open flow: returns now_ms on a live run and the "
                "recorded value on replay."),
    VORN_METHOD(journal_random, kFast,
                "journal_random($self, key, data)\n--\n\n"
                "Journal a random draw of the open flow: returns data on a live run and the "
                "recorded bytes on replay."),
    {nullptr, nullptr, 0, nullptr},
};

// Its first line is the constructor's signature in the same "--" form, which create_handle_type
// passes to keep_text_signature.
constexpr const char* kHandleDoc =
    "VornCore(paused=False, journal_path=None)\n--\n\n"
    "A handle on the vorn core: one engine with its policy, per-target state and live "
    "event feed. paused=True runs it on a virtual clock that moves only by timer jumps and "
    "advance_clock. journal_path attaches a journal for durable flows and the "
    "persistent cache: an SQLite file at that path, or the PostgreSQL database of a "
    "\"postgres://\" or \"postgresql://\" URI.";

// Both entries have a null setter, so assigning to either attribute raises AttributeError; the
// all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"persistent", handle_persistent, nullptr,
     "True when a journal is attached (durable flows and the persistent cache are available).",
     nullptr},
    {"policy_generation", handle_policy_generation, nullptr,
     "The number of the policy in force: a new one after each configure, never that of "
     "another policy of this process (whichever handle it was given to).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds the type from a spec tied to `module`, so that type_state can find the module state from
// the type; returns a new reference, or null with an exception set.
PyTypeObject* create_handle_type(PyObject* module) {
  // A local array suffices here, because the slot list is read only while the type is built; the
  // method and getter tables it points to stay referenced afterwards.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(handle_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
      {Py_tp_doc, const_cast<char*>(kHandleDoc)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // Final (no Py_TPFLAGS_BASETYPE), with no instance dict and no weak references.
  PyType_Spec spec = {
      "vorn_core.VornCore",
      static_cast<int>(sizeof(HandleObject)),
      0,
      Py_TPFLAGS_DEFAULT | kImmutableTypeFlag,
      slots,
  };
  // Creating the type from the module binds it to that module's state, which type_state reads in
  // handle_new and handle_flow_id.
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
  // On failure the freshly created type is released, so nothing leaks, and null is returned with
  // the exception left set.
  if (type && keep_text_signature(type, kHandleDoc) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

}  // namespace vorn::py
