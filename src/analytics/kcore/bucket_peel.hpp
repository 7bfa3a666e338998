// The bucket peel that sets core numbers, and the check that core numbers
// are right.
//
// A vertex's degree is the number of its out-neighbours still in the peeled
// set (on an undirected graph, its ordinary degree; a self-loop counts 1), and
// peeling a vertex lowers the degree of its out-neighbours. Vertices are
// peeled in order of current degree, which gives the standard k-core
// decomposition. A peel is linear in the peeled vertices, their arcs and the
// largest degree among them, and allocates 8 bytes per vertex of the graph
// for its duration.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "analytics/support/degree_order.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh::kcore {

// The members in the order a peel removed them, each with its counts at that
// order (as CoreCounts has them), by place in the order.
struct PeelOrder {
    std::vector<VertexId> order;
    std::vector<std::uint32_t> remaining_degree;
    std::vector<std::uint32_t> max_core_degree;
};

namespace detail {

template <bool keep, class Graph>
void peel_members(const Graph& graph, const std::vector<std::uint8_t>& selected,
                  const std::vector<VertexId>& members, std::vector<std::uint32_t>& core,
                  PeelOrder& kept, bool closed) {
    if (members.empty()) return;
    const auto is_selected = [&](VertexId x) { return x < selected.size() && selected[x]; };

    // Per-vertex scratch is read only at members, each written first, so a
    // peel of a small component never touches the rest of the arrays.
    const std::uint64_t n = graph.vertex_count();
    auto degree = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    auto position = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    // With every neighbour selected, a degree is the out-degree: no walk
    // needed.
    closed = closed || members.size() == n;
    std::uint32_t max_degree = 0;
    for (VertexId v : members) {
        std::uint32_t d = 0;
        if (closed) {
            d = static_cast<std::uint32_t>(graph.out_degree(v));
        } else {
            graph.for_each_out_neighbor(v, [&](VertexId x) { d += is_selected(x); });
        }
        degree[v] = d;
        max_degree = std::max(max_degree, d);
    }

    // bucket_start[d]: index in order of the first unpeeled member of degree d.
    std::vector<VertexId> order(members.size());
    std::vector<std::uint32_t> bucket_start = order_by_degree<std::uint32_t>(
        members, max_degree, [&](VertexId v) { return degree[v]; },
        [&](VertexId v, std::uint32_t place) {
            position[v] = place;
            order[place] = v;
        });

    if constexpr (keep) {
        kept.remaining_degree.resize(order.size());
        kept.max_core_degree.resize(order.size());
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const VertexId v = order[i];
        const std::uint32_t level = degree[v];
        core[v] = level;
        std::uint32_t remaining = 0;  // v itself (a self-loop) and unpeeled members
        // Peeled neighbours of v's own core number; unpeeled ones end at
        // level or above.
        std::uint32_t level_before = 0;
        graph.for_each_out_neighbor(v, [&](VertexId x) {
            if (!closed && !is_selected(x)) return;
            if constexpr (keep) {
                remaining += position[x] >= i;
                level_before += position[x] < i && core[x] == level;
            }
            // Peeled vertices and v itself have degree at most level.
            if (degree[x] <= level) return;
            const std::uint32_t d = degree[x];
            const std::uint32_t first = bucket_start[d];
            const VertexId front = order[first];
            order[position[x]] = front;
            position[front] = position[x];
            order[first] = x;
            position[x] = first;
            ++bucket_start[d];
            --degree[x];
        });
        if constexpr (keep) {
            kept.remaining_degree[i] = remaining;
            kept.max_core_degree[i] = remaining + level_before;
        }
    }
    if constexpr (keep) kept.order = std::move(order);
}

}  // namespace detail

// Sets core[v] for every member v (the vertices whose selected flag is set)
// by bucket peeling: members sit in one array ordered by current degree, and
// a vertex whose degree falls moves to the front of its bucket, which then
// starts one slot later. Vertices outside the selection keep their core
// numbers and their arcs are ignored. When kept is given, it receives the
// peel's order with its counts. closed says that every neighbour of a member
// is a member (a union of whole components), so degrees are out-degrees.
template <class Graph>
void bucket_peel(const Graph& graph, const std::vector<std::uint8_t>& selected,
                 const std::vector<VertexId>& members, std::vector<std::uint32_t>& core,
                 PeelOrder* kept = nullptr, bool closed = false) {
    // Two loops, so that a plain peel pays nothing for the counts.
    if (kept != nullptr) {
        detail::peel_members<true>(graph, selected, members, core, *kept, closed);
    } else {
        PeelOrder unused;
        detail::peel_members<false>(graph, selected, members, core, unused, closed);
    }
}

// Throws std::logic_error unless every core number k of an undirected graph
// is the h-index of the neighbours' core numbers: at least k neighbours have
// core k or more, and at most k have core k + 1 or more (a self-loop counts
// as a neighbour with the vertex's own core number).
template <class Graph>
void check_core_numbers(const Graph& graph, const std::vector<std::uint32_t>& core) {
    const std::uint64_t n = graph.vertex_count();
    for (std::uint64_t x = 0; x < n; ++x) {
        const auto u = static_cast<VertexId>(x);
        const std::uint64_t k = core[u];
        std::uint64_t at_least_k = 0;
        std::uint64_t above_k = 0;
        graph.for_each_out_neighbor(u, [&](VertexId w) {
            at_least_k += core[w] >= k;
            above_k += core[w] > k;
        });
        if (at_least_k < k) throw std::logic_error("core number above its support");
        if (above_k > k) throw std::logic_error("core number below its support");
    }
}

}  // namespace quillmarsh::kcore
