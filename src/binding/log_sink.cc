#include "binding/log_sink.h"

#include <string>

#include "api/log.h"
#include "binding/interpreter_exit.h"
#include "binding/py_compat.h"
#include "binding/py_ref.h"

namespace vorn::py {

namespace {

constexpr const char* kLoggerNames[log::kTargetCount] = {"vornex_core.engine", "vornex_core.flow",
                                                         "vornex_core.events"};

int python_level(log::Level level) {
  switch (level) {
    case log::Level::kTrace:
      return 5;
    case log::Level::kDebug:
      return 10;
    case log::Level::kInfo:
      return 20;
    case log::Level::kWarn:
      return 30;
    default:
      return 40;
  }
}

log::Level threshold_for(long effective) {
  if (effective <= 5) return log::Level::kTrace;
  if (effective <= 10) return log::Level::kDebug;
  if (effective <= 20) return log::Level::kInfo;
  if (effective <= 30) return log::Level::kWarn;
  if (effective <= 40) return log::Level::kError;
  return log::Level::kOff;
}

// Process-wide rather than in the module's state: the core's own threads (a flow's
// heartbeat, the event writer, the journal's workers) log at any time, without a module
// at hand, and `logging.getLogger` answers the same logger objects to every module object
// anyway.
class PythonSink final : public log::Sink {
 public:
  // The loggers live as long as the process; guarded by the interpreter lock.
  PyObject* loggers[log::kTargetCount] = {};

  void write(log::Target target, log::Level level, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    // Records written once the interpreter is exiting are dropped: a native thread (a
    // flow's heartbeat, the event writer) may log at any time.
    GilIfAlive gil;
    if (!gil) return;
    PyObject* logger = loggers[static_cast<int>(target)];
    if (!logger) return;
    // Logging must never disturb the caller: whatever fails here is dropped.
    SavedException saved;
    emit(logger, level, message, fields);
  }

 private:
  static void emit(PyObject* logger, log::Level level, std::string_view message,
                   std::initializer_list<log::Field> fields) {
    Ref field_dict = Ref::steal(PyDict_New());
    if (!field_dict) return;
    for (const auto& f : fields) {
      Ref v = Ref::steal(
          PyUnicode_DecodeUTF8(f.value.data(), static_cast<Py_ssize_t>(f.value.size()), "replace"));
      std::string name(f.name);
      if (!v || PyDict_SetItemString(field_dict.get(), name.c_str(), v.get()) < 0) return;
    }
    Ref extra = Ref::steal(Py_BuildValue("{s:O}", "vorn_fields", field_dict.get()));
    Ref msg = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    Ref log_fn = Ref::steal(PyObject_GetAttrString(logger, "log"));
    Ref args = Ref::steal(Py_BuildValue("(iO)", python_level(level), msg.get()));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
    if (!extra || !msg || !log_fn || !args || !kwargs) return;
    Ref r = Ref::steal(PyObject_Call(log_fn.get(), args.get(), kwargs.get()));
  }
};

PythonSink g_sink;

}  // namespace

void install_log_sink() {
  if (g_sink.loggers[0]) return;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    PyErr_Clear();
    return;
  }
  for (int i = 0; i < log::kTargetCount; ++i) {
    g_sink.loggers[i] = PyObject_CallMethod(logging.get(), "getLogger", "s", kLoggerNames[i]);
    if (!g_sink.loggers[i]) PyErr_Clear();
  }
  log::set_sink(&g_sink);
  refresh_log_levels();
}

void refresh_log_levels() {
  for (int i = 0; i < log::kTargetCount; ++i) {
    PyObject* logger = g_sink.loggers[i];
    log::Level threshold = log::Level::kOff;
    if (logger) {
      Ref lvl = Ref::steal(PyObject_CallMethod(logger, "getEffectiveLevel", nullptr));
      if (lvl && PyLong_Check(lvl.get())) threshold = threshold_for(PyLong_AsLong(lvl.get()));
      PyErr_Clear();
    }
    log::set_threshold(static_cast<log::Target>(i), threshold);
  }
}

}  // namespace vorn::py
