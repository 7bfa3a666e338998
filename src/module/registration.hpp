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

// One class each, called by register_analytics at their places.
void bind_pagerank_validation(pybind11::module_& m);
void bind_triangle_count(pybind11::module_& m);
void bind_bfs(pybind11::module_& m);
void bind_components(pybind11::module_& m);
void bind_kcore(pybind11::module_& m);
void bind_pagerank(pybind11::module_& m);

// WeightedUpdateBatch, WeightedGraph, IncrementalWeightedSSSP.
void register_weighted(pybind11::module_& m);

// from_numpy_edges, from_scipy_csr, from_arrow_columns, from_arrow_table.
void register_ingest(pybind11::module_& m);

}  // namespace quillmarsh
