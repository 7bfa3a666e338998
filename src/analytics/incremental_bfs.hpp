// Breadth-first distances from one fixed source, kept exact as batches of edge
// updates arrive.
//
// Maintains: the hop count of a shortest forward path from the source to every
// vertex, or `unreachable`.
// Preconditions: the graph outlives the analytic and is changed only through
// this analytic's apply; a change made by any other path is not seen until the
// next recompute (repairs then build on the stale distances, safely).
// Cost: a batch of m updates costs O(m) to sort out its final update per edge,
// plus the arcs around the vertices that lose every shortest-path parent (a
// Dijkstra-style pass over them), plus the arcs whose heads come closer; when
// the vertices losing their parents exceed a fixed share of the graph, the
// search gives up and one full breadth-first search, O(V + E), replaces it.
// Every scratch buffer is a member, so a steady stream of batches allocates
// nothing once the buffers have grown.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analytics/support/edge_key_set.hpp"
#include "graph/invariant_check.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

template <class Graph>
class BasicIncrementalBFS {
  public:
    static constexpr std::uint32_t unreachable = std::numeric_limits<std::uint32_t>::max();

    BasicIncrementalBFS(Graph& graph, VertexId source) : graph_(graph), source_(source) {
        recompute();
    }

    VertexId source() const { return source_; }
    const std::vector<std::uint32_t>& distances() const { return distances_; }

    // Statistics of the last batch, for tests and diagnostics.
    std::uint64_t last_seed_count() const { return last_seed_count_; }
    std::uint64_t last_affected_count() const { return last_affected_count_; }
    bool last_full_recompute() const { return last_full_recompute_; }

