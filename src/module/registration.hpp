// Registration of the Python surface, one function per family, called by the
// module entry in the order in which the objects appear as module attributes.
#pragma once

#include <pybind11/pybind11.h>

namespace quillmarsh {

// UpdateBatch, Graph.
void register_graph(pybind11::module_& m);

// PageRankValidation, IncrementalTriangleCount, IncrementalBFS,
// IncrementalComponents, IncrementalKCore, IncrementalPageRank.
void register_analytics(pybind11::module_& m);

// from_numpy_edges, from_scipy_csr, from_arrow_columns, from_arrow_table.
void register_ingest(pybind11::module_& m);

}  // namespace quillmarsh
