// vexmire_tools._native: the pixel work of the tools beside the module.
//
// judge and judge_batch run the verdict pipeline (verdict/verdict.hpp) on
// one pair or on many in parallel, with the interpreter lock released and
// Ctrl-C polled, and answer with plain dicts. decode_masked decodes a PNG
// pair and paints ignore rectangles on both images, returning the
// arguments of Comparison.from_rgba. The result bytes are allocated first
// and decoded into, with the interpreter lock released.
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "bind.hpp"
#include "common/parallel.hpp"
#include "compat.hpp"
#include "gil.hpp"
#include "module.hpp"
#include "params.hpp"
#include "regions/regions.hpp"
#include "compare/canvas.hpp"
#include "motion/motion.hpp"
#include "verdict/verdict.hpp"

namespace vexmire::py {

// ---- the verdict options ----------------------------------------------------------

template <>
struct Converter<Details> {  // "never", "on_failure" or "always"
  static bool load(const char* name, PyObject* obj, Details& out);
  static std::string repr(Details) { return "..."; }
};
template <>
struct Converter<Noise> {  // "none" or "render"
  static bool load(const char* name, PyObject* obj, Noise& out);
  static std::string repr(Noise) { return "..."; }
};
template <>
struct Converter<std::vector<IgnoreRect>> {  // bytes of packed rectangles
  static bool load(const char* name, PyObject* obj, std::vector<IgnoreRect>& out);
  static std::string repr(const std::vector<IgnoreRect>&) { return "..."; }
};
// A cap on the pool's threads: an int >= 0 (0 lifts the cap).
struct PoolCap {
  // Zero means no cap. Converter<PoolCap>::load turns counts past the range of a long long into
  // the largest uint64.
  std::uint64_t threads = 0;
};
template <>
struct Converter<PoolCap> {
  static bool load(const char* name, PyObject* obj, PoolCap& out);
  // Unlike the other converters, the cap prints as its number, e.g. "0".
  static std::string repr(const PoolCap& v) { return std::to_string(v.threads); }
};
template <>
struct Converter<VerdictOptions> {  // a dict of the keys of verdict_keys
  static bool load(const char* name, PyObject* obj, VerdictOptions& out);
  static std::string repr(const VerdictOptions&) { return "..."; }
};

namespace {

// unpack_rects copies raw bytes into IgnoreRect values, and check_packed's message names 32 bytes,
// so both depend on this size.
static_assert(sizeof(IgnoreRect) == 32, "a packed rectangle is four int64");

// A new bytes object of the decoded size of `png`.
Ref pixel_bytes(const PngSize& size) {
  // Four bytes for each pixel, e.g. 100x50 gives 20000 bytes. A null source leaves the contents
  // unset for the decoder to fill. The allocation needs the interpreter lock, so it happens before
  // the lock is released.
  return Ref(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.width * size.height * 4)));
}

// The buffer of a new bytes object, which the decoder writes first.
std::span<std::uint8_t> writable(const Ref& bytes) {
  // Writing through PyBytes_AsString is acceptable here only because the bytes object is new and
  // nothing else holds it yet.
  const std::span<std::uint8_t> buffer{
      reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get())),
      static_cast<std::size_t>(PyBytes_Size(bytes.get()))};
  advise_huge_pages(buffer);
  return buffer;
}

std::vector<IgnoreRect> unpack_rects(std::span<const std::uint8_t> packed) {
  // The count is the size divided by 32, e.g. 64 bytes give two rectangles. The bytes are copied
  // as they are, with no byte swapping. The empty check keeps memcpy away from the null data of an
  // empty vector.
  std::vector<IgnoreRect> rects(packed.size() / sizeof(IgnoreRect));
  if (!rects.empty()) std::memcpy(rects.data(), packed.data(), rects.size() * sizeof(IgnoreRect));
  return rects;
}

bool check_packed(std::span<const std::uint8_t> packed) {
  // A size of 40 bytes, for instance, leaves 8 stray bytes and raises ValueError.
  if (packed.size() % sizeof(IgnoreRect) == 0) return true;
  PyErr_SetString(PyExc_ValueError, "packed rectangles must be a multiple of 32 bytes");
  return false;
}

// Everything a function of the helper can take; each function's table
// fills its own fields.
struct ToolArgs {
  std::span<const std::uint8_t> baseline;
  std::span<const std::uint8_t> current;
  std::span<const std::uint8_t> png;
  std::vector<IgnoreRect> rects;
  // Read only by paint_png, which adds an alpha of 255.
  Rgb colour;
  // Bound only by limit_pool. The pairs are bound only by judge_batch, and the options only by
  // judge and judge_batch.
  PoolCap threads;
  std::vector<PngPair> pairs;
  VerdictOptions options;
};

