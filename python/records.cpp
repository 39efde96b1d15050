/*
 * Builds the six result classes from one template: each instance is a RecordObject<R> holding a
 * C++ record by value plus up to two owned child objects. Field getters read the record through a
 * member pointer and convert it with a to_python overload chosen by the field's type.
 * make_clusters_result and make_row_alignment build the children first and hand them to
 * new_record, which takes them over on success and on failure alike. init_record_types must
 * succeed before any record is made, since new_record reads the class from record_type<R>() and
 * the kind getters read the interned names it creates first.
 */
#include "records.hpp"

#include <array>
#include <charconv>
#include <new>
#include <string>
#include <vector>

#include "gil.hpp"
#include "module.hpp"

namespace vexmire::py {
namespace {

using U64 = unsigned long long;

// ---- the record template ---------------------------------------------------------

template <class T>
struct MemberOf;
// Recovers the record class from a member pointer type, so getter<&BoundingBox::x> finds
// BoundingBox without naming it.
template <class C, class T>
struct MemberOf<T C::*> {
  using record = C;
};

// Indexed by static_cast<int>(SegmentKind) and filled for kinds 0 to 3 by init_kind_names; the
// getters hand out new references to these interned strings, so every read of one kind yields the
// same object.
PyObject* segment_kind_names[4] = {};
// Index 0 when ShiftBand::deleted is false, 1 when it is true.
PyObject* band_kind_names[2] = {};  // inserted, deleted

// The overload is picked by the declared type of the field in getter; each returns a new
// reference, or null with an exception set.
PyObject* to_python(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_python(bool v) { return PyBool_FromLong(v); }
PyObject* to_python(const Centroid& c) { return Py_BuildValue("(dd)", c.x, c.y); }
// Relies on init_kind_names having filled the array, which init_record_types does before making
// any class.
PyObject* to_python(SegmentKind kind) {
  return Py_NewRef(segment_kind_names[static_cast<int>(kind)]);
}

// self is taken to be an instance of R's class, which holds because the getter sits only in that
// class's field table.
template <auto Member>
PyObject* getter(PyObject* self, void*) {
  using R = typename MemberOf<decltype(Member)>::record;
  return to_python(record_of<R>(self).*Member);
}

// One read-only field: `field<&BoundingBox::x>("x")`.
template <auto Member>
constexpr PyGetSetDef field(const char* name) {
  // A null setter makes the attribute read-only, so assigning to it raises AttributeError.
  return {name, getter<Member>, nullptr, nullptr, nullptr};
}

// Returns a borrowed reference to child slot k.
template <class R>
PyObject* child(PyObject* self, std::size_t k) {
  return reinterpret_cast<RecordObject<R>*>(self)->children[k];
}

// A child object as it is, or a child tuple as a new list.
template <class R, std::size_t K>
constexpr PyGetSetDef child_object(const char* name) {
  // A captureless lambda converts to the getter function pointer; K is fixed per instantiation,
  // and each read returns a new reference to the same child.
  return {name, [](PyObject* self, void*) { return Py_NewRef(child<R>(self, K)); }, nullptr,
          nullptr, nullptr};
}
template <class R, std::size_t K>
constexpr PyGetSetDef child_list(const char* name) {
  // Each read copies the tuple into a fresh list, so changes made to that list never reach the
  // record.
  return {name, [](PyObject* self, void*) { return PySequence_List(child<R>(self, K)); }, nullptr,
          nullptr, nullptr};
}

constexpr PyGetSetDef end_of_fields{nullptr, nullptr, nullptr, nullptr, nullptr};

// value was built by placement new in new_record, so its destructor is called by hand before the
// memory goes back; null children are skipped by Py_XDECREF.
template <class R>
void record_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<R>*>(self);
  obj->value.~R();
  for (PyObject* c : obj->children) Py_XDECREF(c);
  free_instance(self);
}

// A new record object holding `value`; takes the children over.
template <class R>
PyObject* new_record(R value, std::array<PyObject*, 2> children = {}) {
  // On failure the children passed in are released here, so callers never clean them up
  // themselves.
  auto* obj = alloc_instance<RecordObject<R>>(record_type<R>());
  if (obj == nullptr) {
    for (PyObject* c : children) Py_XDECREF(c);
    return nullptr;
  }
  // The memory comes from the Python allocator, so the record is constructed in place.
  new (&obj->value) R(std::move(value));
  for (std::size_t k = 0; k < 2; ++k) obj->children[k] = children[k];
  return reinterpret_cast<PyObject*>(obj);
}

template <class R>
bool make_record_type(const char* name, PyGetSetDef* fields, reprfunc repr,
                      lenfunc length = nullptr) {
  // When length is null the fifth entry gets slot id 0, which ends the list there, so classes
  // without a length get only the first four slots.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<R>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_getset, fields},
      {length ? Py_sq_length : 0, reinterpret_cast<void*>(length)},
      {0, nullptr},
  };
  // ShiftBand is made last in init_record_types, and a non-null record_type<ShiftBand>() is what
  // init_types takes as a complete set.
  record_type<R>() = make_type(name, sizeof(RecordObject<R>), slots);
  return record_type<R>() != nullptr;
}

// ---- the six classes --------------------------------------------------------------

PyGetSetDef box_fields[] = {
    field<&BoundingBox::x>("x"),
    field<&BoundingBox::y>("y"),
    field<&BoundingBox::width>("width"),
    field<&BoundingBox::height>("height"),
    end_of_fields,
};

PyObject* box_repr(PyObject* self) {
  const BoundingBox& b = record_of<BoundingBox>(self);
  return PyUnicode_FromFormat("BoundingBox(x=%llu, y=%llu, width=%llu, height=%llu)", U64(b.x),
                              U64(b.y), U64(b.width), U64(b.height));
}

PyGetSetDef cluster_fields[] = {
    child_object<Cluster, 0>("bbox"),
    field<&Cluster::pixel_count>("pixel_count"),
    field<&Cluster::centroid>("centroid"),
    field<&Cluster::merged_from>("merged_from"),
    end_of_fields,
};

// One digit after the point, correctly rounded from the stored double with
// ties to even, as Python's %.1f writes it. to_chars ignores the C locale,
// which may have been set to one whose decimal point is a comma.
std::string one_decimal(double v) {
  // Fixed notation with one decimal: the largest finite double has 309 integer digits, and with a
  // sign, the point and one decimal the text stays well under 400. For example, 2.25 gives 2.2
  // (tie to even), and 0.15, which is stored just below, gives 0.1.
  char text[400];  // holds any double written this way
  const auto written = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1);
  return std::string(text, written.ptr);
}

