#include "binding/call_wrapper.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <structmember.h>

#include "binding/args.h"
#include "binding/async_call.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/py_compat.h"
#include "binding/py_json.h"
#include "binding/records_py.h"
#include "binding/reentry_guard.h"
#include "core/call_site.h"

namespace vorn::py {

namespace {

// The instance layout of a call wrapper. Everything but `site` is set once, when it is made.
struct CallWrapperObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;  // the instance's attributes (__wrapped__, __name__, __doc__, ...)
  PyObject* weakrefs;
  PyObject* fn;            // the decorated function
  PyObject* fallback;      // the same call, made by the package for every other case
  PyObject* planner;       // planner(handle) -> (target, cached)
  PyObject* new_state;     // new_state() -> the state of one call, made on its first failure
  PyObject* in_effect;     // context variable: true inside another call's function
  PyObject* flow;          // context variable: the flow of the durable function, or None
  PyObject* config;        // the package's configuration module
  PyObject* config_dict;   // its namespace (borrowed from it)
  PyObject* handle;        // the handle chosen when decorating, or None
  PyObject* otel_module;   // the name of a module whose presence turns telemetry on
  Py_ssize_t least, most;  // the numbers of positional arguments that fit without binding
  bool asynchronous;       // an `async def`: a call returns an awaitable
  core::CallSite* site;
};

CallWrapperObject* as_wrapper(PyObject* o) {
  return reinterpret_cast<CallWrapperObject*>(o);
}

// One call of a decorated function, whose attempts run the function itself inside the
// "in effect" context. A success keeps the value for the caller (nothing records it: the
// call is neither a flow step nor cached); an exception becomes an attempt result through
// the package's state of the call, made on the first failure, which also tells later
// attempts to stop or to give the same result again, and reads any outcome but a success.
class FunctionCall {
 public:
  FunctionCall(const ModuleState& st, CallWrapperObject* w) : st_(st), w_(w) {}

  // The call's value, or what the package makes of the outcome: its exception raised, or
  // the value a cache or a replay gave. A new reference, or null with an exception set.
  PyObject* finish(const Outcome& outcome, std::optional<bool> replayed) {
    if (outcome.ok && value_ && !outcome.from_cache && !replayed.value_or(false)) {
      return value_.release();
    }
    if (!ensure_state()) return nullptr;
    if (value_ && (PyObject_SetAttr(state_.get(), st_.strings.value, value_.get()) < 0 ||
                   PyObject_SetAttr(state_.get(), st_.strings.has_value, Py_True) < 0)) {
      return nullptr;
    }
    Ref dict = Ref::steal(outcome_to_py(st_, outcome, replayed));
    if (!dict) return nullptr;
    return PyObject_CallMethodOneArg(state_.get(), st_.strings.result, dict.get());
  }

 protected:
  bool ensure_state() {
    if (!state_) state_ = Ref::steal(PyObject_CallNoArgs(w_->new_state));
    return static_cast<bool>(state_);
  }

  AttemptResult succeeded(Ref value) {
    value_ = std::move(value);
    return AttemptResult::success(Json());
  }

