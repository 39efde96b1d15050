// The Comparison class: one decoded pair on a common canvas. Each method
// binds its table into the facade's options, releases the lock once, asks
// the facade and converts the answer.
#include <memory>
#include <type_traits>
#include <vector>

#include "gil.hpp"
#include "module.hpp"
#include "params.hpp"
#include "records.hpp"

namespace vexmire::py {
namespace {

// Set by init_comparison_type. check_self and new_comparison test against it and allocate from it,
// so both need the type to exist first.
PyTypeObject* g_type = nullptr;

// The Python header followed by a pointer to the Comparison the instance owns, which
// comparison_dealloc deletes.
struct ComparisonObject {
  PyObject_HEAD Comparison* state;  // owned
};

// Does no type check of its own. Its callers are this type's slots and methods that ran check_self
// first.
Comparison& state_of(PyObject* self) { return *reinterpret_cast<ComparisonObject*>(self)->state; }

// A new Comparison object taking `state` over.
PyObject* new_comparison(std::unique_ptr<Comparison>& state) {
  // If allocation fails, state stays in the caller's unique_ptr and is freed with it. Ownership
  // moves only once the object exists, so the Comparison is neither leaked nor owned twice.
  auto* self = alloc_instance<ComparisonObject>(g_type);
  if (self == nullptr) return nullptr;
  self->state = state.release();
  return reinterpret_cast<PyObject*>(self);
}

PyObject* to_int(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// Adapts a Png for finish; to_bytes copies it into a new bytes object.
PyObject* png_bytes(const Png& data) { return to_bytes(data); }

bool check_self(PyObject* self) {
  // Subclasses pass. Anything else raises TypeError naming the rejected object's type, e.g. "'int'
  // object cannot be converted to 'Comparison'".
  if (PyObject_TypeCheck(self, g_type)) return true;
  const std::string name = type_name(self);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Comparison'", name.c_str());
  return false;
}

// A method: checks self, binds by `Call`, then runs Impl(comparison, args).
template <auto& Call, auto Impl>
PyObject* call_method(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  // Self is checked before binding, so a wrong self is reported even when the arguments are also
  // wrong.
  if (!check_self(self)) return nullptr;
  // Each Call holds its own table and produces a typed Args; Impl receives it only when every
  // argument converted.
  auto bound = Call.bind(args, nargs, kwnames);
  return bound ? Impl(state_of(self), *bound) : nullptr;
}

// The text signature comes from the same table as the binder, with "$self" first, so introspection
// shows exactly the parameters that bind accepts.
template <auto& Call, auto Impl>
Method method(const char* name, const char* doc) {
  return {name, as_cfunction(call_method<Call, Impl>), kFastCall, Call.signature(true), doc};
}

// ---- construction -------------------------------------------------------------------

struct PngArgs {
  // Spans borrowed from the bytes arguments, which stay referenced by the call's argument vector
  // while decoding runs without the lock.
  std::span<const std::uint8_t> baseline_png, current_png;
};
// Both parameters are required, so the signature has no defaults: "(baseline_png, current_png)".
const auto new_call = callable<PngArgs>("Comparison.__new__()",
                                        std::tuple{req("baseline_png", &PngArgs::baseline_png),
                                                   req("current_png", &PngArgs::current_png)});

// A nullopt from without_gil returns nullptr with its exception, and a failed Result raises
// ValueError. Otherwise new_comparison takes the unique_ptr, which needs the lvalue overload of
// finish to hand it a mutable reference.
PyObject* construct(std::optional<Result<std::unique_ptr<Comparison>>> built) {
  return finish(built, new_comparison);
}

// tp_new gets a tuple and a dict. They are rewritten as one vector: the positional items first,
// then each dict value in the order its key goes into kwnames, which is the layout the binder
// reads.
PyObject* comparison_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // Bring the classic call to the fast-call form the binder reads.
  std::vector<PyObject*> vector;
  const Py_ssize_t nargs = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) vector.push_back(PyTuple_GetItem(args, i));
  Ref kwnames;
  // An absent or empty dict leaves kwnames null, as in a fast call with no keywords.
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    kwnames = Ref(PyTuple_New(PyDict_Size(kwargs)));
    if (!kwnames) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SetItem steals a reference, so the borrowed key is given a new one.
      PyTuple_SetItem(kwnames.get(), k++, Py_NewRef(key));
      vector.push_back(value);
    }
  }
  // The vector holds borrowed pointers, kept alive by args and kwargs for the whole call.
  auto a = new_call.bind(vector.data(), nargs, kwnames.get());
  if (!a) return nullptr;
  return construct(
      without_gil([&] { return Comparison::from_png(a->baseline_png, a->current_png); }));
}

