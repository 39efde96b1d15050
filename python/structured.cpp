// The methods whose answers are structured: clusters and the row alignment.
#include "binding.hpp"
#include "comparison.hpp"
#include "methods.hpp"
#include "options.hpp"
#include "results.hpp"

namespace vexmire::py {
namespace {

using Vector = PyObject* const*;
// The calling convention of the fast entries: the arguments come as a vector with a count, and the
// keyword names come as a separate tuple.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Hands the optional result to finish, which turns a successful ClustersResult into its Python
// object through make_clusters_result.
PyObject* finish_clusters(std::optional<Result<ClustersResult>> result) {
  return finish(result, [](const ClustersResult& r) { return make_clusters_result(r); });
}

// ---- clusters ------------------------------------------------------------------

Param g_clusters_params[] = {VX_CLUSTER_PARAMS};
const Callable g_clusters{"Comparison.clusters()", g_clusters_params};

// The threshold is checked before any options are built. Slots 0 and 1 (threshold, include_aa)
// make the count options, and all eight slots make the cluster options. The clustering runs with
// the interpreter lock released, on the Comparison that state_of returns for self.
PyObject* clusters(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<8> a;
  if (!check_self(self) || !py::bind(g_clusters, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[0].real)) return nullptr;
  const DiffOptions diff = count_options(a[0], a[1]);
  const ClusterOptions options = cluster_options(std::span<const Arg, 8>(a));
  const Comparison& c = state_of(self);
  return finish_clusters(without_gil([&] { return c.clusters(diff, options); }));
}

}  // namespace

void append_structured_methods(std::vector<PyMethodDef>& out) {
  // The clusters entry comes first in the table, and the alignment methods follow it.
  out.push_back({"clusters", as_cfunction(clusters), kFast,
                 "clusters($self, threshold=0.1, include_aa=False, min_pixels=16, min_side=0, "
                 "dilation=4, max_clusters=None, merge_gap=0, merge_overlap=0.5)\n--\n\n"
                 "Compute connected-component clusters of differing pixels."});
  append_alignment_methods(out);
}

// Because of the &&, the alignment names are not interned when interning the cluster names fails.
bool intern_structured_params() {
  return intern_names(g_clusters_params) && intern_alignment_params();
}

}  // namespace vexmire::py
