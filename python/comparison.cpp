#include "comparison.hpp"

#include <vector>

#include "binding.hpp"
#include "methods.hpp"
#include "types.hpp"

namespace vexmire::py {
namespace {

Param g_new_params[] = {
    required("baseline_png", Kind::ByteString),
    required("current_png", Kind::ByteString),
};
const Callable g_new{"Comparison.__new__()", g_new_params};

Param g_from_rgba_params[] = {
    required("baseline_rgba", Kind::ByteString), required("baseline_width", Kind::Count),
    required("baseline_height", Kind::Count),    required("current_rgba", Kind::ByteString),
    required("current_width", Kind::Count),      required("current_height", Kind::Count),
};
const Callable g_from_rgba{"Comparison.from_rgba()", g_from_rgba_params};

// Returns the new instance, or raises the pair's error.
PyObject* finish_construction(std::optional<Result<std::unique_ptr<Comparison>>> built) {
  return finish(built, [](std::unique_ptr<Comparison>& c) { return new_comparison(std::move(c)); });
}

PyObject* comparison_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // Bring the classic call to the fast-call form the binder reads.
  std::vector<PyObject*> vector;
  const Py_ssize_t nargs = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) vector.push_back(PyTuple_GetItem(args, i));
  Ref kwnames;
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    kwnames = Ref(PyTuple_New(PyDict_Size(kwargs)));
    if (!kwnames) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SetItem(kwnames.get(), k++, Py_NewRef(key));
      vector.push_back(value);
    }
  }
  std::array<Arg, 2> a;
  if (!py::bind(g_new, vector.data(), nargs, kwnames.get(), a)) return nullptr;
  return finish_construction(
      without_gil([&] { return Comparison::from_png(a[0].bytes, a[1].bytes); }));
}

PyObject* comparison_from_rgba(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::array<Arg, 6> a;
  if (!py::bind(g_from_rgba, args, nargs, kwnames, a)) return nullptr;
  return finish_construction(without_gil([&] {
    // One copy of each buffer; the pair validates them.
    RgbaBuffer baseline{a[1].count, a[2].count, Bytes::copy_of(a[0].bytes)};
    RgbaBuffer current{a[4].count, a[5].count, Bytes::copy_of(a[3].bytes)};
    return Comparison::from_rgba(std::move(baseline), std::move(current));
  }));
}

void comparison_dealloc(PyObject* self) {
  delete reinterpret_cast<ComparisonObject*>(self)->state;
  free_instance(self);
}

PyObject* size_tuple(std::uint64_t w, std::uint64_t h) {
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(w),
                       static_cast<unsigned long long>(h));
}

PyObject* get_width(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(state_of(self).images().canvas_width);
}
PyObject* get_height(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(state_of(self).images().canvas_height);
}
PyObject* get_baseline_size(PyObject* self, void*) {
  const PairImages& im = state_of(self).images();
  return size_tuple(im.baseline_width, im.baseline_height);
}
PyObject* get_current_size(PyObject* self, void*) {
  const PairImages& im = state_of(self).images();
  return size_tuple(im.current_width, im.current_height);
}
PyObject* get_size_mismatch(PyObject* self, void*) {
  return PyBool_FromLong(state_of(self).images().size_mismatch());
}

PyObject* comparison_repr(PyObject* self) {
  const PairImages& im = state_of(self).images();
  return PyUnicode_FromFormat("Comparison(%llux%llu, %llu pixels)",
                              static_cast<unsigned long long>(im.canvas_width),
                              static_cast<unsigned long long>(im.canvas_height),
                              static_cast<unsigned long long>(im.canvas_width * im.canvas_height));
}

PyGetSetDef g_getset[] = {
    {"width", get_width, nullptr, nullptr, nullptr},
    {"height", get_height, nullptr, nullptr, nullptr},
    {"baseline_size", get_baseline_size, nullptr, nullptr, nullptr},
    {"current_size", get_current_size, nullptr, nullptr, nullptr},
    {"size_mismatch", get_size_mismatch, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* new_comparison(std::unique_ptr<Comparison> state) {
  auto* self = alloc_instance<ComparisonObject>(types().comparison);
  if (self == nullptr) return nullptr;
  self->state = state.release();
  return reinterpret_cast<PyObject*>(self);
}

bool init_comparison_type() {
  static std::vector<PyMethodDef> methods;
  methods.clear();
  methods.push_back({"from_rgba", as_cfunction(comparison_from_rgba),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                     "from_rgba(baseline_rgba, baseline_width, baseline_height, current_rgba, "
                     "current_width, current_height)\n--\n\n"
                     "Create a Comparison from pre-decoded RGBA buffers."});
  methods.push_back({"batch", as_cfunction(comparison_batch),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                     "batch(pairs)\n--\n\nDecode multiple PNG pairs in parallel."});
  append_comparison_methods(methods);
  methods.push_back({nullptr, nullptr, 0, nullptr});

  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(comparison_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(comparison_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(comparison_repr)},
      {Py_tp_getset, g_getset},
      {Py_tp_methods, nullptr},
      {Py_tp_doc, const_cast<char*>("Comparison(baseline_png, current_png)\n--\n\n")},
      {0, nullptr},
  };
  slots[4].pfunc = methods.data();
  types().comparison = make_type("builtins.Comparison", sizeof(ComparisonObject), slots);
  return types().comparison != nullptr;
}

bool intern_comparison_params() {
  return intern_names(g_new_params) && intern_names(g_from_rgba_params) && intern_method_params();
}

}  // namespace vexmire::py