// Field order mirrors the table. All six are required, so the zero initialisers never reach the
// facade.
struct RgbaArgs {
  std::span<const std::uint8_t> baseline_rgba;
  std::uint64_t baseline_width = 0, baseline_height = 0;
  std::span<const std::uint8_t> current_rgba;
  std::uint64_t current_width = 0, current_height = 0;
};
const auto from_rgba_call = callable<RgbaArgs>(
    "Comparison.from_rgba()", std::tuple{req("baseline_rgba", &RgbaArgs::baseline_rgba),
                                         req("baseline_width", &RgbaArgs::baseline_width),
                                         req("baseline_height", &RgbaArgs::baseline_height),
                                         req("current_rgba", &RgbaArgs::current_rgba),
                                         req("current_width", &RgbaArgs::current_width),
                                         req("current_height", &RgbaArgs::current_height)});

PyObject* from_rgba(RgbaArgs& a) {
  // The spans point into immutable bytes objects, so copying them without the lock is possible.
  // After the copy, the Comparison owns its pixels and no longer depends on the arguments.
  return construct(without_gil([&] {
    // One copy of each buffer, the two side by side; the pair validates them.
    Bytes baseline, current;
    par::fork_join([&] { baseline = Bytes::copy_of(a.baseline_rgba); },
                   [&] { current = Bytes::copy_of(a.current_rgba); });
    return Comparison::from_rgba({a.baseline_width, a.baseline_height, std::move(baseline)},
                                 {a.current_width, a.current_height, std::move(current)});
  }));
}

struct PairsArgs {
  // Filled by the PairList converter, which copies every buffer at bind time, so the batch work
  // reads no Python object.
  std::vector<PngPair> pairs;
};
const auto batch_call =
    callable<PairsArgs>("Comparison.batch()", std::tuple{req("pairs", &PairsArgs::pairs)});

PyObject* batch(PairsArgs& a) {
  // failure is written inside the lock-free work and read by to_list after the lock is held again,
  // together with the result and new_comparison as converter.
  BatchFailure failure;
  return to_list(without_gil([&] { return comparison_batch(a.pairs, &failure); }), new_comparison,
                 failure);
}

// ---- the answers -------------------------------------------------------------------------

// Everything a method can take; each method's table fills its own fields
// and the rest keep their defaults.
struct MethodArgs {
  // Null by default, and dereferenced only by methods whose table marks "alignment" required. A
  // successful bind therefore leaves it set.
  const RowAlignment* alignment = nullptr;
  // Filled only by diff_count_capped's table; other methods leave it at zero.
  std::uint64_t max_diffs = 0;
  DiffOptions diff;
  ClusterOptions clusters;
  AlignOptions align;
  ThumbnailOptions thumb;
};

// Both tables fill the same diff field, so counting, images and clusters all read one DiffOptions.
const auto count_args = lift(&MethodArgs::diff, count_params);
const auto image_args = lift(&MethodArgs::diff, image_params);
// Count parameters come first and cluster parameters follow, and positional arguments bind in this
// order.
const auto cluster_args = std::tuple_cat(count_args, lift(&MethodArgs::clusters, cluster_params));
const auto alignment_arg = std::tuple{req("alignment", &MethodArgs::alignment)};
// min_width and min_height are appended after the shared thumbnail parameters, all lifted into
// thumb.
const auto thumb_args = lift(
    &MethodArgs::thumb,
    std::tuple_cat(thumbnail_params, std::tuple{opt("min_width", &ThumbnailOptions::min_width),
                                                opt("min_height", &ThumbnailOptions::min_height)}));

const auto diff_count_call = callable<MethodArgs>("Comparison.diff_count()", count_args);
PyObject* diff_count(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.diff_count(a.diff); }), to_int);
}