    void recompute() {
        const std::uint64_t n = graph_.vertex_count();
        distances_.assign(n, unreachable);
        ensure_scratch(n);
        if (source_ >= n) return;
        queue_.clear();
        queue_.reserve(n);
        distances_[source_] = 0;
        queue_.push_back(source_);
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            const VertexId w = queue_[i];
            const std::uint32_t next = distances_[w] + 1;
            graph_.for_each_out_neighbor(w, [&](VertexId x) {
                if (distances_[x] == unreachable) {
                    distances_[x] = next;
                    queue_.push_back(x);
                }
            });
        }
    }

    void apply(const UpdateBatch& batch) {
        last_full_recompute_ = false;
        last_seed_count_ = 0;
        last_affected_count_ = 0;
        const std::vector<EdgeUpdate>& updates = batch.updates();
        const std::uint64_t m = updates.size();
        if (m == 0) return;

        const std::uint64_t n_old = graph_.vertex_count();
        ensure_scratch(n_old);
        collect_final_updates(updates);
        screen_deletions(n_old);
        const bool give_up = !seeds_.empty() && search_affected(n_old);

        graph_.apply(batch);

        const std::uint64_t n_new = graph_.vertex_count();
        if (distances_.size() < n_new) distances_.resize(n_new, unreachable);
        ensure_scratch(n_new);
        queue_.reserve(n_new);
        if (give_up) {
            clear_scratch();
            recompute();
            last_full_recompute_ = true;
            return;
        }
        if (!affected_list_.empty()) repair_affected();
        relax_insertions();
        clear_scratch();
    }

    // Throws std::logic_error naming the first broken invariant. The distance
    // checks hold when the graph was changed only through this analytic: they
    // are the local conditions that make every distance an exact hop count.
    void check_invariants() const {
        const std::uint64_t n = graph_.vertex_count();
        require(distances_.size() == n, "distances differ in length from the vertex count");
        require(affected_.size() >= n && lost_parents_.size() == affected_.size() &&
                    parent_count_.size() == affected_.size(),
                "scratch arrays shorter than the vertex count or unequal");
        for (std::size_t x = 0; x < affected_.size(); ++x) {
            require(affected_[x] == 0 && lost_parents_[x] == 0 && parent_count_[x] == 0,
                    "scratch flag or counter left set between batches");
        }
        require(touched_.empty(), "touched list left non-empty between batches");
        if (source_ < n) require(distances_[source_] == 0, "source distance is not 0");
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            const std::uint32_t d = distances_[x];
            bool has_parent = false;
            graph_.for_each_in_neighbor(x, [&](VertexId p) {
                if (distances_[p] == unreachable) return;
                require(d != unreachable && d <= distances_[p] + 1,
                        "an arc reaches a vertex more than one hop beyond its tail");
                if (distances_[p] + 1 == d) has_parent = true;
            });
            if (x != source_ && d != unreachable) {
                require(has_parent, "a reached vertex has no parent one level above it");
            }
        }
    }

  private:
    std::uint64_t edge_key(VertexId a, VertexId b) const {
        if (!graph_.directed() && b < a) std::swap(a, b);
        return (std::uint64_t{a} << 32) | b;
    }

    void ensure_scratch(std::uint64_t n) {
        if (affected_.size() >= n) return;
        affected_.resize(n, 0);
        lost_parents_.resize(n, 0);
        parent_count_.resize(n, 0);
    }

    // Keeps the last update of every edge: walking backwards, the first update
    // met for an edge decides it. Both lists end up in reverse batch order.
    void collect_final_updates(const std::vector<EdgeUpdate>& updates) {
        const std::uint64_t m = updates.size();
        decided_edges_.reset(m);
        deleted_edges_.reset(m);
        final_insertions_.clear();
        final_deletions_.clear();
        effective_deletions_.clear();
        seeds_.clear();
        affected_list_.clear();
        old_distances_.clear();
        worklist_.clear();
        touched_.clear();
        final_insertions_.reserve(m);
        final_deletions_.reserve(m);
        effective_deletions_.reserve(m);
        for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
            const std::uint64_t key = edge_key(it->u, it->v);
            if (decided_edges_.contains(key)) continue;
            decided_edges_.add_key(key);
            if (it->insert) {
                final_insertions_.emplace_back(it->u, it->v);
            } else {
                final_deletions_.emplace_back(it->u, it->v);
                deleted_edges_.add_key(key);
            }
        }
    }

    // Keeps the deletions of arcs present before the batch and takes as seeds
    // the heads of those that were breadth-first arcs (tail one level above).
    void screen_deletions(std::uint64_t n_old) {
        for (const auto& [u, v] : final_deletions_) {
            if (u >= n_old || !graph_.has_edge(u, v)) continue;
            effective_deletions_.emplace_back(u, v);
        }
        seeds_.reserve(effective_deletions_.size() * (graph_.directed() ? 1 : 2));
        for_each_deleted_tree_arc([&](VertexId head) { seeds_.push_back(head); });
        std::sort(seeds_.begin(), seeds_.end());
        seeds_.erase(std::unique(seeds_.begin(), seeds_.end()), seeds_.end());
        last_seed_count_ = seeds_.size();
    }

    // Calls f(head) for every effective deletion whose tail sits one level
    // above its head, in either direction on an undirected graph.
    template <class F>
    void for_each_deleted_tree_arc(F&& f) const {
        for (const auto& [u, v] : effective_deletions_) {
            if (u >= distances_.size() || v >= distances_.size()) continue;
            const std::uint32_t du = distances_[u];
            const std::uint32_t dv = distances_[v];
            if (du == unreachable || dv == unreachable) continue;
            if (dv == du + 1) f(v);
            if (!graph_.directed() && du == dv + 1) f(u);
        }
    }

    // Finds, on the graph before the batch, the vertices left without any
    // parent one level above them. Returns true when that set outgrew the
    // budget and the batch must end in a full search.
    bool search_affected(std::uint64_t n_old) {
        auto budget =
            static_cast<std::uint64_t>(static_cast<double>(n_old) * full_recompute_fraction);
        if (budget == 0) budget = 1;
        affected_list_.reserve(std::min<std::uint64_t>(n_old, 2 * seeds_.size() + 8));
        worklist_.reserve(std::min<std::uint64_t>(n_old, 2 * effective_deletions_.size() + 8));
        for_each_deleted_tree_arc([&](VertexId head) { mark_affected(head); });
        for (std::size_t i = 0; i < worklist_.size(); ++i) {
            if (last_affected_count_ > budget) return true;
            const VertexId w = worklist_[i];
            if (w >= distances_.size() || distances_[w] == unreachable) continue;
            const std::uint32_t child_distance = distances_[w] + 1;
            graph_.for_each_out_neighbor(w, [&](VertexId x) {
                if (x >= distances_.size() || distances_[x] != child_distance) return;
                // A deleted arc was already counted with the deletions.
                if (!deleted_edges_.contains(edge_key(w, x))) mark_affected(x);
            });
        }
        return last_affected_count_ > budget;
    }

    // Records that x lost one breadth-first parent; x becomes affected once it
    // has lost all of them. Parents are counted only on the first loss.
    void mark_affected(VertexId x) {
        if (x >= distances_.size() || x == source_) return;
        const std::uint32_t d = distances_[x];
        if (d == unreachable || affected_[x] != 0) return;
        if (lost_parents_[x] == 0) touched_.push_back(x);
        ++lost_parents_[x];
        if (parent_count_[x] == 0) {
            std::uint32_t parents = 0;
            graph_.for_each_in_neighbor(x, [&](VertexId p) {
                if (p < distances_.size() && distances_[p] != unreachable &&
                    distances_[p] + 1 == d) {
                    ++parents;
                }
            });
            parent_count_[x] = parents;
            if (parents == 0) return;
        }
        if (lost_parents_[x] < parent_count_[x]) return;
        affected_[x] = 1;
        affected_list_.push_back(x);
        worklist_.push_back(x);
        ++last_affected_count_;
    }

    // Rebuilds the affected vertices, on the graph after the batch, from their
    // unaffected in-neighbours and then among themselves in distance order.
    void repair_affected() {
        old_distances_.reserve(affected_list_.size());
        for (VertexId a : affected_list_) old_distances_.push_back(distances_[a]);
        for (VertexId a : affected_list_) distances_[a] = unreachable;

        heap_.clear();
        heap_.reserve(affected_list_.size());
        const auto heap_order = std::greater<std::pair<std::uint32_t, VertexId>>();
        for (VertexId a : affected_list_) {
            std::uint32_t best = unreachable;
            graph_.for_each_in_neighbor(a, [&](VertexId p) {
                if (p >= distances_.size() || p >= affected_.size() || affected_[p] != 0) return;
                if (distances_[p] != unreachable) best = std::min(best, distances_[p] + 1);
            });
            if (best != unreachable) {
                distances_[a] = best;
                heap_.emplace_back(best, a);
                std::push_heap(heap_.begin(), heap_.end(), heap_order);
            }
        }
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), heap_order);
            const auto [d, y] = heap_.back();
            heap_.pop_back();
            if (y >= distances_.size() || distances_[y] != d) continue;
            graph_.for_each_out_neighbor(y, [&](VertexId x) {
                if (x >= affected_.size() || affected_[x] == 0 || d + 1 >= distances_[x]) return;
                distances_[x] = d + 1;
                heap_.emplace_back(d + 1, x);
                std::push_heap(heap_.begin(), heap_.end(), heap_order);
            });
        }

        // Affected vertices that came closer than before, through arcs this
        // batch inserted, carry the improvement on to unaffected vertices.
        queue_.clear();
        for (std::size_t i = 0; i < affected_list_.size(); ++i) {
            const VertexId a = affected_list_[i];
            if (a < distances_.size() && distances_[a] < old_distances_[i]) queue_.push_back(a);
        }
        relax_from_queue();
    }

    // Lowers distances across the inserted arcs and relaxes outward. A source
    // that this batch (or another path) created starts its search here.
    void relax_insertions() {
        queue_.clear();
        if (source_ < distances_.size() && distances_[source_] != 0) {
            distances_[source_] = 0;
            queue_.push_back(source_);
        }
        for (const auto& [u, v] : final_insertions_) {
            if (u >= distances_.size() || v >= distances_.size()) continue;
            if (distances_[u] != unreachable && distances_[u] + 1 < distances_[v]) {
                distances_[v] = distances_[u] + 1;
                queue_.push_back(v);
            }
            if (!graph_.directed() && distances_[v] != unreachable &&
                distances_[v] + 1 < distances_[u]) {
                distances_[u] = distances_[v] + 1;
                queue_.push_back(u);
            }
        }
        relax_from_queue();
    }

    // Label-correcting pass over the graph after the batch; a vertex can enter
    // the queue more than once.
    void relax_from_queue() {
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            const VertexId w = queue_[i];
            if (distances_[w] == unreachable) continue;
            const std::uint32_t next = distances_[w] + 1;
            graph_.for_each_out_neighbor(w, [&](VertexId x) {
                if (next < distances_[x]) {
                    distances_[x] = next;
                    queue_.push_back(x);
                }
            });
        }
    }

    // Returns the per-batch flags and counters to zero through the lists that
    // name their non-zero entries, never by clearing whole arrays.
    void clear_scratch() {
        for (VertexId a : affected_list_) affected_[a] = 0;
        for (VertexId x : touched_) {
            lost_parents_[x] = 0;
            parent_count_[x] = 0;
        }
        touched_.clear();
    }

    Graph& graph_;
    VertexId source_;
    // The share of the vertices past which the search for the vertices that
    // lost their parents gives up for a full search.
    static constexpr double full_recompute_fraction = 0.35;
    std::vector<std::uint32_t> distances_;
    std::vector<std::uint8_t> affected_;
    std::vector<std::uint32_t> lost_parents_;
    std::vector<std::uint32_t> parent_count_;
    std::vector<VertexId> touched_;
    // The batch's last update of each edge, in reverse batch order: the edges
    // met so far walking the batch backwards, those whose last update
    // deletes them, and the last updates themselves; effective_deletions_
    // keeps the deletions of arcs present before the batch.
    EdgeKeySet decided_edges_;
    EdgeKeySet deleted_edges_;
    std::vector<std::pair<VertexId, VertexId>> final_insertions_;
    std::vector<std::pair<VertexId, VertexId>> final_deletions_;
    std::vector<std::pair<VertexId, VertexId>> effective_deletions_;
    std::vector<VertexId> seeds_;
    std::vector<VertexId> affected_list_;
    std::vector<std::uint32_t> old_distances_;
    std::vector<VertexId> worklist_;
    std::vector<VertexId> queue_;
    std::vector<std::pair<std::uint32_t, VertexId>> heap_;
    std::uint64_t last_seed_count_ = 0;
    std::uint64_t last_affected_count_ = 0;
    bool last_full_recompute_ = false;
};

}  // namespace quillmarsh