  // An attempt after one stopped by a BaseException raises it again (nothing, with it
  // set); one after the call was given up over a long Retry-After gives that result again.
  // Nothing either for a first attempt, or when neither happened.
  std::optional<AttemptResult> repeated(std::uint32_t attempt, bool* stopped) {
    *stopped = false;
    if (attempt <= 1 || !state_) return std::nullopt;
    Ref stop = Ref::steal(PyObject_GetAttr(state_.get(), st_.strings.stop));
    if (!stop) return python_failure(stopped);
    if (stop.get() != Py_None) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(stop.get())), stop.get());
      *stopped = true;
      return std::nullopt;
    }
    Ref given_up = Ref::steal(PyObject_GetAttr(state_.get(), st_.strings.given_up));
    if (!given_up) return python_failure(stopped);
    if (given_up.get() == Py_None) return std::nullopt;
    return decode_attempt(st_, given_up.get());
  }

  // The state's result of an attempt that raised `exc`, an `Exception`.
  AttemptResult failed(PyObject* exc) {
    bool stopped = false;
    if (!ensure_state()) return python_failure(&stopped);
    Ref result = Ref::steal(PyObject_CallMethodOneArg(state_.get(), st_.strings.failed, exc));
    if (!result) return python_failure(&stopped);
    return decode_attempt(st_, result.get());
  }

  // Tells the state of an interruption (it raises it again rather than run another
  // attempt); false with an exception set when that fails.
  bool interrupted(PyObject* exc) {
    if (!ensure_state()) return false;
    Ref done = Ref::steal(PyObject_CallMethodOneArg(state_.get(), st_.strings.interrupted, exc));
    return static_cast<bool>(done);
  }

  // A Python error in the package's handling of an attempt: an `Exception` fails the
  // attempt as a raising effect would; anything else is left set (`stopped`).
  AttemptResult python_failure(bool* stopped) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      *stopped = true;
      return AttemptResult::failure(ErrorClass::kOther, "interrupted");
    }
    return AttemptResult::failure(ErrorClass::kOther,
                                  "effect callback raised: " + take_exception_text());
  }

  const ModuleState& st_;
  CallWrapperObject* const w_;
  AnyThreadRef value_;
  AnyThreadRef state_;
};

// The pending exception, normalized, with its traceback on it.
Ref fetch_normalized(Ref* type_out, Ref* traceback_out) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  *type_out = Ref::steal(type);
  *traceback_out = Ref::steal(traceback);
  return Ref::steal(value);
}

// The synchronous attempts of a call, each a call of the function on the caller's thread.
class FunctionAttempts final : public FunctionCall, public PyAttempt {
 public:
  FunctionAttempts(const ModuleState& st, CallWrapperObject* w, PyObject* const* args,
                   Py_ssize_t nargs)
      : FunctionCall(st, w), args_(args), nargs_(nargs) {}

  AttemptResult run(std::uint32_t attempt) override {
    bool stopped = false;
    if (std::optional<AttemptResult> again = repeated(attempt, &stopped)) {
      if (stopped) throw PythonExceptionSet{};
      return std::move(*again);
    }
    if (stopped) throw PythonExceptionSet{};
    PyObject* token = PyContextVar_Set(w_->in_effect, Py_True);
    if (!token) return raised(nullptr);
    Ref value =
        Ref::steal(PyObject_Vectorcall(w_->fn, args_, static_cast<std::size_t>(nargs_), nullptr));
    if (!value) return raised(token);
    reset(token);
    return succeeded(std::move(value));
  }

 private:
  // The function raised (or the context could not be marked): an `Exception` is the
  // attempt's failure; any other exception an interruption, which ends the call. `token`
  // is reset after, as a `finally` clause would.
  AttemptResult raised(PyObject* token) {
    Ref type, traceback;
    Ref value = fetch_normalized(&type, &traceback);
    PyObject* exc = value ? value.get() : Py_None;
    if (!PyErr_GivenExceptionMatches(type.get(), PyExc_Exception)) {
      if (interrupted(exc)) PyErr_Restore(type.release(), value.release(), traceback.release());
      reset(token);
      throw PythonExceptionSet{};
    }
    AttemptResult result = failed(exc);
    reset(token);
    if (PyErr_Occurred()) throw PythonExceptionSet{};  // the state's own handling was stopped
    return result;
  }

  // Resets the context variable, keeping any pending exception.
  void reset(PyObject* token) {
    if (!token) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyContextVar_Reset(w_->in_effect, token) < 0) PyErr_Clear();
    Py_DECREF(token);
    PyErr_Restore(type, value, traceback);
  }

  PyObject* const* const args_;
  const Py_ssize_t nargs_;
};

