// Core numbers of every vertex of one graph, kept current across update
// batches (the k-core decomposition; kcore/bucket_peel.hpp says how a peel
// counts degrees).
//
// Maintains: one core number per vertex. On an undirected graph changed only
// through this analytic, the kept state of kcore/: a peeling order with its
// counts (kept_order.hpp) and the components with a spanning forest
// (components_forest.hpp), built by the first local batch.
// Preconditions: the graph outlives the analytic. Whenever its write count is
// not the one this analytic's last batch left (it changed by another path),
// the kept state no longer describes it: the batch and every later one until
// recompute() take the flood-and-peel (apply_by_flood), and numbers outside
// the components they touch stay as they were. Directed graphs: every
// non-empty batch is followed by a full recompute.
// Cost: a local repair costs, per changed edge, what its repair reads
// (insertion_repair.hpp, removal_repair.hpp) and the forest's upkeep
// (components_forest.hpp). A batch whose changed edges would cost more than
// re-peeling the components they touch (Tuning::edge_repair_cost per edge)
// re-peels those, about one and a half peels of them. The first local batch
// after construction or recompute() labels the components and builds the
// order, about the cost of a recompute, then spreads the order's room in at
// most one more scan of the arcs. Kept: 84 bytes per vertex (core number,
// one cache line of repair state, a forest entry) and 24 per component
// label; re-peeled and flood-and-peel batches allocate one byte per vertex.
#pragma once

#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <vector>

#include "analytics/components_forest.hpp"
#include "analytics/kcore/batch_view.hpp"
#include "analytics/kcore/bucket_peel.hpp"
#include "analytics/kcore/insertion_repair.hpp"
#include "analytics/kcore/kept_order.hpp"
#include "analytics/kcore/removal_repair.hpp"
#include "analytics/kcore/vertex_record.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

// Constants of the local repair. Tests pass their own to reach its rarer
// paths: a tiny label step crowds the order's gaps at once, an edge cost of
// zero repairs every batch edge by edge.
struct KCoreRepairTuning {
    // Spacing of the kept order's labels.
    static constexpr std::uint64_t label_step = std::uint64_t{1} << 24;
    // What repairing one changed edge on its own is taken to cost, in
    // vertices and arcs of the touched components: a batch whose changed
    // edges would cost more than those components re-peels them instead.
    // Measured on a sliding window over a real stream, with the cache cold:
    // a changed edge cost about as much as re-peeling 45 vertices and arcs.
    static constexpr std::uint64_t edge_repair_cost = 48;
    // Steps a unit of room takes at most when the order is built.
    static constexpr std::uint32_t spread_steps = 64;
    // Core numbers per record of a batch up to which the batch loads them
    // all before its repair (8 lines of them per record).
    static constexpr std::uint64_t core_sweep_per_record = 128;
};

template <class Graph, class Tuning = KCoreRepairTuning>
class BasicIncrementalKCore {
  public:
    explicit BasicIncrementalKCore(Graph& graph) : graph_(graph) { recompute(); }

    void recompute() {
        const std::uint64_t n = graph_.vertex_count();
        std::vector<std::uint8_t> selected(n, 1);
        std::vector<VertexId> members(n);
        std::iota(members.begin(), members.end(), VertexId{0});
        core_.assign(n, 0);
        kcore::bucket_peel(graph_, selected, members, core_);
        last_repaired_vertices_ = n;
        kept_matches_graph_ = true;
        writes_seen_ = graph_.writes();
        kept_state_built_ = false;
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
        if (!repairs_locally()) {
            apply_by_flood(batch);
            return;
        }
        // Should the graph or the repair fail part way, the kept state no
        // longer describes the graph: later batches flood until recompute().
        kept_matches_graph_ = false;
        apply_locally(batch);
        kept_matches_graph_ = true;
        writes_seen_ = graph_.writes();
    }

