// Each way the fresh triangle count of an undirected graph can take, forced on
// its own (the counter picks one per graph from its cost estimate), for the
// differential tests of the native tests and the fuzz targets.
#pragma once

#include <cstdint>

#include "analytics/incremental_triangle_count.hpp"

namespace quillmarsh::test_support {

template <class Graph>
std::uint64_t count_by_forward_lists(const Graph& graph) {
    return triangle_walks::count_by_forward_lists(graph, triangle_walks::out_degrees(graph));
}

template <class Graph>
std::uint64_t count_by_ranked_rows(const Graph& graph) {
    return triangle_walks::count_by_ranked_rows(graph, triangle_walks::out_degrees(graph));
}

}  // namespace quillmarsh::test_support