// The asynchronous attempts of a call: each the function's coroutine, run as a task of the
// caller's loop in the call's context, marked as inside an effect.
class AsyncFunctionAttempts final : public FunctionCall, public AsyncAttempts {
 public:
  AsyncFunctionAttempts(const ModuleState& st, CallWrapperObject* w, Ref args)
      : FunctionCall(st, w),
        wrapper_(Ref::borrow(reinterpret_cast<PyObject*>(w))),
        args_(std::move(args)) {}

  Begun begin(std::uint32_t attempt) override {
    bool stopped = false;
    std::optional<AttemptResult> again = repeated(attempt, &stopped);
    if (stopped) return {};
    if (again) return {Ref(), std::move(again)};
    // The call's own context: the mark stays for every attempt's task.
    Ref token = Ref::steal(PyContextVar_Set(w_->in_effect, Py_True));
    Ref awaitable = token ? Ref::steal(PyObject_Call(w_->fn, args_.get(), nullptr)) : Ref();
    if (awaitable || !PyErr_ExceptionMatches(PyExc_Exception)) return {std::move(awaitable), {}};
    return {Ref(), raised()};
  }

  AttemptResult returned(PyObject* value) override { return succeeded(Ref::borrow(value)); }

  AttemptResult raised() override {
    Ref type, traceback;
    Ref value = fetch_normalized(&type, &traceback);
    AttemptResult result = failed(value ? value.get() : Py_None);
    PyErr_Clear();
    return result;
  }

  PyObject* deliver(const Outcome& outcome, std::optional<bool> replayed) override {
    return finish(outcome, replayed);
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(wrapper_.get());
    Py_VISIT(args_.get());
    Py_VISIT(value_.get());
    Py_VISIT(state_.get());
    return 0;
  }

 private:
  AnyThreadRef wrapper_;  // keeps w_
  AnyThreadRef args_;
};

PyObject* call_fallback(CallWrapperObject* w, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames) {
  return PyObject_Vectorcall(w->fallback, args, nargsf, kwnames);
}

// The value of context variable `var` as a truth value; -1 with an exception set.
int context_flag(PyObject* var) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(var, nullptr, &value) < 0) return -1;
  if (!value) return 0;
  int flag = value == Py_True ? 1 : value == Py_False ? 0 : PyObject_IsTrue(value);
  Py_DECREF(value);
  return flag;
}

