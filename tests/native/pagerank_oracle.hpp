// One full PageRank power iteration on the set model, each step as plainly as
// it can be written and the operations in the engine's documented order, so
// that its values, residuals and iterations match the engine's to the bit:
// the oracle of the native tests and of the analytics fuzz target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/incremental_pagerank.hpp"
#include "arc_model.hpp"

namespace quillmarsh::test_support {

inline PowerIterationResult plain_power_iteration(const ArcModel& model, double damping,
                                                  std::uint64_t max_iterations, double tol) {
    PowerIterationResult result;
    const std::uint64_t n = model.vertex_count();
    if (n == 0) {
        result.converged = true;
        return result;
    }
    const auto size = static_cast<double>(n);
    std::vector<double> x(n, 1.0 / size);
    const double teleport = (1.0 - damping) / size;
    if (max_iterations == 0) {
        result.values = x;
        return result;
    }
    std::vector<double> next(n);
    for (;;) {
        double dangling = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) {
            if (model.out[j].empty()) dangling += x[j];
        }
        const double base = (dangling * damping) / size + teleport;
        double l1 = 0.0;
        double linf = 0.0;
        for (std::uint64_t v = 0; v < n; ++v) {
            double s = 0.0;
            for (VertexId u : model.in[v]) {
                s += x[u] / static_cast<double>(model.out[u].size());
            }
            next[v] = s * damping + base;
            const double change = std::abs(next[v] - x[v]);
            l1 += change;
            linf = std::max(linf, change);
        }
        std::swap(x, next);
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

}  // namespace quillmarsh::test_support
