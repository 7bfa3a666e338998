// Core numbers of every vertex of one graph, kept current across update batches.
//
// A vertex's degree is the number of its out-neighbours still in the peeled set
// (on an undirected graph, its ordinary degree; a self-loop counts 1), and
// peeling a vertex lowers the degree of its out-neighbours. Vertices are peeled
// in order of current degree, which gives the standard k-core decomposition.
//
// Undirected graphs: a batch re-peels only the connected components that hold
// an endpoint of one of its records, before or after the batch; that set is a
// union of whole components of the new graph, so the repair equals a full
// recompute as long as the graph changes only through this analytic. Directed
// graphs: every non-empty batch is followed by a full recompute.
//
// Cost: a peel is linear in the peeled vertices, their arcs and the largest
// degree among them; a batch also allocates one byte per vertex for the marks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "graph/update_batch.hpp"

namespace quillmarsh {

template <class Graph>
class BasicIncrementalKCore {
  public:
    explicit BasicIncrementalKCore(Graph& graph) : graph_(graph) { recompute(); }

    void recompute() {
        const std::uint64_t n = graph_.vertex_count();
        std::vector<std::uint8_t> selected(n, 1);
        std::vector<VertexId> members(n);
        std::iota(members.begin(), members.end(), VertexId{0});
        core_.assign(n, 0);
        peel(selected, members);
    }

    void apply(const UpdateBatch& batch) {
        if (batch.empty()) {
            last_repaired_vertices_ = 0;
            return;
        }
        if (graph_.directed()) {
            graph_.apply(batch);
            recompute();
            return;
        }
        // Components holding an endpoint before the batch cover every piece a
        // removal splits off; those after it cover the vertices the batch creates.
        std::vector<std::uint8_t> selected(graph_.vertex_count(), 0);
        std::vector<VertexId> members;
        flood_endpoints(batch, selected, members);
        graph_.apply(batch);
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() < n) core_.resize(n, 0);
        selected.resize(n, 0);
        flood_endpoints(batch, selected, members);
        peel(selected, members);
    }

    const std::vector<std::uint32_t>& core() const { return core_; }
    std::uint64_t last_repaired_vertices() const { return last_repaired_vertices_; }

    // Throws std::logic_error unless there is one core number per vertex and, on
    // an undirected graph changed only through this analytic, every core number
    // k is the h-index of the neighbours' core numbers: at least k neighbours
    // have core k or more, and at most k have core k + 1 or more (a self-loop
    // counts as a neighbour with the vertex's own core number).
    void check_invariants() const {
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() != n) throw std::logic_error("core size differs from the vertex count");
        if (graph_.directed()) return;
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto u = static_cast<VertexId>(x);
            const std::uint64_t k = core_[u];
            std::uint64_t at_least_k = 0;
            std::uint64_t above_k = 0;
            graph_.for_each_out_neighbor(u, [&](VertexId w) {
                at_least_k += core_[w] >= k;
                above_k += core_[w] > k;
            });
            if (at_least_k < k) throw std::logic_error("core number above its support");
            if (above_k > k) throw std::logic_error("core number below its support");
        }
    }

  private:
    // Marks the component of every endpoint of the batch that exists in the
    // graph and is not marked yet.
    void flood_endpoints(const UpdateBatch& batch, std::vector<std::uint8_t>& selected,
                         std::vector<VertexId>& members) const {
        for (const EdgeUpdate& update : batch.updates()) {
            flood(update.u, selected, members);
            flood(update.v, selected, members);
        }
    }

    // Breadth-first walk from x over unmarked vertices; the tail of members
    // doubles as the walk's queue.
    void flood(VertexId x, std::vector<std::uint8_t>& selected,
               std::vector<VertexId>& members) const {
        if (x >= graph_.vertex_count() || x >= selected.size() || selected[x]) return;
        std::size_t head = members.size();
        selected[x] = 1;
        members.push_back(x);
        while (head < members.size()) {
            graph_.for_each_out_neighbor(members[head++], [&](VertexId y) {
                if (y < selected.size() && !selected[y]) {
                    selected[y] = 1;
                    members.push_back(y);
                }
            });
        }
    }

    // Sets the core number of every member (the vertices whose selected flag is
    // set) by bucket peeling: members sit in one array ordered by current
    // degree, and a vertex whose degree falls moves to the front of its bucket,
    // which then starts one slot later. Vertices outside the selection keep
    // their core numbers and their arcs are ignored.
    void peel(const std::vector<std::uint8_t>& selected, const std::vector<VertexId>& members) {
        last_repaired_vertices_ = members.size();
        if (members.empty()) return;
        const auto is_selected = [&](VertexId x) { return x < selected.size() && selected[x]; };

        // Per-vertex scratch is read only at members, each written first, so a
        // peel of a small component never touches the rest of the arrays.
        const std::uint64_t n = graph_.vertex_count();
        auto degree = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        auto position = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        // With every vertex selected, a degree is the out-degree: no walk needed.
        const bool everything = members.size() == n;
        std::uint32_t max_degree = 0;
        for (VertexId v : members) {
            std::uint32_t d = 0;
            if (everything) {
                d = static_cast<std::uint32_t>(graph_.out_degree(v));
            } else {
                graph_.for_each_out_neighbor(v, [&](VertexId x) { d += is_selected(x); });
            }
            degree[v] = d;
            max_degree = std::max(max_degree, d);
        }

        // bucket_start[d]: index in order of the first unpeeled member of degree d.
        std::vector<std::uint32_t> bucket_start(std::uint64_t{max_degree} + 2, 0);
        for (VertexId v : members) ++bucket_start[degree[v] + 1];
        std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
        std::vector<VertexId> order(members.size());
        {
            std::vector<std::uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
            for (VertexId v : members) {
                position[v] = next[degree[v]]++;
                order[position[v]] = v;
            }
        }

        for (std::size_t i = 0; i < order.size(); ++i) {
            const VertexId v = order[i];
            const std::uint32_t level = degree[v];
            core_[v] = level;
            graph_.for_each_out_neighbor(v, [&](VertexId x) {
                // Peeled vertices and v itself have degree at most level.
                if (!is_selected(x) || degree[x] <= level) return;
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
        }
    }

    Graph& graph_;
    std::vector<std::uint32_t> core_;
    std::uint64_t last_repaired_vertices_ = 0;
};

}  // namespace quillmarsh