// All three arguments are required, and each one fills the ToolArgs field it names.
const auto decode_masked_call =
    callable<ToolArgs>("decode_masked()", std::tuple{req("baseline_png", &ToolArgs::baseline),
                                                     req("current_png", &ToolArgs::current),
                                                     req("rects", &ToolArgs::rects)});
// The image sizes are read from the PNG headers first. The output bytes are allocated while the
// lock is held, and the pair is then decoded into them with the lock released. The answer is
// (baseline bytes, width, height, current bytes, width, height).
PyObject* decode_masked(ToolArgs& a) {
  const auto baseline_size = png_size(a.baseline), current_size = png_size(a.current);
  // The baseline header is tested first. If the full decoder unexpectedly accepts the pair, the
  // size error of the side whose header failed is raised instead.
  if (!baseline_size || !current_size) {
    // Let the full decoder report the error a Comparison would.
    const auto decoded = without_gil([&] { return decode_png_pair(a.baseline, a.current); });
    // An empty optional from without_gil means giving up with nullptr, adding no exception here.
    if (!decoded) return nullptr;
    if (!*decoded) return raise_compare_error(decoded->error());
    return raise_compare_error(baseline_size ? current_size.error() : baseline_size.error());
  }
  Ref baseline_out = pixel_bytes(*baseline_size), current_out = pixel_bytes(*current_size);
  // When an allocation fails, the MemoryError set by PyBytes_FromStringAndSize stands.
  if (!baseline_out || !current_out) return nullptr;
  // The spans point into the bytes that the Refs keep alive, so they stay valid during the
  // unlocked decode below.
  const auto baseline_pixels = writable(baseline_out), current_pixels = writable(current_out);
  const auto result = without_gil([&] {
    return decode_masked_pair_into(a.baseline, baseline_pixels, a.current, current_pixels, a.rects);
  });
  if (!result) return nullptr;
  if (!*result) return raise_compare_error(result->error());
  // The "N" format steals references, so release() hands each buffer over to the tuple without an
  // extra reference.
  return Py_BuildValue("(NKKNKK)", baseline_out.release(),
                       static_cast<unsigned long long>(baseline_size->width),
                       static_cast<unsigned long long>(baseline_size->height),
                       current_out.release(), static_cast<unsigned long long>(current_size->width),
                       static_cast<unsigned long long>(current_size->height));
}

const auto paint_png_call = callable<ToolArgs>(
    "paint_png()", std::tuple{req("png", &ToolArgs::png), req("rects", &ToolArgs::rects),
                              req("colour", &ToolArgs::colour)});
PyObject* paint_png(ToolArgs& a) {
  // The alpha is always opaque; only r, g and b come from the caller.
  const Colour colour{a.colour.r, a.colour.g, a.colour.b, 255};
  // finish turns the encoded vector into a bytes object, or raises the paint error.
  return finish(without_gil([&] { return vexmire::paint_png(a.png, a.rects, colour); }),
                [](const std::vector<std::uint8_t>& png) { return to_bytes(png); });
}

const auto limit_pool_call =
    callable<ToolArgs>("limit_pool()", std::tuple{req("threads", &ToolArgs::threads)});
PyObject* limit_pool(ToolArgs& a) {
  // Applies to the shared pool for the whole process; a cap of 0 lifts it.
  par::limit_pool(static_cast<std::size_t>(a.threads.threads));
  Py_RETURN_NONE;
}

const auto pool_size_call = callable<ToolArgs>("pool_size()");
// Reports the pool's current thread count, after any cap from limit_pool.
PyObject* pool_size(ToolArgs&) { return PyLong_FromSize_t(par::pool_size()); }

// ---- judge -------------------------------------------------------------------------

// The dict keys: thumbnail_width and thumbnail_height make the thumbnail
// options (none without a width).
struct DictOptions {
  // The verdict keys load straight into this field. The four fields below are folded into it only
  // after the whole dict has loaded.
  VerdictOptions verdict;
  std::optional<std::uint64_t> thumbnail_width;
  std::optional<std::uint64_t> thumbnail_height;
  // These start at the MoveOptions defaults, so an absent key keeps the engine's window. They are
  // 64-bit so that an oversized value can be rejected before it is narrowed to uint32.
  std::uint64_t max_move_dx = MoveOptions{}.max_dx;  // the move window, checked on load
  std::uint64_t max_move_dy = MoveOptions{}.max_dy;
};