PyObject* cluster_repr(PyObject* self) {
  const Cluster& c = record_of<Cluster>(self);
  // The centroid goes in as text because PyUnicode_FromFormat has no float conversion.
  const std::string x = one_decimal(c.centroid.x), y = one_decimal(c.centroid.y);
  return PyUnicode_FromFormat("Cluster(pixel_count=%llu, centroid=(%s, %s), merged_from=%llu)",
                              U64(c.pixel_count), x.c_str(), y.c_str(), U64(c.merged_from));
}

PyGetSetDef clusters_result_fields[] = {
    child_list<ClustersResult, 0>("clusters"),
    field<&ClustersResult::total_clusters>("total_clusters"),
    field<&ClustersResult::truncated>("truncated"),
    end_of_fields,
};

// The number of Cluster objects held, not total_clusters.
Py_ssize_t clusters_result_len(PyObject* self) {
  return PyTuple_Size(child<ClustersResult>(self, 0));
}

PyObject* clusters_result_repr(PyObject* self) {
  const ClustersResult& r = record_of<ClustersResult>(self);
  const Py_ssize_t n = clusters_result_len(self);
  // With 10 held of 37 found this gives ClustersResult(10 of 37, truncated); otherwise only the
  // held count is shown.
  if (r.truncated) {
    return PyUnicode_FromFormat("ClustersResult(%zd of %llu, truncated)", n, U64(r.total_clusters));
  }
  return PyUnicode_FromFormat("ClustersResult(%zd)", n);
}

PyGetSetDef segment_fields[] = {
    field<&RowSegment::kind>("kind"),
    field<&RowSegment::baseline_start>("baseline_start"),
    field<&RowSegment::current_start>("current_start"),
    field<&RowSegment::len>("len"),
    end_of_fields,
};

PyObject* segment_repr(PyObject* self) {
  const RowSegment& s = record_of<RowSegment>(self);
  return PyUnicode_FromFormat(
      "RowSegment(kind=%s, baseline_start=%llu, current_start=%llu, len=%llu)",
      segment_kind_name(s.kind), U64(s.baseline_start), U64(s.current_start), U64(s.len));
}

PyGetSetDef band_fields[] = {
    field<&ShiftBand::y>("y"),
    field<&ShiftBand::rows>("rows"),
    {"kind",
     [](PyObject* self, void*) {
       return Py_NewRef(band_kind_names[record_of<ShiftBand>(self).deleted ? 1 : 0]);
     },
     nullptr, nullptr, nullptr},
    end_of_fields,
};