// max_diffs is first and required, so diff_count_capped(100) sets the cap positionally and count
// parameters follow it.
const auto capped_call =
    callable<MethodArgs>("Comparison.diff_count_capped()",
                         std::tuple{req("max_diffs", &MethodArgs::max_diffs)}, count_args);
PyObject* diff_count_capped(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.diff_count(a.diff, a.max_diffs); }), to_int);
}

// Takes no arguments, so it has no table: it is registered with METH_NOARGS and a hand-written
// "($self)" signature.
PyObject* ssim(PyObject* self, PyObject*) {
  if (!check_self(self)) return nullptr;
  const Comparison& c = state_of(self);
  return finish(without_gil([&] { return c.ssim(); }), PyFloat_FromDouble);
}

const auto diff_image_call = callable<MethodArgs>("Comparison.diff_image()", image_args);
PyObject* diff_image(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.diff_image(a.diff); }), png_bytes);
}

const auto current_thumb_call = callable<MethodArgs>("Comparison.current_thumbnail()", thumb_args);
PyObject* current_thumbnail(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.current_thumbnail(a.thumb); }), png_bytes);
}

const auto baseline_thumb_call =
    callable<MethodArgs>("Comparison.baseline_thumbnail()", thumb_args);
PyObject* baseline_thumbnail(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.baseline_thumbnail(a.thumb); }), png_bytes);
}

const auto clusters_call = callable<MethodArgs>("Comparison.clusters()", cluster_args);
PyObject* clusters(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.clusters(a.diff, a.clusters); }), make_clusters_result);
}

// The count parameters come first, followed by the two AlignOptions fields lifted into align.
const auto row_alignment_call = callable<MethodArgs>(
    "Comparison.row_alignment()", count_args,
    lift(&MethodArgs::align, std::tuple{opt("max_edit_ratio", &AlignOptions::max_edit_ratio),
                                        opt("max_edit_rows", &AlignOptions::max_edit_rows)}));
PyObject* row_alignment(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.row_alignment(a.diff, a.align); }), make_row_alignment);
}

// The alignment is the first positional argument, ahead of every cluster parameter.
const auto aligned_clusters_call =
    callable<MethodArgs>("Comparison.aligned_clusters()", alignment_arg, cluster_args);
PyObject* aligned_clusters(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.aligned_clusters(*a.alignment, a.diff, a.clusters); }),
                make_clusters_result);
}

const auto aligned_image_call =
    callable<MethodArgs>("Comparison.aligned_diff_image()", alignment_arg, image_args);
PyObject* aligned_diff_image(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.aligned_diff_image(*a.alignment, a.diff); }), png_bytes);
}

// Only the alignment is taken; no DiffOptions reach aligned_ssim.
const auto aligned_ssim_call = callable<MethodArgs>("Comparison.aligned_ssim()", alignment_arg);
PyObject* aligned_ssim(Comparison& c, MethodArgs& a) {
  return finish(without_gil([&] { return c.aligned_ssim(*a.alignment); }), PyFloat_FromDouble);
}

// ---- the class --------------------------------------------------------------------------

