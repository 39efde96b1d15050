// Builders of the result classes; called with the lock held, after the
// operation has returned.
#pragma once

#include "alignment/alignment.hpp"
#include "clusters/clusters.hpp"
#include "compat.hpp"

namespace vexmire::py {

// A new ClustersResult with its Cluster and BoundingBox objects.
PyObject* make_clusters_result(const ClustersResult& result);

// A new RowAlignment with its RowSegment and ShiftBand objects; takes the
// record over.
PyObject* make_row_alignment(RowAlignment record);

// The record a RowAlignment wraps; it never changes, so it may be read with
// the lock released while the object is referenced.
const RowAlignment& alignment_record(PyObject* alignment);

}  // namespace vexmire::py
