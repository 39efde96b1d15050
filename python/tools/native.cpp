// vexmire_tools._native: the pixel work of the tools beside the module.
//
// decode_masked decodes a PNG pair and paints ignore rectangles on both
// images, returning the arguments of Comparison.from_rgba. The result bytes
// are allocated first and decoded into, with the interpreter lock released.
#include <cstring>
#include <new>
#include <vector>

#include "common/parallel.hpp"
#include "compat.hpp"
#include "regions/regions.hpp"
#include "compare/canvas.hpp"
#include "motion/motion.hpp"

namespace vexmire::py {
namespace {

static_assert(sizeof(IgnoreRect) == 32, "a packed rectangle is four int64");

// Runs `work` with the interpreter lock released, also when it throws.
template <class F>
auto without_gil(F&& work) {
  struct Unlocked {
    PyThreadState* state = PyEval_SaveThread();
    ~Unlocked() { PyEval_RestoreThread(state); }
  } unlocked;
  return work();
}

std::span<const std::uint8_t> bytes_view(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes, &data, &size);  // cannot fail on a bytes object
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

PyObject* raise(const CompareError& error) {
  PyErr_SetString(PyExc_ValueError, error.message().c_str());
  return nullptr;
}

// A new bytes object of the decoded size of `png`.
Ref pixel_bytes(const PngSize& size) {
  return Ref(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.width * size.height * 4)));
}

// The buffer of a new bytes object, which the decoder writes first.
std::span<std::uint8_t> writable(const Ref& bytes) {
  const std::span<std::uint8_t> buffer{
      reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get())),
      static_cast<std::size_t>(PyBytes_Size(bytes.get()))};
  advise_huge_pages(buffer);
  return buffer;
}

std::vector<IgnoreRect> unpack_rects(std::span<const std::uint8_t> packed) {
  std::vector<IgnoreRect> rects(packed.size() / sizeof(IgnoreRect));
  if (!rects.empty()) std::memcpy(rects.data(), packed.data(), rects.size() * sizeof(IgnoreRect));
  return rects;
}

bool check_packed(std::span<const std::uint8_t> packed) {
  if (packed.size() % sizeof(IgnoreRect) == 0) return true;
  PyErr_SetString(PyExc_ValueError, "packed rectangles must be a multiple of 32 bytes");
  return false;
}

