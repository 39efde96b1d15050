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

PyObject* noise_check(PyObject*, PyObject* args);  // at the end of the file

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
    {"noise_check", noise_check, METH_VARARGS,
     "noise_check(baseline_png, current_png, threshold, include_aa, /)\n--\n\n"
     "Count a PNG pair's differing pixels, cluster them (default cluster\n"
     "options) and judge each cluster for rendering noise. Returns\n"
     "(count, unexcused_count, [(x, y, width, height, differing, excused,\n"
     "reason), ...])."},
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

// ---- noise_check: the rendering-noise engine on a PNG pair -----------------
#include "clusters/clusters.hpp"
#include "compare/canvas.hpp"
#include "noise/noise.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire::py {
namespace {

struct NoiseCheck {
  std::uint64_t count = 0;
  std::uint64_t unexcused = 0;
  std::vector<NoiseRegion> regions;
  std::vector<NoiseFinding> findings;
};

Result<NoiseCheck> run_noise_check(std::span<const std::uint8_t> baseline_png,
                                   std::span<const std::uint8_t> current_png,
                                   const NoiseOptions& options) {
  VX_ASSIGN(auto decoded, decode_png_pair(baseline_png, current_png));
  VX_ASSIGN(const PairImages images,
            build_pair_images(std::move(decoded.first), std::move(decoded.second)));
  VX_ASSIGN(const ImagePair pair, ImagePair::make(images.baseline, images.current,
                                                  images.canvas_width, images.canvas_height));
  DiffOptions diff;
  diff.threshold = options.threshold;
  diff.include_aa = options.include_aa;
  VX_ASSIGN(DiffMask mask, build_mask(images.baseline, images.current, pair.width(),
                                            pair.height(), diff));
  NoiseCheck check;
  check.count = mask.count;
  if (mask.count == 0) return check;
  VX_ASSIGN(const ClustersResult clusters,
            find_clusters(mask.mask, pair.width(), pair.height(), ClusterOptions{}));
  for (const Cluster& c : clusters.clusters)
    check.regions.push_back({c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height});
  VX_ASSIGN(check.findings, judge_noise(pair, mask.mask, check.regions, options));
  // Differing pixels outside every kept cluster (regions below the size
  // filter) stay unexcused, as do those of regions noise does not explain.
  check.unexcused = count_unexcused(mask.mask.span(), pair.width(), check.regions, check.findings);
  return check;
}

PyObject* noise_check(PyObject*, PyObject* args) {
  PyObject *baseline_png = nullptr, *current_png = nullptr;
  NoiseOptions options;
  int include_aa = 0;
  if (!PyArg_ParseTuple(args, "O!O!dp:noise_check", &PyBytes_Type, &baseline_png, &PyBytes_Type,
                        &current_png, &options.threshold, &include_aa)) {
    return nullptr;
  }
  options.include_aa = include_aa != 0;
  try {
    const auto baseline = bytes_view(baseline_png), current = bytes_view(current_png);
    const auto check = without_gil([&] { return run_noise_check(baseline, current, options); });
    if (!check) return raise(check.error());
    Ref list(PyList_New(static_cast<Py_ssize_t>(check->regions.size())));
    if (!list) return nullptr;
    for (std::size_t n = 0; n < check->regions.size(); ++n) {
      const NoiseRegion& r = check->regions[n];
      const NoiseFinding& f = check->findings[n];
      PyObject* item = Py_BuildValue(
          "(KKKKKNs#)", static_cast<unsigned long long>(r.x), static_cast<unsigned long long>(r.y),
          static_cast<unsigned long long>(r.width), static_cast<unsigned long long>(r.height),
          static_cast<unsigned long long>(f.differing), PyBool_FromLong(f.excused),
          f.reason.data(), static_cast<Py_ssize_t>(f.reason.size()));
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(n), item);
    }
    return Py_BuildValue("(KKN)", static_cast<unsigned long long>(check->count),
                         static_cast<unsigned long long>(check->unexcused), list.release());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace
}  // namespace vexmire::py
