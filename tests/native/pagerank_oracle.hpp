// The full PageRank computation read straight from the graph's rows in every
// iteration, each step as plainly as it can be written: the oracle of the
// engine's power_iteration, which must match it to the bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/incremental_pagerank.hpp"
#include "graph/dynamic_graph.hpp"

namespace quillmarsh {

inline PowerIterationResult power_iteration_from_rows(const DynamicGraph& graph, double damping,
                                                      std::uint64_t max_iterations, double tol) {
    PowerIterationResult result;
    const std::uint64_t n = graph.vertex_count();
    if (n == 0) {
        result.converged = true;
        return result;
    }
    const double size = static_cast<double>(n);
    std::vector<double> x(n, 1.0 / size);
    std::vector<std::uint64_t> out_degrees(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        out_degrees[i] = graph.out_degree(static_cast<VertexId>(i));
    }
    const double teleport = (1.0 - damping) / size;
    if (max_iterations == 0) {
        result.values = std::move(x);
        return result;
    }
    std::vector<double> next(n);
    for (;;) {
        double dangling_mass = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) {
            if (out_degrees[j] == 0) dangling_mass += x[j];
        }
        const double base = (dangling_mass * damping) / size + teleport;
        for (std::uint64_t v = 0; v < n; ++v) {
            double s = 0.0;
            graph.for_each_in_neighbor(static_cast<VertexId>(v), [&](VertexId u) {
                if (out_degrees[u] != 0) s += x[u] / static_cast<double>(out_degrees[u]);
            });
            next[v] = s * damping + base;
        }
        double l1 = 0.0;
        double linf = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const double delta = std::abs(next[i] - x[i]);
            l1 += delta;
            linf = std::max(linf, delta);
        }
        x.swap(next);
        ++result.iterations;
        result.residual_l1 = l1;
        result.residual_linf = linf;
        if (linf <= tol) {
            result.converged = true;
            break;
        }
        if (result.iterations == max_iterations) break;
    }
    result.values = std::move(x);
    return result;
}

}  // namespace quillmarsh
