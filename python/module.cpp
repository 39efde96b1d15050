// The module object: created once per process, in one interpreter only.
#include "module.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "compat.hpp"
#include "gil.hpp"
#include "records.hpp"

namespace vexmire::py {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vexmire", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;
std::int64_t g_interpreter = -1;

// Appends `name` to __all__ (creating it at the first addition), then sets
// the attribute. Steals `value`.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  Ref owned(value);
  if (!owned) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

bool init_types() {
  // The last type made marks a complete set; an import that failed half-way
  // leaves it null, and a retry builds every type afresh.
  if (record_type<ShiftBand>() != nullptr) return true;
  return init_internal_error_type() && intern_registered_names() && init_comparison_type() &&
         init_record_types();
}

PyObject* create_module() {
  Ref module(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  if (!add_exported(module.get(), "__version__", PyUnicode_FromString(VEXMIRE_VERSION)))
    return nullptr;
  if (!init_types()) return nullptr;
  const std::pair<const char*, PyTypeObject*> classes[] = {
      {"Comparison", comparison_type()},
      {"ClustersResult", record_type<ClustersResult>()},
      {"Cluster", record_type<Cluster>()},
      {"BoundingBox", record_type<BoundingBox>()},
      {"RowAlignment", record_type<RowAlignment>()},
      {"RowSegment", record_type<RowSegment>()},
      {"ShiftBand", record_type<ShiftBand>()},
  };
  for (const auto& [name, type] : classes) {
    if (!add_exported(module.get(), name, Py_NewRef(reinterpret_cast<PyObject*>(type)))) {
      return nullptr;
    }
  }
  Ref module_name(PyUnicode_FromString("vexmire"));
  if (!module_name) return nullptr;
  static PyMethodDef* functions = method_table(module_functions());
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    if (!add_exported(module.get(), def->ml_name,
                      PyCFunction_NewEx(def, module.get(), module_name.get()))) {
      return nullptr;
    }
  }
  return module.release();
}

// Called by Py_FinalizeEx once the interpreter is gone, with the objects
// made for it: a later interpreter of the process imports afresh.
void forget_interpreter() {
  g_module = nullptr;
  g_interpreter = -1;
  record_type<ShiftBand>() = nullptr;  // init_types() then makes every class again
  forget_internal_error_type();
  forget_interned_names();
}

}  // namespace

PyTypeObject* make_type(const char* qualified_name, int basicsize, PyType_Slot* slots) {
  PyType_Spec spec = {qualified_name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                      slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace vexmire::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vexmire() {
  using namespace vexmire::py;
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (g_module != nullptr) {
    if (id != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "vexmire can be imported in one interpreter per process only");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  PyObject* module = create_module();
  if (module == nullptr) return nullptr;
  if (!watch_interpreter_exit()) {
    Py_DECREF(module);
    return nullptr;
  }
  if (Py_AtExit(forget_interpreter) != 0) {
    Py_DECREF(module);
    PyErr_SetString(PyExc_ImportError, "vexmire could not register its finalisation hook");
    return nullptr;
  }
  g_module = Py_NewRef(module);
  g_interpreter = id;
  return module;
}
