// Shortest-path distances from one source over a weighted graph, kept current
// as weighted batches arrive.
//
// Maintains: distances()[x] is the least sum of edge weights over the paths
// from the source to x, or `unreachable` (2^62 - 1) when there is none; a path
// whose length would reach `unreachable` counts as none, so sums never wrap.
// Preconditions: the graph outlives the engine. Changes made to the graph other
// than through this engine's apply are seen only at the next recompute.
// Cost: recompute is Dijkstra with a lazy-deletion binary heap ordered by
// (distance, vertex), O((V + E) log V). A batch that only adds edges or keeps
// or lowers weights is repaired by relaxing its edges and resuming the search
// from the vertices that improve, touching only those vertices and their
// out-edges; a batch with a removal or a raised weight is followed by recompute.
// When the graph's apply fails part-way, the distances are left as they were
// and the next apply recomputes them in full.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/weighted_update_batch.hpp"

namespace quillmarsh {

template <class Graph>
class BasicIncrementalWeightedSSSP {
  public:
    static constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;

    BasicIncrementalWeightedSSSP(Graph& graph, VertexId source) : graph_(&graph), source_(source) {
        recompute();
    }

    const std::vector<std::uint64_t>& distances() const { return distances_; }
    VertexId source() const { return source_; }

    void recompute() {
        behind_graph_ = true;  // until the search below completes
        distances_.assign(graph_->vertex_count(), unreachable);
        Heap heap;
        if (source_ < distances_.size()) {
            distances_[source_] = 0;
            heap.push({0, source_});
        }
        propagate(heap);
        behind_graph_ = false;
    }

    void apply(const WeightedUpdateBatch& batch) {
        const bool full = behind_graph_ || needs_full_computation(batch);
        // Set until the repair completes: if the graph's apply fails part-way,
        // its earlier records stay applied while the distances stay as they
        // were, and the next batch cannot be repaired from its own records;
        // a repair cut short leaves distances that are not yet least.
        behind_graph_ = true;
        graph_->apply(batch);
        if (full) {
            recompute();
            return;
        }
        if (distances_.size() < graph_->vertex_count()) {
            distances_.resize(graph_->vertex_count(), unreachable);
        }
        Heap heap;
        // A source that became a vertex only now starts its own search.
        if (source_ < distances_.size() && distances_[source_] != 0) {
            distances_[source_] = 0;
            heap.push({0, source_});
        }
        const auto& adjacency = graph_->adjacency();
        for (const WeightedEdgeUpdate& update : batch.updates()) {
            // Relax with the weight the graph kept, not the record's own: an
            // earlier, lower record for the same edge must not undercut it.
            const std::uint64_t weight = adjacency[update.u].at(update.v);
            relax(update.u, update.v, weight, heap);
            if (!graph_->directed()) relax(update.v, update.u, weight, heap);
        }
        propagate(heap);
        behind_graph_ = false;
    }

    // Throws std::logic_error unless the distances satisfy the shortest-path
    // equations on the graph as it is now.
    void check_invariants() const {
        const auto& adjacency = graph_->adjacency();
        const std::uint64_t n = graph_->vertex_count();
        require(distances_.size() == n, "distances differ in length from the vertex count");
        std::vector<bool> reached(n, false);
        if (source_ < n) {
            require(distances_[source_] == 0, "source distance is not 0");
            reached[source_] = true;
        }
        for (std::uint64_t x = 0; x < n; ++x) {
            const std::uint64_t d = distances_[x];
            require(d <= unreachable, "distance above unreachable");
            if (d == unreachable) continue;
            for (const auto& [y, w] : adjacency[x]) {
                if (w >= unreachable - d) continue;
                require(distances_[y] <= d + w, "an edge would shorten a distance");
                if (distances_[y] == d + w) reached[y] = true;
            }
        }
        for (std::uint64_t x = 0; x < n; ++x) {
            require(distances_[x] == unreachable || reached[x],
                    "finite distance that no in-edge attains");
        }
    }

  private:
    using HeapEntry = std::pair<std::uint64_t, VertexId>;
    using Heap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>>;

    bool needs_full_computation(const WeightedUpdateBatch& batch) const {
        const auto& adjacency = graph_->adjacency();
        for (const WeightedEdgeUpdate& update : batch.updates()) {
            if (!update.insert) return true;
            if (update.u >= adjacency.size()) continue;
            const auto existing = adjacency[update.u].find(update.v);
            if (existing != adjacency[update.u].end() && existing->second < update.weight) {
                return true;
            }
        }
        return false;
    }

    // Offers the path through x to y; the limit test keeps d + w below
    // `unreachable`, which also rejects every edge leaving an unreached x.
    void relax(VertexId x, VertexId y, std::uint64_t weight, Heap& heap) {
        const std::uint64_t d = distances_[x];
        if (weight >= unreachable - d || d + weight >= distances_[y]) return;
        distances_[y] = d + weight;
        heap.push({d + weight, y});
    }

    void propagate(Heap& heap) {
        const auto& adjacency = graph_->adjacency();
        while (!heap.empty()) {
            const auto [d, x] = heap.top();
            heap.pop();
            if (d != distances_[x]) continue;  // superseded by a later improvement
            for (const auto& [y, weight] : adjacency[x]) {
                // A graph grown outside this engine may name vertices it has
                // no distance for yet.
                if (y < distances_.size()) relax(x, y, weight, heap);
            }
        }
    }

    static void require(bool holds, const char* what) {
        if (!holds) throw std::logic_error(what);
    }

    Graph* graph_;
    VertexId source_;
    std::vector<std::uint64_t> distances_;
    bool behind_graph_ = false;
};

}  // namespace quillmarsh
