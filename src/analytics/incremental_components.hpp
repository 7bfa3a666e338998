// Connected components of a graph, arc directions ignored (weak components on a
// directed graph), kept current as batches of edge updates arrive.
//
// Maintains: a union-find forest (union by rank, full path compression) whose
// root ids are the component labels. Labels are fully determined: construction
// unites every arc in ascending (tail, head) order, a tie in rank makes the
// first endpoint's root the merged root, and a batch changes labels only as
// apply describes.
// Preconditions: the graph outlives the analytic and is changed only through
// this analytic's apply; arcs changed by any other path are not reflected, and
// vertices added that way are labelled as singletons when the labels next grow.
// Cost: a batch without removals costs one near-constant union per insertion; a
// batch with removals scans every labelled vertex once and rebuilds the
// components the removals touch from their own arcs. Untouched components are
// never visited.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/update_batch.hpp"

namespace quillmarsh {

template <class Graph>
class BasicIncrementalComponents {
  public:
    explicit BasicIncrementalComponents(Graph& graph) : graph_(graph) {
        const std::uint64_t n = graph_.vertex_count();
        ensure_size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto u = static_cast<VertexId>(i);
            graph_.for_each_out_neighbor(u, [&](VertexId w) { unite(u, w); });
        }
        last_repaired_vertices_ = n;
    }

    // The label of v's component. Vertices the graph gained by another path
    // are labelled first (as their own components); v must be a vertex of the
    // graph, otherwise std::out_of_range.
    VertexId component(VertexId v) {
        if (v >= graph_.vertex_count()) {
            throw std::out_of_range("vertex " + std::to_string(v) +
                                    " is not in the graph (vertex_count " +
                                    std::to_string(graph_.vertex_count()) + ")");
        }
        ensure_size();
        return find(v);
    }

    std::uint64_t last_repaired_vertices() const { return last_repaired_vertices_; }

    // Applies the batch to the graph, then dissolves every component that a
    // removal names and rebuilds it from its arcs after the batch, and finally
    // unites the endpoints of the batch's insertions that the graph still holds.
    void apply(const UpdateBatch& batch) {
        const std::vector<EdgeUpdate>& updates = batch.updates();
        const std::uint64_t c = parent_.size();

        std::unordered_set<VertexId> touched_roots;
        touched_roots.reserve(updates.size());
        for (const EdgeUpdate& update : updates) {
            if (update.insert || update.u >= c || update.v >= c) continue;
            touched_roots.insert(find(update.u));
            touched_roots.insert(find(update.v));
        }

        std::vector<std::uint8_t> rebuild(c, 0);
        last_repaired_vertices_ = 0;
        if (!touched_roots.empty()) {
            for (std::uint64_t i = 0; i < c; ++i) {
                if (touched_roots.contains(find(static_cast<VertexId>(i)))) {
                    rebuild[i] = 1;
                    ++last_repaired_vertices_;
                }
            }
        }

        graph_.apply(batch);
        ensure_size();

        if (!touched_roots.empty()) {
            // Every flagged tree is dissolved whole, so the forest stays valid.
            for (std::uint64_t i = 0; i < c; ++i) {
                if (rebuild[i] != 0) {
                    parent_[i] = static_cast<VertexId>(i);
                    rank_[i] = 0;
                }
            }
            // An arc from a flagged vertex to an unflagged or new one was
            // inserted by this batch; the insertions below unite it.
            for (std::uint64_t i = 0; i < c; ++i) {
                if (rebuild[i] == 0) continue;
                const auto j = static_cast<VertexId>(i);
                graph_.for_each_out_neighbor(j, [&](VertexId x) {
                    if (x < c && rebuild[x] != 0) unite(j, x);
                });
            }
        }

        // An insertion undone later in the batch leaves its endpoints apart.
        for (const EdgeUpdate& update : updates) {
            if (update.insert && graph_.has_edge(update.u, update.v)) unite(update.u, update.v);
        }
    }

    // Throws std::logic_error naming the first broken invariant. The last check
    // (same label exactly when connected) holds when the graph was changed only
    // through this analytic.
    void check_invariants() const {
        const std::uint64_t n = parent_.size();
        require(rank_.size() == n, "parent and rank differ in length");
        require(n == graph_.vertex_count(), "labels differ in length from the vertex count");
        std::vector<std::uint64_t> tree_size(n, 0);
        std::vector<VertexId> root(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            VertexId x = static_cast<VertexId>(i);
            std::uint32_t height = 0;
            while (parent_[x] != x) {
                require(parent_[x] < n, "parent beyond the labelled vertices");
                require(rank_[parent_[x]] > rank_[x], "rank does not rise towards the root");
                x = parent_[x];
                require(++height <= 64, "parent chain longer than any rank allows");
            }
            root[i] = x;
            ++tree_size[x];
        }
        for (std::uint64_t r = 0; r < n; ++r) {
            if (tree_size[r] != 0) {
                require(tree_size[r] >= (std::uint64_t{1} << rank_[r]),
                        "a root's tree is smaller than its rank allows");
            }
        }
        // Same root exactly when connected: every arc joins one tree, and the
        // arcs span each tree (counted by a union-find of the arcs alone).
        std::vector<VertexId> spanned(n);
        for (std::uint64_t i = 0; i < n; ++i) spanned[i] = static_cast<VertexId>(i);
        auto spanned_root = [&](VertexId x) {
            while (spanned[x] != x) x = spanned[x] = spanned[spanned[x]];
            return x;
        };
        std::uint64_t spanned_components = n;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto u = static_cast<VertexId>(i);
            graph_.for_each_out_neighbor(u, [&](VertexId w) {
                require(root[u] == root[w], "an arc joins two differently labelled vertices");
                const VertexId a = spanned_root(u);
                const VertexId b = spanned_root(w);
                if (a != b) {
                    spanned[a] = b;
                    --spanned_components;
                }
            });
        }
        std::uint64_t trees = 0;
        for (std::uint64_t r = 0; r < n; ++r) trees += tree_size[r] != 0 ? 1 : 0;
        require(trees == spanned_components, "a label joins vertices no arc path connects");
    }

  private:
    VertexId find(VertexId x) {
        if (parent_[x] == x) return x;
        const VertexId root = find(parent_[x]);
        parent_[x] = root;
        return root;
    }

    // Labels vertices the graph has gained since the last growth, each as its
    // own root.
    void ensure_size() {
        const std::uint64_t n = graph_.vertex_count();
        if (parent_.size() >= n) return;
        for (std::uint64_t i = parent_.size(); i < n; ++i) {
            parent_.push_back(static_cast<VertexId>(i));
        }
        rank_.resize(n, 0);
    }

    void unite(VertexId a, VertexId b) {
        ensure_size();
        const VertexId ra = find(a);
        const VertexId rb = find(b);
        if (ra == rb) return;
        if (rank_[ra] < rank_[rb]) {
            parent_[ra] = rb;
        } else {
            parent_[rb] = ra;
            if (rank_[ra] == rank_[rb]) ++rank_[ra];
        }
    }

    static void require(bool holds, const char* what) {
        if (!holds) throw std::logic_error(what);
    }

    Graph& graph_;
    std::vector<VertexId> parent_;
    std::vector<std::uint8_t> rank_;
    std::uint64_t last_repaired_vertices_ = 0;
};

}  // namespace quillmarsh
