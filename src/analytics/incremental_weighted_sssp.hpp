// Shortest-path distances from one source over a weighted graph, kept current
// as weighted batches arrive.
//
// Maintains: distances()[x] is the least sum of edge weights over the paths
// from the source to x, or `unreachable` (2^62 - 1) when there is none; a path
// whose length would reach `unreachable` counts as none, so sums never wrap.
// Preconditions: the graph outlives the engine. The engine trusts its
// distances only while the graph's write count is the one its own last batch
// or recompute left; after a change made elsewhere (the graph's own apply, even
// one cut short by a failure, another engine's apply) it treats its next batch
// the plain way: a batch that only adds edges or keeps or lowers weights is
// repaired from its own records, anything else is followed by recompute.
// Cost: recompute is Dijkstra with a lazy-deletion binary heap ordered by
// (distance, vertex), O((V + E) log V). A batch that only adds edges or keeps
// or lowers weights is repaired by relaxing its edges and resuming the search
// from the vertices that improve, touching only those vertices and their
// out-edges. A batch that removes edges or raises weights is repaired the
// Ramalingam-Reps way (G. Ramalingam and T. Reps, "An incremental algorithm
// for a generalization of the shortest-path problem", J. Algorithms 21, 1996;
// several updates at once as in E. Chan and Y. Yang, "Shortest path tree
// computation in dynamic graphs", IEEE Trans. Computers 58, 2009): the
// vertices left without a shortest path are found by walking tight edges from
// the heads of the tight edges the batch worsened, in order of their old
// distance, each keeping its distance when a vertex already known to keep its
// own reaches it over a tight in-edge; the rest are reset, seeded from their
// other in-neighbours, and the search resumes from them and from the batch's
// improved edges. That costs the in- and out-edges of the vertices it resets
// plus the search among them; once it has examined more than
// max(`local_repair_floor`, V / `local_repair_divisor`) vertices it gives up
// and recomputes, so no batch costs much more than recompute. The walk needs
// each vertex's in-edges: an undirected graph's are its out-edges, a directed
// graph offers them through for_each_in_edge(v, f); a directed graph without
// them recomputes after such a batch.
// When the graph's apply fails part-way, the distances are left as they were
// and the next apply recomputes them in full.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/weighted_update_batch.hpp"

namespace quillmarsh {

// A weighted graph that can list the arcs entering a vertex: f(x, weight) for
// every arc (x, v).
template <class Graph>
concept WeightedInEdges = requires(const Graph& graph, VertexId v) {
    graph.for_each_in_edge(v, [](VertexId, std::uint64_t) {});
};

template <class Graph>
class BasicIncrementalWeightedSSSP {
  public:
    static constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;
    // A repair after removals or raised weights examines at most
    // max(local_repair_floor, vertex_count / local_repair_divisor) vertices
    // before it gives up for recompute.
    static constexpr std::uint64_t local_repair_divisor = 8;
    static constexpr std::uint64_t local_repair_floor = 1024;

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
        // Scratch of a repair cut short by an exception is cleared here.
        marks_.assign(distances_.size(), Mark::unseen);
        touched_.clear();
        behind_graph_ = false;
        exact_ = true;
        known_writes_ = graph_->writes();
    }

    void apply(const WeightedUpdateBatch& batch) {
        const bool trusted = exact_ && !behind_graph_ && graph_->writes() == known_writes_;
        if (!behind_graph_ && !worsens_an_edge(batch)) {
            repair_from_records(batch);
            // Distances that were stale before stay stale in the parts the
            // batch does not reach.
            exact_ = trusted;
        } else if (trusted && can_repair_worsening()) {
            repair_worsening(batch);
        } else {
            behind_graph_ = true;
            graph_->apply(batch);
            recompute();
        }
        known_writes_ = graph_->writes();
    }

