// Shortest-path distances from one source over a weighted graph, kept current
// as weighted batches arrive.
//
// Maintains: distances()[x] is the least sum of edge weights over the paths
// from the source to x, or `unreachable` (2^62 - 1) when there is none; a path
// whose length would reach `unreachable` counts as none, so sums never wrap.
// Preconditions: the graph outlives the engine. The engine trusts its
// distances only while the graph's write count is the one its own last batch
// or recompute left; after a change made elsewhere, its next batch is repaired
// from its own records or followed by recompute (see apply).
// Cost: recompute is Dijkstra, O((V + E) log V). A batch on trusted distances
// costs a few loads per record plus the in- and out-edges of the vertices that
// lose every shortest path and the search among them, never much more than
// recompute (see repair_exact); on untrusted distances, a relaxation per
// record and the search from what improved, or recompute when the batch
// lengthens a path. Kept: 13 bytes per vertex, and the repair's scratch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/invariant_check.hpp"
#include "graph/weighted_update_batch.hpp"

namespace quillmarsh {

// A weighted graph that can list the arcs entering a vertex: f(x, weight) for
// every arc (x, v).
template <class Graph>
concept WeightedInEdges = requires(const Graph& graph, VertexId v) {
    graph.for_each_in_edge(v, [](VertexId, std::uint64_t) {});
};

// A weighted graph that keeps, per vertex, the sources of the arcs entering
// it without their weights.
template <class Graph>
concept InRowsOfSources =
    requires(const Graph& graph, VertexId v) { graph.for_each_in_neighbor(v, [](VertexId) {}); };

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

    // Dijkstra with a lazy-deletion binary heap ordered by (distance, vertex).
    // The heap's array is freed on return rather than kept with the repair's:
    // a full search's heap can outgrow what a repair keeps. It also records
    // each reached vertex's parent, the tail of a tight arc into it, which
    // repair_exact walks.
    void recompute() {
        behind_graph_ = true;  // until the search below completes
        distances_.assign(graph_->vertex_count(), unreachable);
        parents_.assign(distances_.size(), source_);
        std::vector<HeapEntry> entries;
        Heap heap(entries);
        if (source_ < distances_.size()) {
            distances_[source_] = 0;
            heap.push({0, source_});
        }
        propagate(heap);
        // Scratch of a repair cut short by an exception is cleared here.
        marks_.assign(distances_.size(), Mark::unseen);
        marked_vertices_.clear();
        behind_graph_ = false;
        exact_ = true;
        known_writes_ = graph_->writes();
    }

    // Writes the batch into the graph and brings the distances up to date.
    // Trusted distances take any batch in place (repair_exact) where the
    // graph can list each vertex's in-edges; a directed graph that cannot
    // recomputes after a batch that lengthens a path. Untrusted distances,
    // after a change made elsewhere (the graph's own apply, even one cut short
    // by a failure, another engine's apply), take the plain way: a batch that
    // only adds edges or keeps or lowers weights is repaired from its own
    // records, anything else is followed by recompute. When the graph's apply
    // fails part-way, the distances are left as they were and the next apply
    // recomputes them in full.
    void apply(const WeightedUpdateBatch& batch) {
        const bool trusted = exact_ && !behind_graph_ && graph_->writes() == known_writes_;
        if (trusted && can_repair_worsening()) {
            // Exact before and after: whether the batch lengthens a path
            // decides nothing, so no record is classified.
            repair_exact(batch);
        } else if (!behind_graph_ && !worsens_an_edge(batch)) {
            repair_from_records(batch);
            // Distances that were stale before stay stale in the parts the
            // batch does not reach.
            exact_ = trusted;
        } else {
            behind_graph_ = true;
            graph_->apply(batch);
            recompute();
        }
        known_writes_ = graph_->writes();
        release_large_scratch();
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
        if (exact_ && !behind_graph_ && graph_->writes() == known_writes_) check_parents();
    }