// A call: a plain call of the function inside another call's function; the whole call in
// C++ for a call outside a flow, without telemetry, to a target without a cache, whose
// arguments fit the signature by position alone; the package's own path otherwise.
PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                             PyObject* kwnames) {
  CallWrapperObject* w = as_wrapper(self);
  ModuleState& st = type_state(Py_TYPE(self));
  VORN_PY_GUARD_BEGIN
  int inside = context_flag(w->in_effect);
  if (inside < 0) return nullptr;
  if (inside) return PyObject_Vectorcall(w->fn, args, nargsf, kwnames);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if ((kwnames && PyTuple_GET_SIZE(kwnames) > 0) || nargs < w->least || nargs > w->most) {
    return call_fallback(w, args, nargsf, kwnames);
  }
  int in_flow = context_flag(w->flow);
  if (in_flow < 0) return nullptr;
  if (in_flow) return call_fallback(w, args, nargsf, kwnames);

  const Strings& s = st.strings;
  Ref handle;
  if (w->handle != Py_None) {
    handle = Ref::borrow(w->handle);
  } else {
    PyObject* current = PyDict_GetItemWithError(w->config_dict, s.default_handle);
    if (!current) {
      if (PyErr_Occurred()) return nullptr;
      return call_fallback(w, args, nargsf, kwnames);
    }
    if (current == Py_None) return call_fallback(w, args, nargsf, kwnames);
    handle = Ref::steal(PyObject_GetAttr(current, s.core));
    if (!handle) return nullptr;
  }
  if (Py_TYPE(handle.get()) != st.handle_type) return call_fallback(w, args, nargsf, kwnames);
  PyObject* telemetry = PyDict_GetItemWithError(w->config_dict, s.telemetry);
  if ((telemetry && telemetry != Py_None) || PyErr_Occurred()) {
    return PyErr_Occurred() ? nullptr : call_fallback(w, args, nargsf, kwnames);
  }
  PyObject* otel = PyDict_GetItemWithError(PyImport_GetModuleDict(), w->otel_module);
  if (otel || PyErr_Occurred())
    return PyErr_Occurred() ? nullptr : call_fallback(w, args, nargsf, kwnames);
  PyObject* epoch_obj = PyDict_GetItemWithError(w->config_dict, s.epoch);
  if (!epoch_obj) return PyErr_Occurred() ? nullptr : call_fallback(w, args, nargsf, kwnames);
  const unsigned long long epoch = PyLong_AsUnsignedLongLong(epoch_obj);
  if (epoch == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return call_fallback(w, args, nargsf, kwnames);
  }

  core::CoreHandle& core = *core_of(handle.get());
  std::shared_ptr<const core::CallPlan> plan = w->site->current(core, epoch);
  if (!plan) {
    const std::uint64_t generation = core.policy()->number();
    Ref planned = Ref::steal(PyObject_CallOneArg(w->planner, handle.get()));
    if (!planned) return nullptr;
    PyObject *target = nullptr, *cached = nullptr;
    if (!PyArg_ParseTuple(planned.get(), "UO:planner", &target, &cached)) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(target, &size);
    if (!text) return nullptr;
    int is_cached = PyObject_IsTrue(cached);
    if (is_cached < 0) return nullptr;
    plan = w->site->keep(generation, epoch, std::string(text, static_cast<std::size_t>(size)),
                         is_cached != 0);
  }
  if (plan->cached) return call_fallback(w, args, nargsf, kwnames);

  if (w->asynchronous) {
    if (!load_guard_module(st)) return nullptr;
    // Inside another call's asynchronous effect: the package's own path passes it through.
    if (in_async_effect(st)) return call_fallback(w, args, nargsf, kwnames);
    Ref loop = Ref::steal(running_loop_or_null(st));
    if (!loop) return nullptr;
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, new_ref(args[i]));
    return start_async_call(st, core_of(handle.get()), core.active_slot(), plan->request,
                            std::nullopt, Py_None, loop.get(),
                            std::make_unique<AsyncFunctionAttempts>(st, w, std::move(tuple)));
  }
  FunctionAttempts attempts(st, w, args, nargs);
  std::optional<core::CallResult> result =
      run_sync_call(st, core, core.active_slot(), plan->request, attempts, std::nullopt);
  if (!result) return nullptr;
  return attempts.finish(result->outcome, result->replayed);
  VORN_PY_GUARD_END(st)
}

// Bound to an instance as a function is, so that a decorated method gets its `self`.
PyObject* wrapper_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return new_ref(self);
  return PyMethod_New(self, obj);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  CallWrapperObject* w = as_wrapper(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(w->dict);
  Py_VISIT(w->fn);
  Py_VISIT(w->fallback);
  Py_VISIT(w->planner);
  Py_VISIT(w->new_state);
  Py_VISIT(w->in_effect);
  Py_VISIT(w->flow);
  Py_VISIT(w->config);
  Py_VISIT(w->handle);
  Py_VISIT(w->otel_module);
  return 0;
}

