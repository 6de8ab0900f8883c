/*
 * Converts Python objects to JSON values and back. `Converter` walks an object recursively,
 * picking a branch by type in a fixed order and recursing into containers with a depth one higher.
 * The first failure stores its message in `error` and returns false all the way up, and `to_json`
 * hands that message back. `from_json` recurses the other way, building new Python objects, and
 * `take_exception_text` turns a pending Python exception into the message text both sides use.
 */
#include "binding/py_json.h"

#include <cmath>
#include <string>

#include "binding/py_compat.h"

namespace vorn::py {

namespace {

// Deep enough for any sensible document, shallow enough for the C stack.
constexpr int kMaxDepth = 256;

// Returns the `__qualname__` of the object's type, so error messages name it as Python code would.
// Any failed or non-str lookup clears its error and falls back to `tp_name`.
std::string type_qualname(PyObject* obj) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s) return std::string(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

class Converter {
 public:
  explicit Converter(NonFinite non_finite) : non_finite_(non_finite) {}

  bool convert(PyObject* obj, Json* out, int depth) {
    // The top value is depth 0, so a value inside 257 nested containers is refused. A list that
    // contains itself ends here instead of overflowing the C stack.
    if (depth > kMaxDepth) return fail("nesting deeper than 256 levels");
    if (obj == Py_None) {
      *out = nullptr;
      return true;
    }
    // This must come before the int check: bool is a subclass of int, and True would otherwise
    // become 1.
    if (PyBool_Check(obj)) {
      *out = (obj == Py_True);
      return true;
    }
    if (PyLong_Check(obj)) return convert_int(obj, out);
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
      Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
      PyObject** items = PySequence_Fast_ITEMS(obj);
      *out = Json::array();
      auto& arr = out->get_ref<Json::array_t&>();
      arr.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        // A list may be mutated by code we call back into; hold the item.
        Ref item = Ref::borrow(PyList_Check(obj)
                                   ? (i < PyList_GET_SIZE(obj) ? PyList_GET_ITEM(obj, i) : nullptr)
                                   : items[i]);
        // `n` is read once, so a list that grows while its items are converted is read only up to
        // its starting size. A list that shrank ends the array early, with fewer elements than
        // `n`.
        if (!item) break;
        arr.emplace_back();
        if (!convert(item.get(), &arr.back(), depth + 1)) return false;
      }
      return true;
    }
    if (PyDict_Check(obj)) return convert_dict(obj, out, depth);
    if (PyUnicode_Check(obj)) return convert_str(obj, out);
    // Bytes-like objects pass the generic sequence check further down and would otherwise become
    // arrays of small integers.
    if (PyBytes_Check(obj) || PyByteArray_Check(obj) || PyMemoryView_Check(obj)) {
      return fail("unsupported type " + type_qualname(obj));
    }
    if (PyFloat_Check(obj)) {
      double d = PyFloat_AS_DOUBLE(obj);
      // With kKeep the double keeps NaN or infinity as it is; with kNull both become null.
      if (std::isfinite(d) || non_finite_ == NonFinite::kKeep) {
        *out = d;
      } else {
        *out = nullptr;
      }
      return true;
    }
    // Sets become arrays in the set's iteration order.
    if (PyAnySet_Check(obj)) return convert_iterable(obj, out, depth);
    // A Python class with __getitem__ passes the sequence check as well; a mapping is
    // still an object, not the list of its keys.
    const int mapping = is_abc_mapping(obj);
    if (mapping < 0) return fail_from_python();
    if (mapping) return convert_mapping(obj, out, depth);
    if (PySequence_Check(obj)) return convert_iterable(obj, out, depth);
    // Only objects with a mapping slot but no sequence slot reach this line. A Python class with
    // `__getitem__` has both slots and was sent to the iterable branch unless it is an abc
    // Mapping.
    if (PyMapping_Check(obj)) return convert_mapping(obj, out, depth);
    if (is_dataclass_instance(obj)) return convert_dataclass(obj, out, depth);
    return fail("unsupported type " + type_qualname(obj));
  }

  // Holds the message of the first failure; `to_json` moves it out.
  std::string error;

 private:
  NonFinite non_finite_;
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  bool fail_from_python() { return fail(take_exception_text()); }