// Every accepted key of the options dict, in loading order. lift reaches a VerdictOptions member
// (or a DiffOptions member through diff) from a DictOptions. Both the unknown-key check and the
// loading walk this one tuple, so adding a key here makes it both accepted and loaded.
const auto verdict_keys = std::tuple_cat(
    lift(&DictOptions::verdict, lift(&VerdictOptions::diff, count_params)),
    lift(&DictOptions::verdict,
         std::tuple{opt("ignore", &VerdictOptions::ignore),
                    opt("max_diff_pixels", &VerdictOptions::max_diff_pixels),
                    opt("max_diff_ratio", &VerdictOptions::max_diff_ratio),
                    opt("min_ssim", &VerdictOptions::min_ssim),
                    opt("absorb_shifts", &VerdictOptions::absorb_shifts),
                    opt("ssim", &VerdictOptions::ssim), opt("explain", &VerdictOptions::explain),
                    opt("diff_image", &VerdictOptions::diff_image),
                    opt("diff_image_when_equal", &VerdictOptions::diff_image_when_equal),
                    opt("max_clusters", &VerdictOptions::max_clusters),
                    opt("noise", &VerdictOptions::noise),
                    opt("fingerprints", &VerdictOptions::fingerprints),
                    opt("plain_diff", &VerdictOptions::plain_diff_image)}),
    std::tuple{opt("thumbnail_width", &DictOptions::thumbnail_width),
               opt("thumbnail_height", &DictOptions::thumbnail_height),
               opt("max_move_dx", &DictOptions::max_move_dx),
               opt("max_move_dy", &DictOptions::max_move_dy)});

bool known_key(PyObject* key) {
  // A key that is not a str is never known, so it is reported by its repr.
  if (!PyUnicode_Check(key)) return false;
  return std::apply(
      [key](const auto&... p) {
        // The fold stops at the first name that matches.
        return ((PyUnicode_CompareWithASCIIString(key, p.name) == 0) || ...);
      },
      verdict_keys);
}

// ValueError "unknown options: 'a', 'b'" when the dict has keys of no
// option; false then.
bool check_keys(PyObject* dict) {
  // Every unknown key is gathered before raising, so the error names all of them. For example,
  // {'foo': 1, 3: 2} gives "unknown options: 'foo', 3".
  Ref unknown(PyList_New(0));
  if (!unknown) return false;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!known_key(key)) {
      Ref text(PyObject_Repr(key));
      // If repr or append fails, its exception is left set and false is returned.
      if (!text || PyList_Append(unknown.get(), text.get()) < 0) return false;
    }
  }
  if (PyList_Size(unknown.get()) == 0) return true;
  Ref comma(PyUnicode_FromString(", "));
  // When the separator or the join fails, their exception stands, and false is still returned.
  Ref names(comma ? PyUnicode_Join(comma.get(), unknown.get()) : nullptr);
  if (names) PyErr_Format(PyExc_ValueError, "unknown options: %U", names.get());
  return false;
}

}  // namespace

// Only an exact str match is accepted. Any other value, including a str subclass with other text,
// raises ValueError with its repr. If repr itself fails, its exception is left in place.
bool Converter<Details>::load(const char* name, PyObject* obj, Details& out) {
  constexpr std::pair<const char*, Details> names[] = {
      {"never", Details::never}, {"on_failure", Details::on_failure}, {"always", Details::always}};
  if (PyUnicode_Check(obj)) {
    for (const auto& [text, value] : names) {
      if (PyUnicode_CompareWithASCIIString(obj, text) == 0) {
        out = value;
        return true;
      }
    }
  }
  Ref text(PyObject_Repr(obj));
  if (text) {
    PyErr_Format(PyExc_ValueError,
                 "argument '%s' must be 'never', 'on_failure' or 'always', not %U", name,
                 text.get());
  }
  return false;
}

// Follows the same rule as Details, with the two names "none" and "render".
bool Converter<Noise>::load(const char* name, PyObject* obj, Noise& out) {
  constexpr std::pair<const char*, Noise> names[] = {{"none", Noise::none},
                                                     {"render", Noise::render}};
  if (PyUnicode_Check(obj)) {
    for (const auto& [text, value] : names) {
      if (PyUnicode_CompareWithASCIIString(obj, text) == 0) {
        out = value;
        return true;
      }
    }
  }
  Ref text(PyObject_Repr(obj));
  if (text) {
    PyErr_Format(PyExc_ValueError, "argument '%s' must be 'none' or 'render', not %U", name,
                 text.get());
  }
  return false;
}

bool Converter<std::vector<IgnoreRect>>::load(const char* name, PyObject* obj,
                                              std::vector<IgnoreRect>& out) {
  std::span<const std::uint8_t> packed;
  // Any object the span converter accepts goes through here. Its length must then be a whole
  // number of 32-byte records before it is unpacked.
  if (!Converter<std::span<const std::uint8_t>>::load(name, obj, packed) || !check_packed(packed))
    return false;
  out = unpack_rects(packed);
  return true;
}