PyObject* decode_masked(PyObject*, PyObject* args) {
  PyObject *baseline_png = nullptr, *current_png = nullptr, *packed = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!O!:decode_masked", &PyBytes_Type, &baseline_png, &PyBytes_Type,
                        &current_png, &PyBytes_Type, &packed)) {
    return nullptr;
  }
  const auto baseline = bytes_view(baseline_png), current = bytes_view(current_png);
  const auto rect_bytes = bytes_view(packed);
  if (!check_packed(rect_bytes)) return nullptr;
  try {
    const auto rects = unpack_rects(rect_bytes);

    const auto baseline_size = png_size(baseline), current_size = png_size(current);
    if (!baseline_size || !current_size) {
      // Let the full decoder report the error a Comparison would.
      const auto decoded = without_gil([&] { return decode_png_pair(baseline, current); });
      if (!decoded) return raise(decoded.error());
      return raise(baseline_size ? current_size.error() : baseline_size.error());
    }
    Ref baseline_out = pixel_bytes(*baseline_size), current_out = pixel_bytes(*current_size);
    if (!baseline_out || !current_out) return nullptr;
    const auto baseline_pixels = writable(baseline_out), current_pixels = writable(current_out);
    const auto result = without_gil([&] {
      return decode_masked_pair_into(baseline, baseline_pixels, current, current_pixels, rects);
    });
    if (!result) return raise(result.error());
    return Py_BuildValue(
        "(NKKNKK)", baseline_out.release(), static_cast<unsigned long long>(baseline_size->width),
        static_cast<unsigned long long>(baseline_size->height), current_out.release(),
        static_cast<unsigned long long>(current_size->width),
        static_cast<unsigned long long>(current_size->height));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* paint_png(PyObject*, PyObject* args) {
  PyObject *png = nullptr, *packed = nullptr;
  unsigned char r = 0, g = 0, b = 0;
  if (!PyArg_ParseTuple(args, "O!O!(bbb):paint_png", &PyBytes_Type, &png, &PyBytes_Type, &packed,
                        &r, &g, &b)) {
    return nullptr;
  }
  if (!check_packed(bytes_view(packed))) return nullptr;
  try {
    const auto rects = unpack_rects(bytes_view(packed));
    const auto source = bytes_view(png);
    const auto painted = without_gil([&] {
      return vexmire::paint_png(source, rects, Colour{r, g, b, 255});
    });
    if (!painted) return raise(painted.error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(painted->data()),
                                     static_cast<Py_ssize_t>(painted->size()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* limit_pool(PyObject*, PyObject* args) {
  Py_ssize_t threads = 0;
  if (!PyArg_ParseTuple(args, "n:limit_pool", &threads)) return nullptr;
  if (threads < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be >= 0");
    return nullptr;
  }
  par::limit_pool(static_cast<std::size_t>(threads));
  Py_RETURN_NONE;
}

PyObject* pool_size(PyObject*, PyObject*) { return PyLong_FromSize_t(par::pool_size()); }

// ---- motion_check: the motion engine on a PNG pair ----------------------------

struct MotionCheck {
  RowAlignment alignment;
  MotionResult motion;
  std::vector<std::uint8_t> png;
};

Result<MotionCheck> run_motion_check(std::span<const std::uint8_t> baseline_png,
                                     std::span<const std::uint8_t> current_png,
                                     const DiffOptions& options, const MoveOptions& moves) {
  VX_TRY(validate_options(options));
  VX_TRY(validate_move_options(moves));
  VX_ASSIGN(auto pair, decode_png_pair(baseline_png, current_png));
  const auto& [b, c] = pair;
  VX_TRY(check_canvas(b.width, b.height, c.width, c.height));
  const std::uint64_t w = std::max(b.width, c.width), h = std::max(b.height, c.height);
  VX_ASSIGN(const Bytes bp, pad_to_canvas(b.pixels, b.width, b.height, w, h));
  VX_ASSIGN(const Bytes cp, pad_to_canvas(c.pixels, c.width, c.height, w, h));
  const PairView view{bp, cp, w, b.width, b.height, c.width, c.height};
  MotionCheck out;
  VX_ASSIGN(out.alignment, align_rows(view, options, 0.25, 2048));
  VX_ASSIGN(out.motion, analyse_motion(view, &out.alignment, options, moves));
  if (!out.motion.aligned) return out;
  VX_ASSIGN(const Bytes image, render_motion_diff(view, out.motion, options));
  VX_ASSIGN(out.png, encode_png(image, w, c.height));
  return out;
}

PyObject* box_tuple(const BoundingBox& b) {
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(b.x),
                       static_cast<unsigned long long>(b.y), static_cast<unsigned long long>(b.width),
                       static_cast<unsigned long long>(b.height));
}

PyObject* motion_check(PyObject*, PyObject* args) {
  PyObject *baseline_png = nullptr, *current_png = nullptr;
  double threshold = 0.1;
  int include_aa = 0;
  long long max_dx = 0, max_dy = 0;
  if (!PyArg_ParseTuple(args, "O!O!dpLL:motion_check", &PyBytes_Type, &baseline_png, &PyBytes_Type,
                        &current_png, &threshold, &include_aa, &max_dx, &max_dy))
    return nullptr;
  for (auto [name, v] : {std::pair{"max_dx", max_dx}, std::pair{"max_dy", max_dy}}) {
    if (v < 0 || v > MAX_MOVE_WINDOW) {
      PyErr_Format(PyExc_ValueError, "%s must be in the range [0, %u]", name, MAX_MOVE_WINDOW);
      return nullptr;
    }
  }
  DiffOptions options;
  options.threshold = threshold;
  options.include_aa = include_aa != 0;
  const MoveOptions moves{static_cast<std::uint32_t>(max_dx), static_cast<std::uint32_t>(max_dy)};
  try {
    const auto base = bytes_view(baseline_png), cur = bytes_view(current_png);
    auto result = without_gil([&] { return run_motion_check(base, cur, options, moves); });
    if (!result) return raise(result.error());
    const MotionResult& m = result->motion;
    Ref bands(PyList_New(0)), moved(PyList_New(0));
    if (!bands || !moved) return nullptr;
    for (const BandOffset& b : m.band_offsets) {
      Ref item(Py_BuildValue("{sKsKsLsKsK}", "y", static_cast<unsigned long long>(b.y), "rows",
                             static_cast<unsigned long long>(b.rows), "dx",
                             static_cast<long long>(b.dx), "entered_columns",
                             static_cast<unsigned long long>(b.entered_columns), "left_columns",
                             static_cast<unsigned long long>(b.left_columns)));
      if (!item || PyList_Append(bands.get(), item.get()) != 0) return nullptr;
    }
    for (const Move& mv : m.moves) {
      Ref item(Py_BuildValue("{sNsNsLsLsKsKsO}", "source", box_tuple(mv.source), "destination",
                             box_tuple(mv.destination), "dx", static_cast<long long>(mv.dx), "dy",
                             static_cast<long long>(mv.dy), "pixels",
                             static_cast<unsigned long long>(mv.pixels), "changed",
                             static_cast<unsigned long long>(mv.changed), "exact",
                             mv.exact ? Py_True : Py_False));
      if (!item || PyList_Append(moved.get(), item.get()) != 0) return nullptr;
    }
    const auto& png = result->png;
    return Py_BuildValue(
        "{sOsKsNsNsKsKsy#}", "aligned", m.aligned ? Py_True : Py_False, "row_alignment_residual",
        static_cast<unsigned long long>(result->alignment.residual_count), "band_offsets",
        bands.release(), "moves", moved.release(), "residual_count",
        static_cast<unsigned long long>(m.residual_count), "moved_count",
        static_cast<unsigned long long>(m.moved_count), "diff_png",
        png.empty() ? "" : reinterpret_cast<const char*>(png.data()),
        static_cast<Py_ssize_t>(png.size()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef g_methods[] = {
    {"decode_masked", decode_masked, METH_VARARGS,
     "decode_masked(baseline_png, current_png, rects, /)\n--\n\n"
     "Decode a PNG pair and paint the packed rectangles (four little-endian\n"
     "int64 each: x, y, width, height) on both images. Returns the arguments\n"
     "of Comparison.from_rgba."},
    {"paint_png", paint_png, METH_VARARGS,
     "paint_png(png, rects, colour, /)\n--\n\n"
     "Paint the packed rectangles in an (r, g, b) colour on a PNG; returns\n"
     "the result as an RGB PNG."},
    {"limit_pool", limit_pool, METH_VARARGS,
     "limit_pool(threads, /)\n--\n\n"
     "Cap the worker threads of the shared pool for this process (0 lifts the cap)."},
    {"pool_size", pool_size, METH_NOARGS,
     "pool_size()\n--\n\nThe number of threads the shared pool runs work on."},
    {"motion_check", motion_check, METH_VARARGS,
     "motion_check(baseline_png, current_png, threshold, include_aa, max_dx, max_dy, /)\n--\n\n"
     "Row alignment, then band offsets and moved blocks of a PNG pair. Returns a\n"
     "dict: aligned, row_alignment_residual, band_offsets, moves, residual_count,\n"
     "moved_count and diff_png (empty when not aligned)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "vexmire_tools._native",
    "Pixel work of the tools beside vexmire.",
    0,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vexmire::py

PyMODINIT_FUNC PyInit__native() { return PyModule_Create(&vexmire::py::g_module_def); }