PyObject* band_repr(PyObject* self) {
  const ShiftBand& b = record_of<ShiftBand>(self);
  return PyUnicode_FromFormat("ShiftBand(kind=%s, y=%llu, rows=%llu)", band_kind_name(b), U64(b.y),
                              U64(b.rows));
}

PyGetSetDef alignment_fields[] = {
    field<&RowAlignment::aligned>("aligned"),
    field<&RowAlignment::edit_distance>("edit_distance"),
    field<&RowAlignment::inserted_rows>("inserted_rows"),
    field<&RowAlignment::deleted_rows>("deleted_rows"),
    field<&RowAlignment::changed_rows>("changed_rows"),
    field<&RowAlignment::residual_count>("residual_count"),
    child_list<RowAlignment, 0>("segments"),
    child_list<RowAlignment, 1>("bands"),
    end_of_fields,
};

PyObject* alignment_repr(PyObject* self) {
  const RowAlignment& r = record_of<RowAlignment>(self);
  // An unaligned result shows only that flag and leaves its counts out.
  if (!r.aligned) return PyUnicode_FromString("RowAlignment(aligned=False)");
  return PyUnicode_FromFormat(
      "RowAlignment(edit_distance=%llu, inserted_rows=%llu, "
      "deleted_rows=%llu, changed_rows=%llu, residual_count=%llu)",
      U64(r.edit_distance), U64(r.inserted_rows), U64(r.deleted_rows), U64(r.changed_rows),
      U64(r.residual_count));
}

// Each interned string is created once per init; if one fails, init_record_types stops before
// making any class.
bool init_kind_names() {
  for (int k = 0; k < 4; ++k) {
    segment_kind_names[k] =
        PyUnicode_InternFromString(segment_kind_name(static_cast<SegmentKind>(k)));
    if (segment_kind_names[k] == nullptr) return false;
  }
  band_kind_names[0] = PyUnicode_InternFromString("inserted");
  band_kind_names[1] = PyUnicode_InternFromString("deleted");
  return band_kind_names[0] != nullptr && band_kind_names[1] != nullptr;
}

}  // namespace

PyObject* make_clusters_result(ClustersResult& result) {
  Ref clusters(sequence_of(
      result.clusters,
      [](const Cluster& c) -> PyObject* {
        // The BoundingBox is made first and handed to the Cluster as child 0, which bbox returns;
        // if new_record fails, it releases the box.
        PyObject* box = new_record(c.bbox);
        return box == nullptr ? nullptr : new_record(c, {box, nullptr});
      },
      true));
  if (!clusters) return nullptr;
  // Once the tuple exists, the record's own vector is emptied, so the Clusters live only in the
  // child tuple that clusters and len() read.
  result.clusters.clear();  // the objects hold them now
  return new_record(std::move(result), {clusters.release(), nullptr});
}

PyObject* make_row_alignment(RowAlignment& record) {
  // Both tuples are built before the record is moved in; on a failure the Refs release whatever
  // was made.
  Ref segments(sequence_of(
      record.segments, [](const RowSegment& s) { return new_record(s); }, true));
  if (!segments) return nullptr;
  Ref bands(sequence_of(
      record.bands, [](const ShiftBand& b) { return new_record(b); }, true));
  if (!bands) return nullptr;
  return new_record(std::move(record), {segments.release(), bands.release()});
}

// Kind names come first because the kind getters read them; ShiftBand comes last so its class
// marks a finished set.
bool init_record_types() {
  return init_kind_names() &&
         make_record_type<ClustersResult>("builtins.ClustersResult", clusters_result_fields,
                                          clusters_result_repr, clusters_result_len) &&
         make_record_type<Cluster>("builtins.Cluster", cluster_fields, cluster_repr) &&
         make_record_type<BoundingBox>("builtins.BoundingBox", box_fields, box_repr) &&
         make_record_type<RowAlignment>("builtins.RowAlignment", alignment_fields,
                                        alignment_repr) &&
         make_record_type<RowSegment>("builtins.RowSegment", segment_fields, segment_repr) &&
         make_record_type<ShiftBand>("builtins.ShiftBand", band_fields, band_repr);
}

// ---- the alignment argument ---------------------------------------------------------

bool Converter<const RowAlignment*>::load(const char* name, PyObject* obj,
                                          const RowAlignment*& out) {
  // Only instances of the RowAlignment class pass, and that class cannot be subclassed.
  if (!PyObject_TypeCheck(obj, record_type<RowAlignment>())) {
    return type_test_failure(name, obj, "RowAlignment");
  }
  // out points into the object's storage and stays valid only while obj remains referenced.
  out = &record_of<RowAlignment>(obj);
  return true;
}

}  // namespace vexmire::py