bool Converter<PoolCap>::load(const char* name, PyObject* obj, PoolCap& out) {
  // PyNumber_Index accepts any int-like object. If it fails, the uint64 converter is called only
  // to raise its own TypeError.
  Ref index(PyNumber_Index(obj));
  if (!index) return Converter<std::uint64_t>::load(name, obj, out.threads);  // its TypeError
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A -1 with an error set is a failed conversion, not a negative count.
  if (v == -1 && PyErr_Occurred()) return false;
  // Values such as -1 or -2**70 both raise ValueError.
  if (overflow < 0 || v < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be >= 0");
    return false;
  }
  // Past the range of a long long: more threads than any machine has.
  out.threads = overflow > 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(v);
  return true;
}

// Keys are checked before loading, so a misspelt key fails even if every other key is valid. Each
// present key is converted into its DictOptions field in tuple order; the && fold stops at the
// first failure and leaves that converter's exception. The move window and the thumbnails are
// folded in last.
bool Converter<VerdictOptions>::load(const char* name, PyObject* obj, VerdictOptions& out) {
  if (!PyDict_Check(obj)) return type_test_failure(name, obj, "PyDict");
  if (!check_keys(obj)) return false;
  DictOptions options;
  const bool loaded = std::apply(
      [&](const auto&... p) {
        const auto load_key = [&](const auto& param) {
          using T = typename std::remove_cvref_t<decltype(param)>::value_type;
          // GetItemString hides lookup errors, so an absent key counts as not given and keeps its
          // default.
          PyObject* item = PyDict_GetItemString(obj, param.name);  // borrowed; null when absent
          return item == nullptr || Converter<T>::load(param.name, item, param.ref(options));
        };
        return (load_key(p) && ...);
      },
      verdict_keys);
  if (!loaded) return false;
  // The range check runs after every key has loaded. For example, a max_move_dx above
  // MAX_MOVE_WINDOW raises ValueError naming max_move_dx.
  for (const auto& [key, value] : {std::pair{"max_move_dx", options.max_move_dx},
                                   std::pair{"max_move_dy", options.max_move_dy}}) {
    if (value > MAX_MOVE_WINDOW) {
      PyErr_Format(PyExc_ValueError, "%s must be in the range [0, %u]", key, MAX_MOVE_WINDOW);
      return false;
    }
  }
  // After the range check, the narrowing to uint32 cannot truncate.
  options.verdict.moves = {static_cast<std::uint32_t>(options.max_move_dx),
                           static_cast<std::uint32_t>(options.max_move_dy)};
  // Thumbnails are only made when a width is given. The height stays optional as it was given, and
  // without a width any height is ignored.
  if (options.thumbnail_width) {
    options.verdict.thumbnails =
        ThumbnailOptions{*options.thumbnail_width, options.thumbnail_height, {}, {}};
  }
  out = std::move(options.verdict);
  return true;
}

