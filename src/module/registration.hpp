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

// Families registered by register_analytics, each in a file of its own.
void bind_pagerank_validation(pybind11::module_& m);  // PageRankValidation
void bind_pagerank(pybind11::module_& m);             // IncrementalPageRank

// WeightedUpdateBatch, WeightedGraph, IncrementalWeightedSSSP.
void register_weighted(pybind11::module_& m);

}  // namespace quillmarsh