    // Throws std::logic_error unless the distances satisfy the shortest-path
    // equations on the graph as it is now.
    void check_invariants() const {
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
            graph_->for_each_out_edge(static_cast<VertexId>(x), [&](VertexId y, std::uint64_t w) {
                if (w >= unreachable - d) return;
                require(distances_[y] <= d + w, "an edge would shorten a distance");
                if (distances_[y] == d + w) reached[y] = true;
            });
        }
        for (std::uint64_t x = 0; x < n; ++x) {
            require(distances_[x] == unreachable || reached[x],
                    "finite distance that no in-edge attains");
            require(marks_.size() <= x || marks_[x] == Mark::unseen, "repair scratch left set");
        }
    }

  private:
    using HeapEntry = std::pair<std::uint64_t, VertexId>;
    using Heap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>>;

    // What a repair after removals or raised weights knows of a vertex.
    enum class Mark : std::uint8_t { unseen, candidate, keeps, resets };

    // True when a record removes an edge (present or not) or raises the
    // weight of an edge present now: such a batch can lengthen paths.
    bool worsens_an_edge(const WeightedUpdateBatch& batch) const {
        for (const WeightedEdgeUpdate& update : batch.updates()) {
            if (!update.insert) return true;
            const std::optional<std::uint64_t> existing = graph_->weight(update.u, update.v);
            if (existing && *existing < update.weight) return true;
        }
        return false;
    }

    bool can_repair_worsening() const {
        if constexpr (WeightedInEdges<Graph>) {
            return true;
        } else {
            return !graph_->directed();
        }
    }

    template <class F>
    void for_each_in_edge(VertexId y, F&& f) const {
        if constexpr (WeightedInEdges<Graph>) {
            graph_->for_each_in_edge(y, f);
        } else {
            graph_->for_each_out_edge(y, f);  // undirected: the arcs in are the arcs out
        }
    }

    // Applies a batch that lengthens no path: relaxes each of its edges with
    // the weight the graph kept and resumes the search from what improved.
    void repair_from_records(const WeightedUpdateBatch& batch) {
        // Set until the repair completes: if the graph's apply fails part-way,
        // its earlier records stay applied while the distances stay as they
        // were, and the next batch cannot be repaired from its own records;
        // a repair cut short leaves distances that are not yet least.
        behind_graph_ = true;
        graph_->apply(batch);
        Heap heap;
        start_new_vertices(heap);
        for (const WeightedEdgeUpdate& update : batch.updates()) {
            // Relax with the weight the graph kept, not the record's own: an
            // earlier, lower record for the same edge must not undercut it.
            const std::uint64_t weight = *graph_->weight(update.u, update.v);
            relax(update.u, update.v, weight, heap);
            if (!graph_->directed()) relax(update.v, update.u, weight, heap);
        }
        propagate(heap);
        behind_graph_ = false;
    }

    // Applies any batch to a graph whose distances are exact before it.
    void repair_worsening(const WeightedUpdateBatch& batch) {
        const auto& updates = batch.updates();
        // Per record, the weight of its edge before and after the batch.
        std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> weights;
        weights.reserve(updates.size());
        for (const WeightedEdgeUpdate& update : updates) {
            weights.emplace_back(graph_->weight(update.u, update.v), std::nullopt);
        }
        behind_graph_ = true;
        graph_->apply(batch);
        for (std::size_t i = 0; i < updates.size(); ++i) {
            weights[i].second = graph_->weight(updates[i].u, updates[i].v);
        }
        Heap heap;
        start_new_vertices(heap);
        marks_.resize(distances_.size(), Mark::unseen);

        // The heads of tight edges that got longer or went away are the first
        // vertices that may have lost every shortest path.
        Heap candidates;
        for (std::size_t i = 0; i < updates.size(); ++i) {
            const auto& [before, after] = weights[i];
            if (!before || (after && *after <= *before)) continue;
            const WeightedEdgeUpdate& update = updates[i];
            offer_candidate(update.u, update.v, *before, candidates);
            if (!graph_->directed()) offer_candidate(update.v, update.u, *before, candidates);
        }
        std::vector<VertexId> reset;
        if (!find_reset_vertices(candidates, reset)) {
            clear_marks();
            recompute();
            return;
        }

        for (VertexId y : reset) distances_[y] = unreachable;
        for (VertexId y : reset) {
            for_each_in_edge(y,
                             [&](VertexId x, std::uint64_t weight) { relax(x, y, weight, heap); });
        }
        for (std::size_t i = 0; i < updates.size(); ++i) {
            const auto& [before, after] = weights[i];
            if (!after || (before && *after >= *before)) continue;
            const WeightedEdgeUpdate& update = updates[i];
            relax(update.u, update.v, *after, heap);
            if (!graph_->directed()) relax(update.v, update.u, *after, heap);
        }
        clear_marks();
        propagate(heap);
        behind_graph_ = false;
        exact_ = true;
    }

    // Marks y when the edge (x, y) of the old weight was tight: y may have
    // lost its last shortest path. A loop is never needed by a shortest path,
    // and the source keeps distance 0 whatever happens.
    void offer_candidate(VertexId x, VertexId y, std::uint64_t old_weight, Heap& candidates) {
        const std::uint64_t d = distances_[x];
        if (x == y || y == source_ || d == unreachable || old_weight >= unreachable - d) return;
        if (d + old_weight == distances_[y]) mark_candidate(y, candidates);
    }

    void mark_candidate(VertexId y, Heap& candidates) {
        if (marks_[y] != Mark::unseen) return;
        marks_[y] = Mark::candidate;
        touched_.push_back(y);
        candidates.push({distances_[y], y});
    }

    // Decides, in order of old distance, which candidates keep their
    // distance: one does when a tight in-edge leaves a vertex known to keep
    // its own. Every other candidate is reset and its tight out-neighbours
    // become candidates. Returns false, with `reset` incomplete, once more
    // vertices were examined than a local repair may cost.
    bool find_reset_vertices(Heap& candidates, std::vector<VertexId>& reset) {
        const std::uint64_t budget =
            std::max<std::uint64_t>(local_repair_floor, distances_.size() / local_repair_divisor);
        std::uint64_t examined = 0;
        while (!candidates.empty()) {
            const VertexId y = candidates.top().second;
            candidates.pop();
            if (++examined > budget) return false;
            if (keeps_distance(y)) {
                marks_[y] = Mark::keeps;
                continue;
            }
            marks_[y] = Mark::resets;
            reset.push_back(y);
            const std::uint64_t d = distances_[y];
            graph_->for_each_out_edge(y, [&](VertexId z, std::uint64_t weight) {
                if (z != source_ && z != y && tight(d, weight, distances_[z])) {
                    mark_candidate(z, candidates);
                }
            });
        }
        return true;
    }

    // Whether a vertex known to keep its distance reaches y over a tight
    // in-edge. A vertex not (yet) a candidate is known to keep it when it lies
    // strictly closer: every candidate that close was settled before y. At
    // equal distance (a weight-0 edge) it may still become one, so only a
    // settled candidate counts there; refusing the others only resets more.
    bool keeps_distance(VertexId y) const {
        const std::uint64_t d = distances_[y];
        bool kept = false;
        for_each_in_edge(y, [&](VertexId x, std::uint64_t weight) {
            if (kept || x == y || !tight(distances_[x], weight, d)) return;
            const Mark mark = marks_[x];
            kept = mark == Mark::keeps || (mark == Mark::unseen && distances_[x] < d);
        });
        return kept;
    }

    // True when a path of length dx followed by an edge of `weight` is no
    // longer than a finite dy.
    static bool tight(std::uint64_t dx, std::uint64_t weight, std::uint64_t dy) {
        return dy != unreachable && dx <= dy && weight <= dy - dx;
    }

    void clear_marks() {
        for (VertexId y : touched_) marks_[y] = Mark::unseen;
        touched_.clear();
    }

    // Gives vertices the batch created a distance slot, and the source its
    // distance 0 when it became a vertex only now.
    void start_new_vertices(Heap& heap) {
        if (distances_.size() < graph_->vertex_count()) {
            distances_.resize(graph_->vertex_count(), unreachable);
        }
        if (source_ < distances_.size() && distances_[source_] != 0) {
            distances_[source_] = 0;
            heap.push({0, source_});
        }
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
        while (!heap.empty()) {
            const auto [d, x] = heap.top();
            heap.pop();
            if (d != distances_[x]) continue;  // superseded by a later improvement
            graph_->for_each_out_edge(x, [&](VertexId y, std::uint64_t weight) {
                // A graph grown outside this engine may name vertices it has
                // no distance for yet.
                if (y < distances_.size()) relax(x, y, weight, heap);
            });
        }
    }

    static void require(bool holds, const char* what) {
        if (!holds) throw std::logic_error(what);
    }

    Graph* graph_;
    VertexId source_;
    std::vector<std::uint64_t> distances_;
    // Repair scratch, all `unseen` between batches; touched_ lists the marked.
    std::vector<Mark> marks_;
    std::vector<VertexId> touched_;
    std::uint64_t known_writes_ = 0;
    bool behind_graph_ = false;
    bool exact_ = false;
};

}  // namespace quillmarsh