namespace {

using U64 = unsigned long long;

// Sets d[key] = value, stealing the value; false with an exception set.
bool put(PyObject* d, const char* key, PyObject* value) {
  // The value is owned before the set, so it is released even when the set fails. A null value
  // from a failed builder gives false with the builder's exception.
  Ref owned(value);
  return owned && PyDict_SetItemString(d, key, owned.get()) == 0;
}

PyObject* alignment_dict(const RowAlignment& a) {
  // Each band becomes (kind name, y, rows). The list is sized up front, and every slot is filled
  // before the list leaves this function.
  Ref bands(PyList_New(static_cast<Py_ssize_t>(a.bands.size())));
  if (!bands) return nullptr;
  for (std::size_t i = 0; i < a.bands.size(); ++i) {
    const ShiftBand& b = a.bands[i];
    PyObject* band = Py_BuildValue("(sKK)", band_kind_name(b), U64(b.y), U64(b.rows));
    if (band == nullptr) return nullptr;
    // PyList_SetItem steals the band's reference, so no decref follows.
    PyList_SetItem(bands.get(), static_cast<Py_ssize_t>(i), band);
  }
  Ref d(PyDict_New());
  // The chain stops at the first failing put, and the Ref then drops the partial dict.
  // bands.release() hands the list over to put, which owns it from then on.
  if (!d || !put(d.get(), "aligned", PyBool_FromLong(a.aligned)) ||
      !put(d.get(), "inserted_rows", PyLong_FromUnsignedLongLong(a.inserted_rows)) ||
      !put(d.get(), "deleted_rows", PyLong_FromUnsignedLongLong(a.deleted_rows)) ||
      !put(d.get(), "residual_count", PyLong_FromUnsignedLongLong(a.residual_count)) ||
      !put(d.get(), "bands", bands.release())) {
    return nullptr;
  }
  return d.release();
}

PyObject* box_tuple(const BoundingBox& b) {
  // The box as (x, y, width, height).
  return Py_BuildValue("(KKKK)", U64(b.x), U64(b.y), U64(b.width), U64(b.height));
}

// {"residual_count", "moved_count", "decided", "band_offsets": [{y, rows, dx,
// entered_columns, left_columns}], "moves": [{source, destination, dx, dy,
// pixels, changed}]}.
PyObject* motion_dict(const MotionFindings& m, bool decided) {
  // Both sequences are built before either one is checked, so a failure in one still lets the
  // other's Ref release it.
  Ref bands(sequence_of(m.band_offsets, [](const BandOffset& b) {
    return Py_BuildValue("{sKsKsLsKsK}", "y", U64(b.y), "rows", U64(b.rows), "dx",
                         static_cast<long long>(b.dx), "entered_columns", U64(b.entered_columns),
                         "left_columns", U64(b.left_columns));
  }));
  Ref moves(sequence_of(m.moves, [](const Move& v) {
    return Py_BuildValue("{sNsNsLsLsKsK}", "source", box_tuple(v.source), "destination",
                         box_tuple(v.destination), "dx", static_cast<long long>(v.dx), "dy",
                         static_cast<long long>(v.dy), "pixels", U64(v.pixels), "changed",
                         U64(v.changed));
  }));
  if (!bands || !moves) return nullptr;
  // The "O" format adds its own reference to the borrowed Py_True or Py_False, while "N" takes the
  // two sequences over. judgement_dict passes by_motion as decided.
  return Py_BuildValue("{sKsKsOsNsN}", "residual_count", U64(m.residual_count), "moved_count",
                       U64(m.moved_count), "decided", decided ? Py_True : Py_False,
                       "band_offsets", bands.release(), "moves", moves.release());
}

PyObject* regions_list(const std::vector<Region>& regions) {
  // Each region is (x, y, width, height, differing, pixel_count), in the order of the judgement.
  return sequence_of(regions, [](const Region& r) {
    return Py_BuildValue("(KKKKKK)", U64(r.box.x), U64(r.box.y), U64(r.box.width),
                         U64(r.box.height), U64(r.differing), U64(r.pixel_count));
  });
}

PyObject* excused_list(const std::vector<Excused>& excused) {
  return sequence_of(excused, [](const Excused& e) {
    // The reason is passed with its length through s#, so it becomes a str decoded from UTF-8.
    return Py_BuildValue("(KKKKKs#)", U64(e.box.x), U64(e.box.y), U64(e.box.width),
                         U64(e.box.height), U64(e.differing), e.reason.data(),
                         static_cast<Py_ssize_t>(e.reason.size()));
  });
}

// Only the images the judgement holds become keys; an absent image is left out, not set to None.
// For example, a judgement with only a diff gives {"diff": bytes}.
PyObject* images_dict(const Judgement& j) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const std::pair<const char*, const std::optional<Png>*> images[] = {
      {"diff", &j.diff},
      {"plain_diff", &j.plain_diff},
      {"baseline_thumb", &j.baseline_thumb},
      {"current_thumb", &j.current_thumb},
      {"diff_thumb", &j.diff_thumb},
  };
  for (const auto& [key, image] : images) {
    if (*image && !put(d.get(), key, to_bytes(**image))) return nullptr;
  }
  return d.release();
}