  private:
    // Every reached vertex but the source hangs from its parent by a tight
    // arc, and following parents leads to the source.
    void check_parents() const {
        const std::uint64_t n = distances_.size();
        require(parents_.size() == n, "parents differ in length from the distances");
        enum : std::uint8_t { unknown, on_chain, leads_to_source };
        std::vector<std::uint8_t> state(n, unknown);
        if (source_ < n) state[source_] = leads_to_source;
        std::vector<VertexId> chain;
        for (std::uint64_t x = 0; x < n; ++x) {
            if (distances_[x] == unreachable) continue;
            auto y = static_cast<VertexId>(x);
            while (state[y] == unknown) {
                state[y] = on_chain;
                chain.push_back(y);
                const VertexId parent = parents_[y];
                require(parent < n && distances_[parent] != unreachable,
                        "parent without a distance");
                const std::optional<std::uint64_t> weight = graph_->weight(parent, y);
                require(weight && *weight <= distances_[y] &&
                            distances_[parent] == distances_[y] - *weight,
                        "parent arc is not tight");
                y = parent;
            }
            require(state[y] == leads_to_source, "parents form a cycle");
            for (VertexId z : chain) state[z] = leads_to_source;
            chain.clear();
        }
    }

    using HeapEntry = std::pair<std::uint64_t, VertexId>;
    // A binary min-heap of (distance, vertex) pairs, least first, held in a
    // vector it is lent: std::priority_queue's order and operations, without
    // allocating its array anew for each batch.
    class Heap {
      public:
        explicit Heap(std::vector<HeapEntry>& entries) : entries_(entries) { entries_.clear(); }
        bool empty() const { return entries_.empty(); }
        const HeapEntry& top() const { return entries_.front(); }
        void push(HeapEntry entry) {
            entries_.push_back(entry);
            std::push_heap(entries_.begin(), entries_.end(), std::greater<>());
        }
        void pop() {
            std::pop_heap(entries_.begin(), entries_.end(), std::greater<>());
            entries_.pop_back();
        }

      private:
        std::vector<HeapEntry>& entries_;
    };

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