    // Repairs by flood-and-peel: marks the components, before and after the
    // batch, that hold an endpoint of a record, and re-peels exactly those.
    // Used whenever the graph changed by another path; afterwards every batch
    // takes this path until recompute().
    void apply_by_flood(const UpdateBatch& batch) {
        kept_matches_graph_ = false;
        kept_state_built_ = false;
        if (batch.empty()) {
            last_repaired_vertices_ = 0;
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
        kcore::bucket_peel(graph_, selected, members, core_);
        last_repaired_vertices_ = members.size();
    }

    const std::vector<std::uint32_t>& core() const { return core_; }
    // The vertices of the components, before and after the last batch, that
    // hold an endpoint of one of its records (the set the flood marks).
    std::uint64_t last_repaired_vertices() const { return last_repaired_vertices_; }

    // Whether the next batch is repaired locally: the graph is undirected and
    // has changed only through this analytic since construction or recompute().
    bool repairs_locally() const {
        return kept_matches_graph_ && !graph_.directed() && graph_.writes() == writes_seen_;
    }

    // Throws std::logic_error unless there is one core number per vertex and,
    // on an undirected graph, each is right (kcore::check_core_numbers). While
    // batches are repaired locally, the kept state must also describe the
    // graph: the forest, the order and the batch view each check their own.
    void check_invariants() const {
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() != n) throw std::logic_error("core size differs from the vertex count");
        if (graph_.directed()) return;
        kcore::check_core_numbers(graph_, core_);
        if (!repairs_locally() || !kept_state_built_) return;
        forest_.check_invariants(graph_);
        order_.check_invariants(records_, graph_, core_);
        batch_.check_invariants(records_);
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

    // The local repair: the batch reduced to its changed edges, each
    // repaired on its own in the view, insertions first. On a sliding window
    // over a real stream, a vertex that one change moves and another moves
    // back is then rarer than with removals first, and the repair does less
    // work. An edge between vertices of core numbers r <= s can move only
    // vertices of core r, each by one.
    void apply_locally(const UpdateBatch& batch) {
        const std::uint64_t before = graph_.vertex_count();
        // The scans read the core numbers of the neighbours of every vertex
        // the batch moves, scattered over the whole array; with the cache
        // cold (other work runs between batches) each would be a miss of its
        // own. Where the array has at most a few lines per record, one sweep
        // that loads all of it costs less (without it the repair takes about
        // 1% more CPU time on the demo's window over Math Overflow, the cache
        // cold).
        const bool cores_swept =
            core_.size() <= Tuning::core_sweep_per_record * batch.updates().size();
        if (cores_swept) {
            for (std::size_t i = 0; i < core_.size(); i += 64 / sizeof(core_[0])) {
                __builtin_prefetch(&core_[i]);
            }
        }
        if (!kept_state_built_) build_kept_state();
        const ComponentsForest::Touched touched = forest_.touched_by(batch, before);
        last_repaired_vertices_ = touched.vertices;
        // The forest's searches after removals may scan, all together, about
        // as many vertices and arcs as relabelling every touched component
        // would; beyond that it relabels them once at the end of the batch.
        forest_.start_batch(touched.vertices + touched.arcs + 64);
        graph_.apply_reporting(batch, batch_.effective_records());
        grow_to(graph_.vertex_count());
        const std::vector<kcore::ChangedEdge>& changes = batch_.changed_edges(batch);
        if (changes.size() * Tuning::edge_repair_cost > touched.vertices + touched.arcs) {
            repeel_touched_components(batch);
            return;
        }
        batch_.hold_back(records_, changes);
        const kcore::RowView<Graph> view{graph_, records_, batch_};
        // Each repair starts loading the rows of the next change's endpoints,
        // which that change most often scans first (the graph's write read
        // their headers): with the cache cold, their misses then overlap this
        // change's work instead of opening the next one (without it the
        // repair takes 2.5% more CPU time on the demo's window).
        const auto prefetch_rows = [&](std::size_t i) {
            if (i >= changes.size()) return;
            graph_.prefetch_out_row_contents(changes[i].u);
            graph_.prefetch_out_row_contents(changes[i].v);
        };
        for (std::uint32_t i = 0; i < changes.size(); ++i) {
            if (!changes[i].insert) continue;
            prefetch_rows(i + 1);
            batch_.settle(records_, changes[i], i);
            forest_.join(changes[i].u, changes[i].v, view);
            insertion_.raise(changes[i].u, changes[i].v, records_, core_, order_, view, stamps_,
                             cores_swept);
        }
        for (std::uint32_t i = 0; i < changes.size(); ++i) {
            if (changes[i].insert) continue;
            prefetch_rows(i + 1);
            batch_.settle(records_, changes[i], i);
            forest_.cut(changes[i].u, changes[i].v, view);
            removal_.lower(changes[i].u, changes[i].v, records_, core_, order_, view, stamps_);
        }
        forest_.finish_batch(batch, graph_);
    }

    // For a batch that changes much of the components it touches: labels
    // those components afresh, re-peels them (the flood-and-peel's numbers,
    // as the same vertices are re-peeled), and moves them in the kept order
    // to the ends of their new levels in the order of the peel. Their
    // neighbours are all among them, so every vertex still has at most its
    // core number of neighbours after it.
    void repeel_touched_components(const UpdateBatch& batch) {
        const std::span<const VertexId> touched = forest_.relabel_touched(batch, graph_);
        std::vector<std::uint8_t> selected(graph_.vertex_count(), 0);
        for (const VertexId x : touched) selected[x] = 1;
        const std::vector<VertexId> members(touched.begin(), touched.end());
        kcore::PeelOrder peeled;
        kcore::bucket_peel(graph_, selected, members, core_, &peeled, true);
        order_.move_to_level_ends(records_, peeled, core_);
    }

    // Labels the components and takes the kept order from a peel of the
    // whole graph (the core numbers it gives are the ones kept).
    void build_kept_state() {
        forest_.build(graph_);
        const std::uint64_t n = graph_.vertex_count();
        std::vector<std::uint8_t> selected(n, 1);
        std::vector<VertexId> members(n);
        std::iota(members.begin(), members.end(), VertexId{0});
        kcore::PeelOrder peeled;
        kcore::bucket_peel(graph_, selected, members, core_, &peeled);
        order_.build(records_, graph_, peeled, core_);
        stamps_.reset();
        kept_state_built_ = true;
    }

    // Vertices the batch created join the kept state as components of their
    // own, at the end of level 0.
    void grow_to(std::uint64_t n) {
        const std::uint64_t old = core_.size();
        if (old >= n) return;
        core_.resize(n, 0);
        records_.resize(n);
        forest_.grow_to(n);
        for (std::uint64_t x = old; x < n; ++x) {
            order_.push_back(records_, 0, static_cast<VertexId>(x));
        }
    }

    Graph& graph_;
    std::vector<std::uint32_t> core_;
    std::uint64_t last_repaired_vertices_ = 0;

    // Local repair holds while the graph's write count is the one
    // writes_seen_ records (set by construction, recompute() and each local
    // batch) and no local batch failed part way.
    bool kept_matches_graph_ = false;
    std::uint64_t writes_seen_ = 0;

    // The kept state, built by the first local batch.
    bool kept_state_built_ = false;
    ComponentsForest forest_;
    kcore::VertexRecords records_;
    kcore::KeptOrder<Tuning> order_;
    PassStamp stamps_;

    // Each phase's scratch, kept from batch to batch.
    kcore::BatchView batch_;
    kcore::InsertionRepair insertion_;
    kcore::RemovalRepair removal_;
};

}  // namespace quillmarsh