// The && chain stops at the first put that fails, and the Ref drops the dict. "aligned_ssim_used"
// is true only when an SSIM exists and the verdict came by alignment or by motion. "fingerprints"
// has one entry per region, in the same order as "regions".
PyObject* judgement_dict(const Judgement& j) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool done =
      put(o, "status", PyUnicode_FromString(status_name(j.status))) &&
      put(o, "passed", PyBool_FromLong(j.passed)) &&
      put(o, "count", PyLong_FromUnsignedLongLong(j.count)) &&
      put(o, "plain_count", PyLong_FromUnsignedLongLong(j.plain_count)) &&
      put(o, "width", PyLong_FromUnsignedLongLong(j.width)) &&
      put(o, "height", PyLong_FromUnsignedLongLong(j.height)) &&
      put(o, "baseline_size",
          Py_BuildValue("(KK)", U64(j.baseline_width), U64(j.baseline_height))) &&
      put(o, "current_size", Py_BuildValue("(KK)", U64(j.current_width), U64(j.current_height))) &&
      put(o, "size_mismatch", PyBool_FromLong(j.size_mismatch)) &&
      put(o, "ssim", j.ssim ? PyFloat_FromDouble(*j.ssim) : Py_NewRef(Py_None)) &&
      put(o, "aligned_ssim_used", PyBool_FromLong(j.ssim && (j.by_alignment || j.by_motion))) &&
      put(o, "motion", j.motion ? motion_dict(*j.motion, j.by_motion) : Py_NewRef(Py_None)) &&
      put(o, "alignment", j.alignment ? alignment_dict(*j.alignment) : Py_NewRef(Py_None)) &&
      put(o, "regions", regions_list(j.regions)) &&
      put(o, "fingerprints",
          sequence_of(j.regions,
                      [](const Region& r) { return PyLong_FromUnsignedLongLong(r.fingerprint); })) &&
      put(o, "total_regions", PyLong_FromUnsignedLongLong(j.total_regions)) &&
      put(o, "images", images_dict(j)) && put(o, "excused", excused_list(j.excused)) &&
      put(o, "excused_pixels", PyLong_FromUnsignedLongLong(j.excused_pixels));
  return done ? d.release() : nullptr;
}

PyObject* error_dict(const PairError& e) {
  // The "replace" decoding keeps an invalid UTF-8 message from failing the whole batch's answer.
  const std::string message = e.message();
  return Py_BuildValue(
      "{s:N,s:s,s:s}", "error",
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"),
      "side", side_name(e.side), "kind", e.out_of_memory ? "memory" : "value");
}

const auto judge_call = callable<ToolArgs>(
    "judge()", std::tuple{req("baseline", &ToolArgs::baseline), req("current", &ToolArgs::current),
                          req("options", &ToolArgs::options)});
PyObject* judge(ToolArgs& a) {
  // There are three layers. An empty optional returns nullptr; an error of the run is raised; and
  // since a single pair is judged, that pair's own error is raised as well instead of being turned
  // into a dict.
  auto result = without_gil([&] { return vexmire::judge(a.baseline, a.current, a.options); });
  if (!result) return nullptr;
  if (!*result) return raise_compare_error(result->error());
  const Judged& judged = **result;
  if (!judged) return raise_compare_error(judged.error().error);
  return judgement_dict(*judged);
}

const auto judge_batch_call = callable<ToolArgs>(
    "judge_batch()",
    std::tuple{req("pairs", &ToolArgs::pairs), req("options", &ToolArgs::options)});
PyObject* judge_batch(ToolArgs& a) {
  // Unlike judge, an error of one pair becomes that pair's error dict in its place. The other
  // pairs keep their judgements, and only an error of the whole run is raised.
  auto result = without_gil([&] { return vexmire::judge_batch(a.pairs, a.options); });
  if (!result) return nullptr;
  if (!*result) return raise_compare_error(result->error());
  return sequence_of(
      **result, [](const Judged& j) { return j ? judgement_dict(*j) : error_dict(j.error()); });
}

// ---- motion_check: the motion engine on a PNG pair ----------------------------

