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

// One analytic family each, called by register_analytics.
void bind_triangle_count(pybind11::module_& m);  // IncrementalTriangleCount
void bind_kcore(pybind11::module_& m);           // IncrementalKCore

}  // namespace quillmarsh