std::vector<Method> comparison_methods() {
  // Every entry's signature string is built here, from the same tables the binders use. from_rgba
  // and batch are static, so they have no self.
  return {
      function<from_rgba_call, from_rgba>(
          "from_rgba", "Create a Comparison from pre-decoded RGBA buffers.", METH_STATIC),
      function<batch_call, batch>("batch", "Decode multiple PNG pairs in parallel.", METH_STATIC),
      method<diff_count_call, diff_count>("diff_count", "Count differing pixels."),
      method<capped_call, diff_count_capped>("diff_count_capped",
                                             "Count differing pixels with early exit."),
      {"ssim", as_cfunction(ssim), METH_NOARGS, "($self)",
       "Compute SSIM (structural similarity) score."},
      method<diff_image_call, diff_image>("diff_image", "Generate the diff image as PNG bytes."),
      method<current_thumb_call, current_thumbnail>(
          "current_thumbnail",
          "Generate a lossless WebP thumbnail of the current image.\n\n"
          "When scaling would make either dimension smaller than `min_width` /\n"
          "`min_height`, the original is top-left cropped instead (no upscaling)."),
      method<baseline_thumb_call, baseline_thumbnail>(
          "baseline_thumbnail", "Generate a lossless WebP thumbnail of the baseline image."),
      method<clusters_call, clusters>("clusters",
                                      "Compute connected-component clusters of differing pixels."),
      method<row_alignment_call, row_alignment>(
          "row_alignment",
          "Align the rows of the two images to tell a vertical shift from real changes.\n\n"
          "`aligned` is False when the pair could not be aligned \xe2\x80\x94 the edit budget\n"
          "was exceeded, or the widths differ, since alignment is vertical only.\n"
          "Every other field is then zero or empty."),
      method<aligned_clusters_call, aligned_clusters>(
          "aligned_clusters",
          "Cluster the residual differences, ignoring the shifted rows.\n\n"
          "The mask holds the residual only. The shift bands are the other half of\n"
          "the answer: read `alignment.bands` to decide whether to absorb a shift or\n"
          "flag it. Raises if the alignment failed or came from another image pair."),
      method<aligned_image_call, aligned_diff_image>(
          "aligned_diff_image",
          "Generate the shift-aware diff image as PNG bytes, in current-image coordinates."),
      method<aligned_ssim_call, aligned_ssim>(
          "aligned_ssim",
          "Compute SSIM over the matched rows only, so a shift does not lower the score."),
  };
}

void comparison_dealloc(PyObject* self) {
  // state was set right after allocation in new_comparison, so each instance owns exactly one
  // Comparison to delete.
  delete reinterpret_cast<ComparisonObject*>(self)->state;
  free_instance(self);
}

// A getter of one size of the pair: a field of PairImages, or two as a tuple.
template <auto W, auto H = nullptr>
PyObject* size_of(PyObject* self, void*) {
  // W and H are pointers to PairImages members. With H left null a single int is returned,
  // otherwise a 2-tuple, e.g. baseline_size gives (baseline_width, baseline_height).
  const PairImages& im = state_of(self).images();
  if constexpr (std::is_null_pointer_v<decltype(H)>) {
    return to_int(im.*W);
  } else {
    // The "K" format reads unsigned long long, hence the casts.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(im.*W),
                         static_cast<unsigned long long>(im.*H));
  }
}

PyObject* size_mismatch(PyObject* self, void*) {
  return PyBool_FromLong(state_of(self).images().size_mismatch());
}

// All entries have no setter, so the attributes are read-only, and the all-null entry ends the
// array.
PyGetSetDef g_getset[] = {
    {"width", size_of<&PairImages::canvas_width>, nullptr, nullptr, nullptr},
    {"height", size_of<&PairImages::canvas_height>, nullptr, nullptr, nullptr},
    {"baseline_size", size_of<&PairImages::baseline_width, &PairImages::baseline_height>, nullptr,
     nullptr, nullptr},
    {"current_size", size_of<&PairImages::current_width, &PairImages::current_height>, nullptr,
     nullptr, nullptr},
    {"size_mismatch", size_mismatch, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* comparison_repr(PyObject* self) {
  const PairImages& im = state_of(self).images();
  // The pixel count is the product of the two canvas sides: an 800x600 canvas prints
  // "Comparison(800x600, 480000 pixels)".
  return PyUnicode_FromFormat("Comparison(%llux%llu, %llu pixels)",
                              static_cast<unsigned long long>(im.canvas_width),
                              static_cast<unsigned long long>(im.canvas_height),
                              static_cast<unsigned long long>(im.canvas_width * im.canvas_height));
}

}  // namespace

PyTypeObject* comparison_type() { return g_type; }

bool init_comparison_type() {
  // Static, so c_str() stays valid for the type's lifetime. The "\n--\n\n" after the signature
  // lets CPython read __text_signature__ from the docstring.
  static const std::string doc = "Comparison" + new_call.signature(false) + "\n--\n\n";
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(comparison_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(comparison_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(comparison_repr)},
      {Py_tp_getset, g_getset},
      {Py_tp_methods, method_table(comparison_methods())},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  // Until this succeeds, g_type stays null, and init_comparison_type reports false.
  g_type = make_type("builtins.Comparison", sizeof(ComparisonObject), slots);
  return g_type != nullptr;
}

}  // namespace vexmire::py
