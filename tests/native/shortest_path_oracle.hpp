// Shortest-path lengths by relaxing every edge until nothing changes: the plain
// oracle of the weighted engine's native tests and fuzz target.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/incremental_weighted_sssp.hpp"
#include "graph/weighted_graph.hpp"

namespace quillmarsh {

// rows[x] lists x's out-edges as (neighbour, weight) pairs; a length reaching
// the engine's `unreachable` is no path.
template <class Rows>
std::vector<std::uint64_t> bellman_ford(const Rows& rows, VertexId source) {
    constexpr std::uint64_t unreachable =
        BasicIncrementalWeightedSSSP<WeightedDynamicGraph>::unreachable;
    std::vector<std::uint64_t> distances(rows.size(), unreachable);
    if (source >= distances.size()) return distances;
    distances[source] = 0;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::uint64_t x = 0; x < distances.size(); ++x) {
            if (distances[x] == unreachable) continue;
            for (const auto& [y, w] : rows[x]) {
                if (w < unreachable - distances[x] && distances[x] + w < distances[y]) {
                    distances[y] = distances[x] + w;
                    changed = true;
                }
            }
        }
    }
    return distances;
}

// A weighted graph's out-edges copied into plain rows for the oracle.
template <class Graph>
std::vector<std::vector<std::pair<VertexId, std::uint64_t>>> weighted_rows(const Graph& graph) {
    std::vector<std::vector<std::pair<VertexId, std::uint64_t>>> rows(graph.vertex_count());
    for (std::uint64_t x = 0; x < rows.size(); ++x) {
        graph.for_each_out_edge(static_cast<VertexId>(x),
                                [&](VertexId y, std::uint64_t w) { rows[x].emplace_back(y, w); });
    }
    return rows;
}

}  // namespace quillmarsh
