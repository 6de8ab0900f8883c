// VornCore's queue methods: enqueue_flow, claim_flows, release_flow, queued_flows, and
// the static parse_rate that checks a rate as the policy reads it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/policy/rate.h"
#include "binding/args.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "core/core_handle.h"
#include "journal/records.h"

namespace vorn::py {

namespace {

// Each flow id becomes a str, and invalid UTF-8 is replaced rather than raised. PyList_SET_ITEM
// steals the item reference. On an early return, Ref frees the list and the items stored so far;
// the slots still unset are null.
PyObject* id_list(const std::vector<journal::FlowId>& ids) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id =
        PyUnicode_DecodeUTF8(ids[i].data(), static_cast<Py_ssize_t>(ids[i].size()), "replace");
    if (!id) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
  }
  return list.release();
}

// The rate text as the policy reads it; a ValueError naming `fn` otherwise.
std::optional<Rate> read_rate(const char* fn, std::string_view text) {
  // On failure the message carries the caller's name, as in "claim_flows(): <parser error>".
  auto rate = parse_rate(text);
  if (!rate.ok()) {
    PyErr_Format(PyExc_ValueError, "%s(): %s", fn, rate.error().text().c_str());
    return std::nullopt;
  }
  return *rate;
}

}  // namespace

PyObject* handle_enqueue_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // The module state is read before the guard because VORN_PY_GUARD_END needs it.
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  core::FlowEntry entry;
  if (!bind_flow_entry("enqueue_flow", args, nargs, kwnames, &entry, nullptr)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  // Wrapping the result in optional lets it be built inside the lock-released block and still be
  // read after the block ends.
  std::optional<Result<bool, VornError>> queued;
  {
    // Only C++ values are used while the interpreter lock is released. Python objects and
    // exceptions are handled only after it is held again.
    GilRelease nogil;  // waits on the journal
    queued.emplace(core.enqueue_flow(entry));
  }
  if (!queued->ok()) return raise(st, queued->error());
  return PyBool_FromLong(queued->value() ? 1 : 0);
  VORN_PY_GUARD_END(st)
}

PyObject* handle_claim_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  constexpr const char* fn = "claim_flows";
  // An optional argument that is left out leaves its slot null. For lease_ms and concurrency, None
  // is treated the same as absent.
  PyObject* a[5];
  if (!bind_args(fn, args, nargs, kwnames,
                 {"entrypoint", "limit", "lease_ms", "concurrency", "rate"}, 2, a)) {
    return nullptr;
  }
  std::string_view entrypoint;
  // Concurrency is copied into the claim only when it is given, so otherwise claim.concurrency
  // keeps its own initial value.
  std::uint64_t limit = 0, lease_ms = core::FlowEntry::kDefaultLeaseMs, concurrency = 0;
  std::optional<std::string_view> rate_text;
  if (!arg_str(fn, "entrypoint", a[0], &entrypoint) || !arg_u64(fn, "limit", a[1], &limit) ||
      (a[2] && a[2] != Py_None && !arg_u64(fn, "lease_ms", a[2], &lease_ms)) ||
      (a[3] && a[3] != Py_None && !arg_u64(fn, "concurrency", a[3], &concurrency)) ||
      !arg_opt_str(fn, "rate", a[4], &rate_text)) {
    return nullptr;
  }
  journal::QueueClaim claim;
  claim.entrypoint = std::string(entrypoint);
  claim.lease_ms = lease_ms;
  // Values above 32 bits are clamped rather than rejected; for example, a limit of 2^40 becomes
  // 4294967295.
  claim.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX));
  if (a[3] && a[3] != Py_None) {
    claim.concurrency =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(concurrency, UINT32_MAX));
  }
  // The rate is parsed only when given. An unreadable rate raises ValueError before any journal
  // work starts.
  if (rate_text) {
    std::optional<Rate> rate = read_rate(fn, *rate_text);
    if (!rate) return nullptr;
    claim.rate_count = rate->count;
    claim.rate_period_ms = rate->period_ms;
  }
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<std::vector<journal::FlowId>, VornError>> claimed;
  {
    GilRelease nogil;  // waits on the journal
    // The claim is moved, so it must not be read after this call.
    claimed.emplace(core.claim_flows(std::move(claim)));
  }
  if (!claimed->ok()) return raise(st, claimed->error());
  // id_list returns null with a Python exception set if building the list fails.
  return id_list(claimed->value());
  VORN_PY_GUARD_END(st)
}

PyObject* handle_release_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!bind_args("release_flow", args, nargs, kwnames, {"flow_id", "delay_ms"}, 2, a)) {
    return nullptr;
  }
  std::string_view flow_id;
  std::uint64_t delay_ms = 0;
  if (!arg_str("release_flow", "flow_id", a[0], &flow_id) ||
      !arg_u64("release_flow", "delay_ms", a[1], &delay_ms)) {
    return nullptr;
  }
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<bool, VornError>> released;
  {
    GilRelease nogil;  // waits on the journal
    released.emplace(core.release_flow(journal::FlowId(flow_id), delay_ms));
  }
  if (!released->ok()) return raise(st, released->error());
  return PyBool_FromLong(released->value() ? 1 : 0);
  VORN_PY_GUARD_END(st)
}

PyObject* handle_queued_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("queued_flows", args, nargs, kwnames, {"entrypoint"}, 1, a)) return nullptr;
  std::string_view entrypoint;
  if (!arg_str("queued_flows", "entrypoint", a[0], &entrypoint)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<std::vector<journal::FlowId>, VornError>> queued;
  {
    GilRelease nogil;  // waits on the journal
    queued.emplace(core.queued_flows(entrypoint));
  }
  if (!queued->ok()) return raise(st, queued->error());
  return id_list(queued->value());
  VORN_PY_GUARD_END(st)
}

// Static method: it ignores self, uses no core, and has no guard. It returns (count, period_ms) as
// two Python ints, packed with the unsigned long long format "K".
PyObject* handle_parse_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("parse_rate", args, nargs, kwnames, {"rate"}, 1, a)) return nullptr;
  std::string_view text;
  if (!arg_str("parse_rate", "rate", a[0], &text)) return nullptr;
  std::optional<Rate> rate = read_rate("parse_rate", text);
  if (!rate) return nullptr;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(rate->count),
                       static_cast<unsigned long long>(rate->period_ms));
}

}  // namespace vorn::py