// The bytes of a bytes object, which the checks below have parsed as one.
std::span<const std::uint8_t> bytes_view(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Both arguments were parsed with O! against PyBytes_Type, which is what makes this call certain
  // to succeed.
  PyBytes_AsStringAndSize(bytes, &data, &size);  // cannot fail on a bytes object
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

struct MotionCheck {
  RowAlignment alignment;
  MotionResult motion;
  // This stays empty unless the motion is aligned and an image was asked for.
  std::vector<std::uint8_t> png;
};

Result<MotionCheck> run_motion_check(std::span<const std::uint8_t> baseline_png,
                                     std::span<const std::uint8_t> current_png,
                                     const DiffOptions& options, const MoveOptions& moves,
                                     bool image) {
  // The options are validated before any decoding. The first step that fails ends the run with its
  // error.
  VX_TRY(validate_options(options));
  VX_TRY(validate_move_options(moves));
  // Decoded and aligned as the verdict does it.
  VX_ASSIGN(const auto pair, Comparison::from_png(baseline_png, current_png));
  const PairView view = pair->view();
  MotionCheck out;
  // The row alignment is made first because the motion analysis takes it as a guide.
  VX_ASSIGN(out.alignment, pair->row_alignment(options, AlignOptions{}));
  VX_ASSIGN(out.motion, analyse_motion(view, &out.alignment, options, moves));
  if (!out.motion.aligned || !image) return out;
  VX_ASSIGN(const Bytes pixels, render_motion_diff(view, out.motion, options));
  // The diff is as wide as the canvas and as tall as the current image.
  VX_ASSIGN(out.png, encode_png(pixels, view.canvas_width, view.current_height));
  return out;
}

// All arguments are positional. The p format turns include_aa and image into 0 or 1, and image
// defaults to true.
PyObject* motion_check(PyObject*, PyObject* args) {
  PyObject *baseline_png = nullptr, *current_png = nullptr;
  double threshold = 0.1;
  int include_aa = 0, image = 1;
  long long max_dx = 0, max_dy = 0;
  if (!PyArg_ParseTuple(args, "O!O!dpLL|p:motion_check", &PyBytes_Type, &baseline_png,
                        &PyBytes_Type, &current_png, &threshold, &include_aa, &max_dx, &max_dy,
                        &image))
    return nullptr;
  for (auto [name, v] : {std::pair{"max_dx", max_dx}, std::pair{"max_dy", max_dy}}) {
    // The window is checked while still signed, so -1 is rejected before the cast to uint32.
    if (v < 0 || v > MAX_MOVE_WINDOW) {
      PyErr_Format(PyExc_ValueError, "%s must be in the range [0, %u]", name, MAX_MOVE_WINDOW);
      return nullptr;
    }
  }
  DiffOptions options;
  options.threshold = threshold;
  options.include_aa = include_aa != 0;
  const MoveOptions moves{static_cast<std::uint32_t>(max_dx), static_cast<std::uint32_t>(max_dy)};
  // A std::bad_alloc from the work or from building the answer becomes MemoryError.
  try {
    const auto base = bytes_view(baseline_png), cur = bytes_view(current_png);
    auto found = without_gil([&] { return run_motion_check(base, cur, options, moves, image != 0); });
    if (!found) return nullptr;
    if (!*found) return raise_compare_error(found->error());
    auto& result = *found;
    const MotionResult& m = result->motion;
    Ref bands(PyList_New(0)), moved(PyList_New(0));
    if (!bands || !moved) return nullptr;
    for (const BandOffset& b : m.band_offsets) {
      Ref item(Py_BuildValue("{sKsKsLsKsK}", "y", static_cast<unsigned long long>(b.y), "rows",
                             static_cast<unsigned long long>(b.rows), "dx",
                             static_cast<long long>(b.dx), "entered_columns",
                             static_cast<unsigned long long>(b.entered_columns), "left_columns",
                             static_cast<unsigned long long>(b.left_columns)));
      // PyList_Append adds its own reference, so each item's Ref drops the local one afterwards.
      if (!item || PyList_Append(bands.get(), item.get()) != 0) return nullptr;
    }
    for (const Move& mv : m.moves) {
      // Unlike motion_dict in judge, each move here also reports "exact".
      Ref item(Py_BuildValue("{sNsNsLsLsKsKsO}", "source", box_tuple(mv.source), "destination",
                             box_tuple(mv.destination), "dx", static_cast<long long>(mv.dx), "dy",
                             static_cast<long long>(mv.dy), "pixels",
                             static_cast<unsigned long long>(mv.pixels), "changed",
                             static_cast<unsigned long long>(mv.changed), "exact",
                             mv.exact ? Py_True : Py_False));
      if (!item || PyList_Append(moved.get(), item.get()) != 0) return nullptr;
    }
    const auto& png = result->png;
    // The y# format turns the PNG into bytes; an empty vector passes "" with length 0 and so gives
    // b"". The diff_png key is therefore always present.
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

// Declared here so that the table below can name it.
PyObject* noise_check(PyObject*, PyObject* args);  // at the end of the file

// The engines' checks, positional only, beside the bound functions.
PyMethodDef g_tools_methods[] = {
    {"motion_check", motion_check, METH_VARARGS,
     "motion_check(baseline_png, current_png, threshold, include_aa, max_dx, max_dy,\n"
     "             image=True, /)\n--\n\n"
     "Row alignment, then band offsets and moved blocks of a PNG pair. Returns a\n"
     "dict: aligned, row_alignment_residual, band_offsets, moves, residual_count,\n"
     "moved_count and diff_png (empty when not aligned or not asked for)."},
    {"noise_check", noise_check, METH_VARARGS,
     "noise_check(baseline_png, current_png, threshold, include_aa, /)\n--\n\n"
     "Count a PNG pair's differing pixels, cluster them (default cluster\n"
     "options) and judge each cluster for rendering noise. Returns\n"
     "(count, unexcused_count, [(x, y, width, height, differing, excused,\n"
     "reason), ...])."},
    {nullptr, nullptr, 0, nullptr},
};

// A size of 0 means the module keeps no per-module state.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "vexmire_tools._native",
    "Pixel work of the tools beside vexmire.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vexmire::py

// The error type, the interned names and the exit watch are set up before the module exists; any
// failure returns nullptr with its exception. The static table is built once per process.
PyMODINIT_FUNC PyInit__native() {
  using namespace vexmire::py;
  // This helper's own copy of the lock helpers watches the exit as well.
  if (!init_internal_error_type() || !intern_registered_names() || !watch_interpreter_exit()) {
    return nullptr;
  }
  Ref module(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  static PyMethodDef* functions = method_table({
      function<decode_masked_call, decode_masked>(
          "decode_masked",
          "Decode a PNG pair and paint the packed rectangles (four little-endian\n"
          "int64 each: x, y, width, height) on both images. Returns the arguments\n"
          "of Comparison.from_rgba."),
      function<paint_png_call, paint_png>(
          "paint_png",
          "Paint the packed rectangles in an (r, g, b) colour on a PNG; returns\n"
          "the result as an RGB PNG."),
      function<limit_pool_call, limit_pool>(
          "limit_pool",
          "Cap the worker threads of the shared pool for this process (0 lifts the cap)."),
      function<pool_size_call, pool_size>("pool_size",
                                          "The number of threads the shared pool runs work on."),
      function<judge_call, judge>(
          "judge", "Judge one PNG pair under the verdict options; a dict of the answers."),
      function<judge_batch_call, judge_batch>(
          "judge_batch",
          "Judge many PNG pairs in parallel; one dict per pair, in order. A pair that\n"
          "fails is {\"error\": message, \"side\": ..., \"kind\": \"value\" or \"memory\"}."),
  });
  if (PyModule_AddFunctions(module.get(), functions) < 0) return nullptr;
  // The bound functions go in first, followed by the positional-only checks.
  if (PyModule_AddFunctions(module.get(), g_tools_methods) < 0) return nullptr;
  return module.release();
}

// ---- noise_check: the rendering-noise engine on a PNG pair -----------------
#include "clusters/clusters.hpp"
#include "compare/canvas.hpp"
#include "noise/noise.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire::py {
namespace {

struct NoiseCheck {
  // count covers every differing pixel. unexcused is the part that noise does not excuse.
  std::uint64_t count = 0;
  std::uint64_t unexcused = 0;
  // noise_check reads findings[n] beside regions[n], so the two lists are index-aligned.
  std::vector<NoiseRegion> regions;
  std::vector<NoiseFinding> findings;
};

// The steps are: decode both PNGs, build the pair images on one canvas, take the mask of differing
// pixels, cluster it with default cluster options, judge each cluster box for noise, and count
// what remains unexcused.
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
  // A pair with no differing pixels returns early, with empty lists and zero unexcused.
  if (mask.count == 0) return check;
  // The clustering scans only mask rows from rows_begin to rows_end.
  VX_ASSIGN(const ClustersResult clusters,
            find_clusters(mask.mask, pair.width(), pair.height(), ClusterOptions{},
                          mask.rows_begin, mask.rows_end));
  for (const Cluster& c : clusters.clusters)
    check.regions.push_back({c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height});
  VX_ASSIGN(check.findings, judge_noise(pair, mask.mask, check.regions, options));
  // Differing pixels outside every kept cluster (regions below the size
  // filter) stay unexcused, as do those of regions noise does not explain.
  check.unexcused =
      count_unexcused(mask.mask.span(), pair.width(), mask.count, check.regions, check.findings);
  return check;
}

// The threshold is parsed straight into the noise options. The answer is (count, unexcused, [(x,
// y, width, height, differing, excused, reason), ...]).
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
    const auto found = without_gil([&] { return run_noise_check(baseline, current, options); });
    if (!found) return nullptr;
    if (!*found) return raise_compare_error(found->error());
    const auto& check = *found;
    Ref list(PyList_New(static_cast<Py_ssize_t>(check->regions.size())));
    if (!list) return nullptr;
    for (std::size_t n = 0; n < check->regions.size(); ++n) {
      const NoiseRegion& r = check->regions[n];
      const NoiseFinding& f = check->findings[n];
      // The "N" format takes over the new bool from PyBool_FromLong, and the reason becomes a str
      // through s#.
      PyObject* item = Py_BuildValue(
          "(KKKKKNs#)", static_cast<unsigned long long>(r.x), static_cast<unsigned long long>(r.y),
          static_cast<unsigned long long>(r.width), static_cast<unsigned long long>(r.height),
          static_cast<unsigned long long>(f.differing), PyBool_FromLong(f.excused),
          f.reason.data(), static_cast<Py_ssize_t>(f.reason.size()));
      if (item == nullptr) return nullptr;
      // PyList_SetItem steals the item's reference; every slot is filled before the list is
      // returned.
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
