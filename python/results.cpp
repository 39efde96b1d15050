// The result classes: immutable records built by the library only.
#include "results.hpp"

#include <charconv>
#include <string>
#include <type_traits>

#include "binding.hpp"
#include "types.hpp"

namespace vexmire::py {
namespace {

using U64 = unsigned long long;

// Returns a new int, or null with an exception set.
PyObject* to_int(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// ---- BoundingBox -------------------------------------------------------------

struct BoundingBoxObject {
  // The box is stored by value and needs no destructor, so plain_dealloc only frees the memory.
  PyObject_HEAD BoundingBox box;
};

// Assumes self is a BoundingBox instance; the getters and repr that call it sit only in that
// class.
const BoundingBox& box_of(PyObject* self) {
  return reinterpret_cast<BoundingBoxObject*>(self)->box;
}

PyObject* box_x(PyObject* self, void*) { return to_int(box_of(self).x); }
PyObject* box_y(PyObject* self, void*) { return to_int(box_of(self).y); }
PyObject* box_width(PyObject* self, void*) { return to_int(box_of(self).width); }
PyObject* box_height(PyObject* self, void*) { return to_int(box_of(self).height); }

// U64 widens each field to match %llu, whatever its declared width.
PyObject* box_repr(PyObject* self) {
  const BoundingBox& b = box_of(self);
  return PyUnicode_FromFormat("BoundingBox(x=%llu, y=%llu, width=%llu, height=%llu)", U64(b.x),
                              U64(b.y), U64(b.width), U64(b.height));
}

void plain_dealloc(PyObject* self) { free_instance(self); }

// Null setters make every field read-only.
PyGetSetDef g_box_getset[] = {
    {"x", box_x, nullptr, nullptr, nullptr},
    {"y", box_y, nullptr, nullptr, nullptr},
    {"width", box_width, nullptr, nullptr, nullptr},
    {"height", box_height, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_sq_length slot, so len() of a BoundingBox raises TypeError.
PyType_Slot g_box_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(box_repr)},
    {Py_tp_getset, g_box_getset},
    {0, nullptr},
};

// ---- Cluster -----------------------------------------------------------------

struct ClusterObject {
  // Set once by make_cluster and released in cluster_dealloc.
  PyObject_HEAD PyObject* bbox;  // owned BoundingBox
  std::uint64_t pixel_count;
  Centroid centroid;
  std::uint64_t merged_from;
};

ClusterObject& cluster_of(PyObject* self) { return *reinterpret_cast<ClusterObject*>(self); }

// Each read returns the same BoundingBox object, not a copy.
PyObject* cluster_bbox(PyObject* self, void*) { return Py_NewRef(cluster_of(self).bbox); }
PyObject* cluster_pixel_count(PyObject* self, void*) {
  return to_int(cluster_of(self).pixel_count);
}
PyObject* cluster_centroid(PyObject* self, void*) {
  const Centroid& c = cluster_of(self).centroid;
  // Builds a new tuple of two floats on each read.
  return Py_BuildValue("(dd)", c.x, c.y);
}
PyObject* cluster_merged_from(PyObject* self, void*) {
  return to_int(cluster_of(self).merged_from);
}

// One digit after the point, correctly rounded from the stored double with
// ties to even, as Python's %.1f writes it. to_chars ignores the C locale,
// which may have been set to one whose decimal point is a comma.
std::string one_decimal(double v) {
  // 400 bytes cover the 309 integer digits of the largest double plus a sign, the point and one
  // decimal; 2.25 gives 2.2 because ties go to even.
  char text[400];  // holds any double written this way
  const auto written = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1);
  return std::string(text, written.ptr);
}

PyObject* cluster_repr(PyObject* self) {
  const ClusterObject& c = cluster_of(self);
  // Formatted to text first, since PyUnicode_FromFormat takes no floats.
  const std::string x = one_decimal(c.centroid.x), y = one_decimal(c.centroid.y);
  return PyUnicode_FromFormat("Cluster(pixel_count=%llu, centroid=(%s, %s), merged_from=%llu)",
                              U64(c.pixel_count), x.c_str(), y.c_str(), U64(c.merged_from));
}

// Drops the reference to the box; the other fields hold no Python objects.
void cluster_dealloc(PyObject* self) {
  Py_XDECREF(cluster_of(self).bbox);
  free_instance(self);
}

PyGetSetDef g_cluster_getset[] = {
    {"bbox", cluster_bbox, nullptr, nullptr, nullptr},
    {"pixel_count", cluster_pixel_count, nullptr, nullptr, nullptr},
    {"centroid", cluster_centroid, nullptr, nullptr, nullptr},
    {"merged_from", cluster_merged_from, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_cluster_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cluster_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(cluster_repr)},
    {Py_tp_getset, g_cluster_getset},
    {0, nullptr},
};

// ---- ClustersResult ------------------------------------------------------------

struct ClustersResultObject {
  // Built in make_clusters_result, with every slot filled before this object exists.
  PyObject_HEAD PyObject* clusters;  // owned tuple of Cluster
  std::uint64_t total_clusters;
  bool truncated;
};

ClustersResultObject& result_of(PyObject* self) {
  return *reinterpret_cast<ClustersResultObject*>(self);
}

// Returns a fresh list on each read, so editing it leaves the stored tuple as it was.
PyObject* result_clusters(PyObject* self, void*) {
  return PySequence_List(result_of(self).clusters);
}
PyObject* result_total(PyObject* self, void*) { return to_int(result_of(self).total_clusters); }
PyObject* result_truncated(PyObject* self, void*) {
  return PyBool_FromLong(result_of(self).truncated);
}
// len() counts the Cluster objects held, not total_clusters.
Py_ssize_t result_len(PyObject* self) { return PyTuple_Size(result_of(self).clusters); }

// With 3 held of 12 and truncated set this yields ClustersResult(3 of 12, truncated).
PyObject* result_repr(PyObject* self) {
  const ClustersResultObject& r = result_of(self);
  const Py_ssize_t n = PyTuple_Size(r.clusters);
  if (r.truncated) {
    return PyUnicode_FromFormat("ClustersResult(%zd of %llu, truncated)", n, U64(r.total_clusters));
  }
  return PyUnicode_FromFormat("ClustersResult(%zd)", n);
}

void result_dealloc(PyObject* self) {
  Py_XDECREF(result_of(self).clusters);
  free_instance(self);
}

PyGetSetDef g_result_getset[] = {
    {"clusters", result_clusters, nullptr, nullptr, nullptr},
    {"total_clusters", result_total, nullptr, nullptr, nullptr},
    {"truncated", result_truncated, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The only class in this group with a length slot.
PyType_Slot g_result_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_getset, g_result_getset},
    {Py_sq_length, reinterpret_cast<void*>(result_len)},
    {0, nullptr},
};

PyObject* make_box(const BoundingBox& box) {
  // Copies the box by value into a new instance; types().bounding_box must already have been made
  // by init_result_types.
  auto* obj = alloc_instance<BoundingBoxObject>(types().bounding_box);
  if (obj == nullptr) return nullptr;
  obj->box = box;
  return reinterpret_cast<PyObject*>(obj);
}

PyObject* make_cluster(const Cluster& cluster) {
  // The box comes first; if the Cluster allocation then fails, the Ref releases it.
  Ref box(make_box(cluster.bbox));
  if (!box) return nullptr;
  auto* obj = alloc_instance<ClusterObject>(types().cluster);
  if (obj == nullptr) return nullptr;
  obj->bbox = box.release();
  obj->pixel_count = cluster.pixel_count;
  obj->centroid = cluster.centroid;
  obj->merged_from = cluster.merged_from;
  return reinterpret_cast<PyObject*>(obj);
}

}  // namespace

PyObject* make_clusters_result(const ClustersResult& result) {
  // Tuple slots start out null; a failure part-way lets the Ref destroy the tuple, which skips the
  // unfilled slots and releases the filled ones.
  Ref list(PyTuple_New(static_cast<Py_ssize_t>(result.clusters.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < result.clusters.size(); ++i) {
    PyObject* cluster = make_cluster(result.clusters[i]);
    if (cluster == nullptr) return nullptr;
    // PyTuple_SetItem steals the cluster reference, so nothing is released here.
    PyTuple_SetItem(list.get(), static_cast<Py_ssize_t>(i), cluster);
  }
  // If this allocation fails, the Ref releases the tuple and every Cluster in it.
  auto* obj = alloc_instance<ClustersResultObject>(types().clusters_result);
  if (obj == nullptr) return nullptr;
  obj->clusters = list.release();
  obj->total_clusters = result.total_clusters;
  obj->truncated = result.truncated;
  return reinterpret_cast<PyObject*>(obj);
}

// Makes the classes in order and stops at the first failure with its exception set; the alignment
// classes come last.
bool init_result_types() {
  Types& t = types();
  t.clusters_result =
      make_type("builtins.ClustersResult", sizeof(ClustersResultObject), g_result_slots);
  if (!t.clusters_result) return false;
  t.cluster = make_type("builtins.Cluster", sizeof(ClusterObject), g_cluster_slots);
  if (!t.cluster) return false;
  t.bounding_box = make_type("builtins.BoundingBox", sizeof(BoundingBoxObject), g_box_slots);
  if (!t.bounding_box) return false;
  return init_alignment_types();
}

}  // namespace vexmire::py

namespace vexmire::py {
namespace {

// The kind names, created once.
struct KindNames {
  // Indexed like segment_kind_name, by static_cast<int>(SegmentKind).
  PyObject* segment[4] = {};
  PyObject* inserted = nullptr;
  PyObject* deleted = nullptr;
};
// Filled by init_kind_names, which init_alignment_types runs before making any alignment class.
KindNames g_names;

// Interning shares one string object per kind, and every kind getter returns that object.
bool init_kind_names() {
  for (int k = 0; k < 4; ++k) {
    g_names.segment[k] = PyUnicode_InternFromString(segment_kind_name(static_cast<SegmentKind>(k)));
    if (g_names.segment[k] == nullptr) return false;
  }
  g_names.inserted = PyUnicode_InternFromString("inserted");
  g_names.deleted = PyUnicode_InternFromString("deleted");
  return g_names.inserted != nullptr && g_names.deleted != nullptr;
}

// ---- RowSegment ------------------------------------------------------------------

struct RowSegmentObject {
  PyObject_HEAD RowSegment segment;
};

const RowSegment& segment_of(PyObject* self) {
  return reinterpret_cast<RowSegmentObject*>(self)->segment;
}

PyObject* segment_kind(PyObject* self, void*) {
  // Requires g_names to be filled; each read of one kind returns the same interned object.
  return Py_NewRef(g_names.segment[static_cast<int>(segment_of(self).kind)]);
}
PyObject* segment_baseline_start(PyObject* self, void*) {
  return to_int(segment_of(self).baseline_start);
}
PyObject* segment_current_start(PyObject* self, void*) {
  return to_int(segment_of(self).current_start);
}
PyObject* segment_len(PyObject* self, void*) { return to_int(segment_of(self).len); }

// Writes the kind as C text from segment_kind_name, not through the interned object.
PyObject* segment_repr(PyObject* self) {
  const RowSegment& s = segment_of(self);
  return PyUnicode_FromFormat(
      "RowSegment(kind=%s, baseline_start=%llu, current_start=%llu, "
      "len=%llu)",
      segment_kind_name(s.kind), U64(s.baseline_start), U64(s.current_start), U64(s.len));
}

// Only frees the memory; the ShiftBand class uses it too.
void segment_dealloc(PyObject* self) { free_instance(self); }

PyGetSetDef g_segment_getset[] = {
    {"kind", segment_kind, nullptr, nullptr, nullptr},
    {"baseline_start", segment_baseline_start, nullptr, nullptr, nullptr},
    {"current_start", segment_current_start, nullptr, nullptr, nullptr},
    {"len", segment_len, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_segment_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(segment_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(segment_repr)},
    {Py_tp_getset, g_segment_getset},
    {0, nullptr},
};

// ---- ShiftBand -------------------------------------------------------------------

struct ShiftBandObject {
  PyObject_HEAD ShiftBand band;
};

const ShiftBand& band_of(PyObject* self) { return reinterpret_cast<ShiftBandObject*>(self)->band; }

PyObject* band_y(PyObject* self, void*) { return to_int(band_of(self).y); }
PyObject* band_rows(PyObject* self, void*) { return to_int(band_of(self).rows); }
PyObject* band_kind(PyObject* self, void*) {
  // A set deleted flag picks the deleted name, otherwise inserted is used; the interned object
  // itself is returned.
  return Py_NewRef(band_of(self).deleted ? g_names.deleted : g_names.inserted);
}

PyObject* band_repr(PyObject* self) {
  const ShiftBand& b = band_of(self);
  return PyUnicode_FromFormat("ShiftBand(kind=%s, y=%llu, rows=%llu)", band_kind_name(b), U64(b.y),
                              U64(b.rows));
}

PyGetSetDef g_band_getset[] = {
    {"y", band_y, nullptr, nullptr, nullptr},
    {"rows", band_rows, nullptr, nullptr, nullptr},
    {"kind", band_kind, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Shares segment_dealloc, because a band also holds no Python objects.
PyType_Slot g_band_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(segment_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(band_repr)},
    {Py_tp_getset, g_band_getset},
    {0, nullptr},
};

// ---- RowAlignment ----------------------------------------------------------------

struct RowAlignmentObject {
  // The record lives on the heap: it is made in make_row_alignment and deleted in
  // alignment_dealloc, and the getters below reach it through this pointer.
  PyObject_HEAD RowAlignment* record;  // owned
  PyObject* segments;                  // owned tuple of RowSegment
  PyObject* bands;                     // owned tuple of ShiftBand
};

RowAlignmentObject& alignment_of(PyObject* self) {
  return *reinterpret_cast<RowAlignmentObject*>(self);
}

// The counter getters read through record, which is set before make_row_alignment hands the object
// out.
PyObject* al_aligned(PyObject* self, void*) {
  return PyBool_FromLong(alignment_of(self).record->aligned);
}
PyObject* al_edit_distance(PyObject* self, void*) {
  return to_int(alignment_of(self).record->edit_distance);
}
PyObject* al_inserted(PyObject* self, void*) {
  return to_int(alignment_of(self).record->inserted_rows);
}
PyObject* al_deleted(PyObject* self, void*) {
  return to_int(alignment_of(self).record->deleted_rows);
}
PyObject* al_changed(PyObject* self, void*) {
  return to_int(alignment_of(self).record->changed_rows);
}
PyObject* al_residual(PyObject* self, void*) {
  return to_int(alignment_of(self).record->residual_count);
}
// segments and bands are each copied to a new list on every read.
PyObject* al_segments(PyObject* self, void*) {
  return PySequence_List(alignment_of(self).segments);
}
PyObject* al_bands(PyObject* self, void*) { return PySequence_List(alignment_of(self).bands); }

PyObject* alignment_repr(PyObject* self) {
  const RowAlignment& r = *alignment_of(self).record;
  // When the result is not aligned, only the flag is shown.
  if (!r.aligned) return PyUnicode_FromString("RowAlignment(aligned=False)");
  return PyUnicode_FromFormat(
      "RowAlignment(edit_distance=%llu, inserted_rows=%llu, "
      "deleted_rows=%llu, changed_rows=%llu, residual_count=%llu)",
      U64(r.edit_distance), U64(r.inserted_rows), U64(r.deleted_rows), U64(r.changed_rows),
      U64(r.residual_count));
}

void alignment_dealloc(PyObject* self) {
  RowAlignmentObject& a = alignment_of(self);
  // Deletes the heap record, then drops both tuples; Py_XDECREF skips a null tuple.
  delete a.record;
  Py_XDECREF(a.segments);
  Py_XDECREF(a.bands);
  free_instance(self);
}

PyGetSetDef g_alignment_getset[] = {
    {"aligned", al_aligned, nullptr, nullptr, nullptr},
    {"edit_distance", al_edit_distance, nullptr, nullptr, nullptr},
    {"inserted_rows", al_inserted, nullptr, nullptr, nullptr},
    {"deleted_rows", al_deleted, nullptr, nullptr, nullptr},
    {"changed_rows", al_changed, nullptr, nullptr, nullptr},
    {"residual_count", al_residual, nullptr, nullptr, nullptr},
    {"segments", al_segments, nullptr, nullptr, nullptr},
    {"bands", al_bands, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_alignment_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(alignment_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(alignment_repr)},
    {Py_tp_getset, g_alignment_getset},
    {0, nullptr},
};

// A tuple of new objects of `type`, one per record.
template <class Object, class Record>
PyObject* tuple_of(PyTypeObject* type, const std::vector<Record>& records) {
  // Builds one object per record and copies the record in; if an allocation fails part-way, the
  // Ref releases the tuple along with the objects already placed.
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(records.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto* obj = alloc_instance<Object>(type);
    if (obj == nullptr) return nullptr;
    // The field to fill depends on the object layout: RowSegmentObject has segment and
    // ShiftBandObject has band, and any other record type falls to the band branch.
    if constexpr (std::is_same_v<Record, RowSegment>) {
      obj->segment = records[i];
    } else {
      obj->band = records[i];
    }
    // SetItem steals obj, so the tuple owns it from here on.
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(obj));
  }
  return tuple.release();
}

}  // namespace

// Takes the record by value; the tuples are built from its vectors before it is moved to the heap,
// and any early return lets the Refs release them.
PyObject* make_row_alignment(RowAlignment record) {
  Ref segments(tuple_of<RowSegmentObject>(types().row_segment, record.segments));
  if (!segments) return nullptr;
  Ref bands(tuple_of<ShiftBandObject>(types().shift_band, record.bands));
  if (!bands) return nullptr;
  RowAlignment* owned = nullptr;
  try {
    // The heap copy keeps the segment and band vectors as well; a failed allocation becomes a
    // Python MemoryError.
    owned = new RowAlignment(std::move(record));
  } catch (const std::bad_alloc&) {
    // PyErr_NoMemory sets MemoryError and returns null.
    return PyErr_NoMemory();
  }
  auto* obj = alloc_instance<RowAlignmentObject>(types().row_alignment);
  // The record is not yet attached to an object, so it is deleted here; the Refs release the
  // tuples.
  if (obj == nullptr) {
    delete owned;
    return nullptr;
  }
  obj->record = owned;
  obj->segments = segments.release();
  obj->bands = bands.release();
  return reinterpret_cast<PyObject*>(obj);
}

// No type check is made here: alignment must be a RowAlignment instance, and the returned
// reference lasts only while that object stays referenced.
const RowAlignment& alignment_record(PyObject* alignment) {
  return *alignment_of(alignment).record;
}

// Kind names come first because the kind getters read them; the three classes follow in order,
// stopping at the first failure.
bool init_alignment_types() {
  if (!init_kind_names()) return false;
  Types& t = types();
  t.row_alignment =
      make_type("builtins.RowAlignment", sizeof(RowAlignmentObject), g_alignment_slots);
  if (!t.row_alignment) return false;
  t.row_segment = make_type("builtins.RowSegment", sizeof(RowSegmentObject), g_segment_slots);
  if (!t.row_segment) return false;
  t.shift_band = make_type("builtins.ShiftBand", sizeof(ShiftBandObject), g_band_slots);
  return t.shift_band != nullptr;
}

}  // namespace vexmire::py