int wrapper_clear(PyObject* self) {
  CallWrapperObject* w = as_wrapper(self);
  Py_CLEAR(w->dict);
  Py_CLEAR(w->fn);
  Py_CLEAR(w->fallback);
  Py_CLEAR(w->planner);
  Py_CLEAR(w->new_state);
  Py_CLEAR(w->in_effect);
  Py_CLEAR(w->flow);
  w->config_dict = nullptr;
  Py_CLEAR(w->config);
  Py_CLEAR(w->handle);
  Py_CLEAR(w->otel_module);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  CallWrapperObject* w = as_wrapper(self);
  if (w->weakrefs) PyObject_ClearWeakRefs(self);
  wrapper_clear(self);
  delete w->site;
  w->site = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* wrapper_repr(PyObject* self) {
  return PyUnicode_FromFormat("<vorn call wrapper of %R>", as_wrapper(self)->fn);
}

PyMemberDef kMembers[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(CallWrapperObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CallWrapperObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CallWrapperObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* create_call_wrapper_type(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(wrapper_descr_get)},
      {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(wrapper_repr)},
      {Py_tp_members, kMembers},
      {Py_tp_getset, kGetSet},
      {Py_tp_doc, const_cast<char*>("A function decorated with `vorn.call` or `vorn.step`.")},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "vorn_core.CallWrapper",
      static_cast<int>(sizeof(CallWrapperObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR | kImmutableTypeFlag,
      slots,
  };
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

PyObject* handle_call_wrapper(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState& st = type_state(reinterpret_cast<PyTypeObject*>(cls));
  VORN_PY_GUARD_BEGIN
  constexpr const char* kFn = "call_wrapper";
  PyObject* a[13];
  if (!bind_args(kFn, args, nargs, kwnames,
                 {"fn", "fallback", "planner", "new_state", "in_effect", "flow", "config", "handle",
                  "op", "idempotent", "least", "most", "asynchronous"},
                 13, a)) {
    return nullptr;
  }
  std::string_view op;
  std::int64_t least = 0, most = 0;
  if (!arg_str(kFn, "op", a[8], &op) || !arg_i64(kFn, "least", a[10], &least) ||
      !arg_i64(kFn, "most", a[11], &most)) {
    return nullptr;
  }
  for (int i : {9, 12}) {
    if (!PyBool_Check(a[i])) {
      PyErr_Format(PyExc_TypeError, "call_wrapper() argument '%s' must be bool",
                   i == 9 ? "idempotent" : "asynchronous");
      return nullptr;
    }
  }
  if (!PyModule_Check(a[6])) {
    PyErr_SetString(PyExc_TypeError, "call_wrapper() argument 'config' must be a module");
    return nullptr;
  }
  for (int i : {4, 5}) {
    if (!PyContextVar_CheckExact(a[i])) {
      PyErr_Format(PyExc_TypeError, "call_wrapper() argument '%s' must be a ContextVar",
                   i == 4 ? "in_effect" : "flow");
      return nullptr;
    }
  }
  if (a[7] != Py_None && Py_TYPE(a[7]) != st.handle_type) {
    PyErr_SetString(PyExc_TypeError, "call_wrapper() argument 'handle' must be VornCore or None");
    return nullptr;
  }
  Ref otel = Ref::steal(PyUnicode_InternFromString("opentelemetry.trace"));
  if (!otel) return nullptr;
  auto site = std::make_unique<core::CallSite>(std::string(op), a[9] == Py_True);
  PyTypeObject* type = st.call_wrapper_type;
  auto* w = reinterpret_cast<CallWrapperObject*>(type->tp_alloc(type, 0));
  if (!w) return nullptr;
  w->vectorcall = wrapper_vectorcall;
  w->fn = new_ref(a[0]);
  w->fallback = new_ref(a[1]);
  w->planner = new_ref(a[2]);
  w->new_state = new_ref(a[3]);
  w->in_effect = new_ref(a[4]);
  w->flow = new_ref(a[5]);
  w->config = new_ref(a[6]);
  w->config_dict = PyModule_GetDict(a[6]);
  w->handle = new_ref(a[7]);
  w->otel_module = otel.release();
  w->least = static_cast<Py_ssize_t>(least);
  w->most = static_cast<Py_ssize_t>(most);
  w->asynchronous = a[12] == Py_True;
  w->site = site.release();
  return reinterpret_cast<PyObject*>(w);
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
