// The six result classes, from one record template: a C++ record held in
// the object, one getter per field read through a member pointer, and the
// few child objects (boxes, tuples of records) made once at creation.
// Instances are immutable and made by the library only; a record may be read
// with the lock released while its object is referenced.
#pragma once

#include "alignment/alignment.hpp"
#include "clusters/clusters.hpp"
#include "compat.hpp"

namespace vexmire::py {

template <class R>
struct RecordObject {
  PyObject_HEAD R value;
  PyObject* children[2];  // owned; null where the class has fewer
};

// The class of records R, made at import.
template <class R>
PyTypeObject*& record_type() {
  static PyTypeObject* type = nullptr;
  return type;
}

template <class R>
const R& record_of(PyObject* obj) {
  return reinterpret_cast<RecordObject<R>*>(obj)->value;
}

// A new ClustersResult with its Cluster and BoundingBox objects; takes the
// result over.
PyObject* make_clusters_result(ClustersResult& result);
// A new RowAlignment with its RowSegment and ShiftBand objects; takes the
// record over.
PyObject* make_row_alignment(RowAlignment& record);

// Creates the six classes; false with an exception set.
bool init_record_types();

}  // namespace vexmire::py