  bool convert_int(PyObject* obj, Json* out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) return fail_from_python();
      // Non-negative values are stored as unsigned and negative ones as signed. For example, 5
      // becomes an unsigned number and -5 a signed one.
      if (v >= 0) {
        *out = static_cast<std::uint64_t>(v);
      } else {
        *out = static_cast<std::int64_t>(v);
      }
      return true;
    }
    // Positive overflow gets a second try as unsigned, so 2**64-1 converts while 2**64 fails.
    // Every negative overflow, below -2**63, fails.
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        *out = static_cast<std::uint64_t>(u);
        return true;
      }
      // This drops the OverflowError from the unsigned attempt, leaving only the message.
      PyErr_Clear();
    }
    return fail("integer out of range: does not fit in 64 bits");
  }

  bool convert_str(PyObject* obj, Json* out) {
    Py_ssize_t n = 0;
    // Fails for a str that has no UTF-8 form, such as one holding a lone surrogate.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!s) return fail_from_python();
    *out = std::string(s, static_cast<std::size_t>(n));
    return true;
  }

  bool convert_key(PyObject* key, std::string* out) {
    // Non-str keys, ints included, are refused rather than turned into strings.
    if (!PyUnicode_Check(key)) return fail("dict key must be a string, not " + type_qualname(key));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (!s) return fail_from_python();
    out->assign(s, static_cast<std::size_t>(n));
    return true;
  }

  bool convert_dict(PyObject* obj, Json* out, int depth) {
    *out = Json::object();
    auto& map = out->get_ref<Json::object_t&>();
    // Iterate over a snapshot of the items: converting a value may run Python code.
    Ref items = Ref::steal(PyDict_Items(obj));
    if (!items) return fail_from_python();
    // `PyDict_Items` yields well-formed 2-tuples, so no shape check is needed here, unlike in
    // `convert_mapping`.
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::string key;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      if (!convert_key(PyTuple_GET_ITEM(pair, 0), &key)) return false;
      Json value;
      if (!convert(PyTuple_GET_ITEM(pair, 1), &value, depth + 1)) return false;
      map.insert_or_assign(key, std::move(value));
    }
    return true;
  }

  bool convert_iterable(PyObject* obj, Json* out, int depth) {
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) return fail_from_python();
    *out = Json::array();
    auto& arr = out->get_ref<Json::array_t&>();
    // `PyIter_Next` returns null both when the iterator is exhausted and on an error, so the check
    // after the loop tells the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      arr.emplace_back();
      if (!convert(item.get(), &arr.back(), depth + 1)) return false;
    }
    if (PyErr_Occurred()) return fail_from_python();
    return true;
  }

  bool convert_mapping(PyObject* obj, Json* out, int depth) {
    Ref items = Ref::steal(PyMapping_Items(obj));
    if (!items) return fail_from_python();
    *out = Json::object();
    auto& map = out->get_ref<Json::object_t&>();
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::string key;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      // `items()` here is user code and may yield anything.
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
        return fail("malformed mapping item");
      if (!convert_key(PyTuple_GET_ITEM(pair, 0), &key)) return false;
      Json value;
      if (!convert(PyTuple_GET_ITEM(pair, 1), &value, depth + 1)) return false;
      // If `items()` yields the same key twice, the later value wins.
      map.insert_or_assign(key, std::move(value));
    }
    return true;
  }

  // 1 when `obj` is a collections.abc.Mapping, 0 when not, -1 with an exception set.
  // Reached only for objects of no built-in kind; the import is a lookup in sys.modules.
  static int is_abc_mapping(PyObject* obj) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
    if (!mapping) return -1;
    return PyObject_IsInstance(obj, mapping.get());
  }

  static bool is_dataclass_instance(PyObject* obj) {
    // A dataclass class also carries `__dataclass_fields__`; only instances are converted, and the
    // class itself ends as an unsupported type.
    if (PyType_Check(obj)) return false;
    int has =
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__dataclass_fields__");
    return has == 1;
  }

  bool convert_dataclass(PyObject* obj, Json* out, int depth) {
    Ref fields = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__dataclass_fields__"));
    if (!fields || !PyDict_Check(fields.get())) {
      if (PyErr_Occurred()) return fail_from_python();
      return fail("unsupported type " + type_qualname(obj));
    }
    *out = Json::object();
    auto& map = out->get_ref<Json::object_t&>();
    // Each field name is read back with getattr, so each value comes from the instance, not from
    // the field definition.
    Ref names = Ref::steal(PyDict_Keys(fields.get()));
    if (!names) return fail_from_python();
    std::string key;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
      PyObject* name = PyList_GET_ITEM(names.get(), i);
      if (!convert_key(name, &key)) return false;
      Ref value = Ref::steal(PyObject_GetAttr(obj, name));
      if (!value) return fail_from_python();
      Json v;
      if (!convert(value.get(), &v, depth + 1)) return false;
      map.insert_or_assign(key, std::move(v));
    }
    return true;
  }
};

}  // namespace

std::string take_exception_text() {
  Ref v = fetch_exception();
  std::string text = v ? Py_TYPE(v.get())->tp_name : "Exception";
  // Keeps only the part after the last dot, so ValueError("bad") gives "ValueError: bad". With
  // nothing pending the result is "Exception: ".
  if (auto dot = text.rfind('.'); dot != std::string::npos) text = text.substr(dot + 1);
  text += ": ";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (c) {
      text += c;
    } else {
      // A failing `str()` clears its own error, so the text is still returned.
      PyErr_Clear();
      text += "<unprintable>";
    }
  }
  return text;
}

Result<Json, std::string> to_json(PyObject* obj, NonFinite non_finite) {
  Converter c(non_finite);
  Json out;
  if (!c.convert(obj, &out, 0)) {
    // Some failure paths can leave a Python error pending; this clears it so the caller gets only
    // the message.
    PyErr_Clear();
    return std::move(c.error);
  }
  return out;
}

Ref from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      // Borrowing adds a reference, so the singletons are returned as new references like every
      // other branch.
      return Ref::borrow(Py_None);
    case Json::value_t::boolean:
      return Ref::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer:
      return Ref::steal(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return Ref::steal(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return Ref::steal(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
    }
    case Json::value_t::array: {
      const auto& arr = value.get_ref<const Json::array_t&>();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
      // On failure this returns the empty Ref, with the error that `PyList_New` set.
      if (!list) return list;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        Ref item = from_json(arr[i]);
        if (!item) return Ref();
        // `PyList_SET_ITEM` steals the item. A list abandoned midway still has null slots, which
        // list deallocation skips.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case Json::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return dict;
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        Ref key =
            Ref::steal(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), nullptr));
        if (!key) return Ref();
        Ref item = from_json(v);
        if (!item) return Ref();
        // `PyDict_SetItem` adds its own references, so `key` and `item` release theirs at the end
        // of the iteration.
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return Ref();
      }
      return dict;
    }
    default:
      // Every value kind not handled above ends here.
      PyErr_SetString(PyExc_ValueError, "binary values have no Python form here");
      return Ref();
  }
}

}  // namespace vorn::py