    // Calls f(x, weight_of) for every arc x→y; weight_of() gives the arc's
    // weight. An undirected graph's arcs in are its arcs out; a directed graph
    // offers them through for_each_in_edge, or as rows of sources without
    // weights through for_each_in_neighbor, which makes weight_of() a search
    // of x's out-row, so it is asked only for the arcs the distances leave
    // open.
    template <class F>
    void for_each_in_arc(VertexId y, F&& f) const {
        if constexpr (InRowsOfSources<Graph>) {
            if (graph_->directed()) {
                graph_->for_each_in_neighbor(
                    y, [&](VertexId x) { f(x, [&] { return *graph_->weight(x, y); }); });
                return;
            }
        }
        const auto with_weight = [&](VertexId x, std::uint64_t weight) {
            f(x, [weight] { return weight; });
        };
        if constexpr (WeightedInEdges<Graph>) {
            graph_->for_each_in_edge(y, with_weight);
        } else {
            graph_->for_each_out_edge(y, with_weight);  // undirected: the arcs in are the arcs out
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
        Heap heap(heap_entries_);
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

    // A vertex that lost every shortest path, with its distance before the
    // batch, and the shortest path to it over arcs from the vertices known
    // to keep their distances when it was examined, with that arc's tail.
    struct ResetVertex {
        VertexId vertex;
        std::uint64_t old_distance;
        std::uint64_t seed_distance;
        VertexId seed_parent;
    };

    // Applies any batch to a graph whose distances are exact before it, the
    // Ramalingam-Reps way (G. Ramalingam and T. Reps, "An incremental
    // algorithm for a generalization of the shortest-path problem", J.
    // Algorithms 21, 1996; several updates at once as in E. Chan and Y. Yang,
    // "Shortest path tree computation in dynamic graphs", IEEE Trans.
    // Computers 58, 2009). The heads of the parent arcs the batch may have
    // lengthened are the first candidates for having lost every shortest
    // path; find_reset_vertices walks from them to children in order of old
    // distance. The vertices it resets are seeded from their in-neighbours,
    // and the search resumes from them and from the arcs the batch shortened.
    // A record costs a few loads unless its arc is a parent arc (whose weight
    // is then the difference of the distances: nothing is looked up) or its
    // own weight would shorten a path (the weight the graph kept is looked
    // up); the rest costs the in- and out-edges of the reset vertices plus the
    // search among them, and once the walk has examined more than
    // max(`local_repair_floor`, V / `local_repair_divisor`) vertices the batch
    // ends in recompute instead.
    void repair_exact(const WeightedUpdateBatch& batch) {
        const auto& updates = batch.updates();
        behind_graph_ = true;
        graph_->apply(batch);
        Heap heap(heap_entries_);
        start_new_vertices(heap);
        marks_.resize(distances_.size(), Mark::unseen);

        // The heads of parent arcs that a record may have left longer are the
        // first vertices that may have lost every shortest path. When a later
        // record set such an arc back to its old weight or below, its head is
        // a candidate it did not need to be: the walk decides it all the same.
        Heap candidates(candidate_entries_);
        for (const WeightedEdgeUpdate& update : updates) {
            if (may_lengthen_parent_arc(update.u, update.v, update)) {
                mark_candidate(update.v, candidates);
            }
            if (!graph_->directed() && may_lengthen_parent_arc(update.v, update.u, update)) {
                mark_candidate(update.u, candidates);
            }
        }
        if (!find_reset_vertices(candidates)) {
            clear_marks();
            recompute();
            return;
        }

        for (const ResetVertex& lost : reset_vertices_) distances_[lost.vertex] = unreachable;
        for (const ResetVertex& lost : reset_vertices_) {
            const VertexId y = lost.vertex;
            if (lost.seed_distance != unreachable) {
                distances_[y] = lost.seed_distance;
                parents_[y] = lost.seed_parent;
                heap.push({lost.seed_distance, y});
            }
            // The arcs from closer vertices that keep their distances gave
            // the seed; an arc from x shortens y's path only if x lies closer
            // than y does now.
            for_each_in_arc(y, [&](VertexId x, const auto& weight_of) {
                const std::uint64_t dx = distances_[x];
                if (dx >= lost.old_distance && dx < distances_[y]) {
                    relax(x, y, weight_of(), heap);
                }
            });
        }
        for (const WeightedEdgeUpdate& update : updates) {
            if (!update.insert) continue;
            relax_set_arc(update.u, update.v, update.weight, heap);
            if (!graph_->directed()) relax_set_arc(update.v, update.u, update.weight, heap);
        }
        clear_marks();
        propagate(heap);
        behind_graph_ = false;
        exact_ = true;
    }

    // Whether x→y, named by `update`, is the arc from y's parent and the
    // record may leave it longer. The parents and distances are still those
    // from before the batch, so the arc's weight then is the difference of
    // the distances: nothing is looked up. Only a parent arc matters: a
    // vertex left without a shortest path lost its parent arc, or its parent
    // lost its own distance, and then the walk from the parent reaches it.
    bool may_lengthen_parent_arc(VertexId x, VertexId y, const WeightedEdgeUpdate& update) const {
        if (parents_[y] != x || x == y || y == source_) return false;
        const std::uint64_t dy = distances_[y];
        if (dy == unreachable) return false;  // a parent left from an earlier distance
        return !update.insert || update.weight > dy - distances_[x];
    }

    // After the batch and the seeding of the reset vertices: offers x→y, set
    // by a record to record_weight, with the weight the graph kept. A reset
    // head was seeded over all its arcs, and a reset tail relaxes its arcs
    // when the search settles it. The last record of an arc present now set
    // the weight kept, so a record whose own weight shortens nothing needs
    // no look-up: either a later record sets the arc, or the kept weight
    // shortens nothing either.
    void relax_set_arc(VertexId x, VertexId y, std::uint64_t record_weight, Heap& heap) {
        if (marks_[x] == Mark::resets || marks_[y] == Mark::resets) return;
        const std::uint64_t d = distances_[x];
        if (record_weight >= unreachable - d || d + record_weight >= distances_[y]) return;
        if (const std::optional<std::uint64_t> kept = graph_->weight(x, y)) {
            relax(x, y, *kept, heap);
        }
    }

    void mark_candidate(VertexId y, Heap& candidates) {
        if (marks_[y] != Mark::unseen) return;
        marks_[y] = Mark::candidate;
        marked_vertices_.push_back(y);
        candidates.push({distances_[y], y});
    }

    // Decides, in order of old distance, which candidates keep their
    // distance: one does when a tight in-edge leaves a vertex known to keep
    // its own. Every other candidate is reset and its children (the vertices
    // it is the parent of) become candidates; the reset ones are listed in
    // reset_vertices_. Returns false, with the list incomplete, once more
    // vertices were examined than a local repair may cost.
    bool find_reset_vertices(Heap& candidates) {
        reset_vertices_.clear();
        const std::uint64_t budget =
            std::max<std::uint64_t>(local_repair_floor, distances_.size() / local_repair_divisor);
        std::uint64_t examined = 0;
        while (!candidates.empty()) {
            const VertexId y = candidates.top().second;
            candidates.pop();
            if (++examined > budget) return false;
            std::uint64_t seed_distance = unreachable;
            VertexId seed_parent = source_;
            if (keeps_distance(y, seed_distance, seed_parent)) {
                marks_[y] = Mark::keeps;
                parents_[y] = seed_parent;
                continue;
            }
            marks_[y] = Mark::resets;
            const std::uint64_t d = distances_[y];
            reset_vertices_.push_back({y, d, seed_distance, seed_parent});
            // Any other vertex keeps its parent arc and its parent's distance.
            graph_->for_each_out_edge(y, [&](VertexId z, std::uint64_t) {
                if (parents_[z] == y && z != y && z != source_ && distances_[z] != unreachable) {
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
    // `seed_parent` is set to that vertex; when none does, `seed_distance` is
    // the shortest path to y over the arcs from the vertices known to keep
    // theirs (unreachable when there is none) and `seed_parent` that path's
    // last tail.
    bool keeps_distance(VertexId y, std::uint64_t& seed_distance, VertexId& seed_parent) const {
        const std::uint64_t d = distances_[y];
        bool kept = false;
        for_each_in_arc(y, [&](VertexId x, const auto& weight_of) {
            if (kept || x == y) return;
            const Mark mark = marks_[x];
            const std::uint64_t dx = distances_[x];
            if (mark != Mark::keeps && (mark != Mark::unseen || dx >= d)) return;
            const std::uint64_t weight = weight_of();
            if (weight >= unreachable - dx) return;
            kept = dx + weight <= d;
            if (kept || dx + weight < seed_distance) {
                seed_distance = dx + weight;
                seed_parent = x;
            }
        });
        return kept;
    }

    // The repair's scratch stays allocated from batch to batch, so that a
    // batch does not grow it anew; after a batch that needed more than a
    // quarter of an entry per vertex (at least 4,096 entries) it is handed
    // back, so that the engine does not keep the peak of one large repair.
    void release_large_scratch() {
        const std::size_t limit = std::max<std::size_t>(4096, distances_.size() / 4);
        const auto release_above = [limit]<class T>(std::vector<T>& scratch) {
            if (scratch.capacity() > limit) std::vector<T>().swap(scratch);
        };
        release_above(heap_entries_);
        release_above(candidate_entries_);
        release_above(reset_vertices_);
    }

    void clear_marks() {
        for (VertexId y : marked_vertices_) marks_[y] = Mark::unseen;
        marked_vertices_.clear();
    }

    // Gives vertices the batch created a distance slot, and the source its
    // distance 0 when it became a vertex only now.
    void start_new_vertices(Heap& heap) {
        if (distances_.size() < graph_->vertex_count()) {
            distances_.resize(graph_->vertex_count(), unreachable);
            parents_.resize(distances_.size(), source_);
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
        parents_[y] = x;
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

    Graph* graph_;
    VertexId source_;
    std::vector<std::uint64_t> distances_;
    // The tail of an arc that gives each reached vertex but the source its
    // distance: parent arcs are tight and lead back to the source while the
    // distances are trusted. Elsewhere they mean nothing.
    std::vector<VertexId> parents_;
    // Repair scratch, all `unseen` between batches; marked_vertices_ lists
    // the marked.
    std::vector<Mark> marks_;
    std::vector<VertexId> marked_vertices_;
    // The arrays of the repair's heaps and its list of the vertices that lost
    // every shortest path, kept between batches and cleared as a batch takes
    // them.
    std::vector<HeapEntry> heap_entries_;
    std::vector<HeapEntry> candidate_entries_;
    std::vector<ResetVertex> reset_vertices_;
    std::uint64_t known_writes_ = 0;
    bool behind_graph_ = false;
    bool exact_ = false;
};

}  // namespace quillmarsh
