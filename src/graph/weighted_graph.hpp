// The weighted dynamic graph: directed or undirected, unsigned 64-bit edge
// weights (0 included), changed only by ordered batches of weighted records.
//
// Holds: the unweighted graph's rows with the weight as each arc's payload
//   (set a weight, or remove the arc, in a run), run states in a table
//   (RunsInTable). An undirected graph keeps one structure, a non-loop edge
//   in both endpoints' rows with one weight, a self-loop once; a directed
//   graph also keeps in-rows without weights (a weight is read from the
//   source's out-row), so that the arcs entering a vertex are listed without
//   a scan. Walks come out in ascending neighbour order, which keeps
//   shortest-path relaxation deterministic.
// Preconditions: none on ids; queries are total, and ids at or beyond the
//   vertex count have no edges.
// Cost: small batches record by record, large ones grouped by row, each
//   touched run rewritten once; every pending row is folded once pending
//   changes reach a share of the graph (maintain). Each record is
//   all-or-nothing, as in the unweighted graph.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/final_edge_states.hpp"
#include "graph/store/adjacency_structure.hpp"
#include "graph/store/graph_store.hpp"
#include "graph/weighted_update_batch.hpp"

namespace quillmarsh {

// Headers of 16 bytes, the run states in a table: memory per arc counts more
// here than the last nanoseconds of a change.
using WeightedRows = BasicAdjacencyStructure<std::uint64_t, RunsInTable>;
using WeightedInRows = BasicAdjacencyStructure<NoPayload, RunsInTable>;

class WeightedDynamicGraph : public GraphStore<WeightedDynamicGraph, WeightedRows, WeightedInRows> {
  public:
    using Weight = std::uint64_t;
    using Rows = WeightedRows;
    using InRows = WeightedInRows;

    // Both ways of applying a batch leave the same graph; apply takes the
    // grouped one for batches of at least this many records.
    static constexpr std::size_t grouped_min_records = 1024;

    explicit WeightedDynamicGraph(std::uint64_t vertices = 0, bool directed = false)
        : GraphStore(directed) {
        ensure_vertices(vertices);
    }

    std::optional<Weight> weight(VertexId u, VertexId v) const { return out_.find(u, v); }

    std::vector<std::pair<VertexId, Weight>> neighbors(VertexId u) const {
        if (u >= vertex_count()) return {};
        std::vector<std::pair<VertexId, Weight>> row;
        const Rows::Header& header = out_.headers[u];
        row.reserve(std::uint64_t{header.base_length} + out_.run_count(header));
        out_.for_each_entry(u, [&](VertexId v, Weight w) { row.emplace_back(v, w); });
        return row;
    }

    // Calls f(y, weight) for every arc x→y, ascending in y.
    template <class F>
    void for_each_out_edge(VertexId x, F&& f) const {
        out_.for_each_entry(x, f);
    }

    // Calls f(x, weight) for every arc x→y, ascending in x.
    template <class F>
    void for_each_in_edge(VertexId y, F&& f) const {
        if (!directed_) {
            out_.for_each_entry(y, f);
            return;
        }
        in_.for_each(y, [&](VertexId x) { f(x, *out_.find(x, y)); });
    }

    // The tails of the arcs into y, ascending, without their weights: a
    // caller that needs only some weights looks them up with weight(x, y).
    template <class F>
    void for_each_in_neighbor(VertexId y, F&& f) const {
        if (directed_) {
            in_.for_each(y, f);
        } else {
            out_.for_each_entry(y, [&](VertexId x, Weight) { f(x); });
        }
    }

    void apply(const WeightedUpdateBatch& batch) {
        if (batch.updates().size() >= grouped_min_records) {
            apply_grouped(batch);
        } else {
            apply_in_order(batch);
        }
    }

    // Record by record, the base rows of a window of records searched
    // together so that their cache misses overlap.
    void apply_in_order(const WeightedUpdateBatch& batch) {
        if (batch.empty()) return;
        ++writes_;
        const std::vector<WeightedEdgeUpdate>& records = batch.updates();
        if (directed_) {
            // The in-row changes only with the arc's presence, which the
            // out-row's change decides: its base row is not searched.
            apply_searched_in_windows<search_window, 1>(
                records.size(),
                [&](std::size_t i, BaseSearch* one) {
                    one[0] = out_.base_search(records[i].u, records[i].v);
                    in_.prefetch_run(records[i].v);
                },
                [&](std::size_t i) {
                    out_.prefetch_header(records[i].u);
                    in_.prefetch_header(records[i].v);
                },
                [&](std::size_t i) {
                    out_.prefetch_run_state(records[i].u);
                    in_.prefetch_run_state(records[i].v);
                },
                [&](std::size_t i, const VertexId* out_place) {
                    const WeightedEdgeUpdate& r = records[i];
                    grow_for(r);
                    apply_directed_arc(r, out_place);
                });
        } else {
            apply_searched_in_windows<search_window>(
                records.size(),
                [&](std::size_t i, BaseSearch* two) {
                    two[0] = out_.base_search(records[i].u, records[i].v);
                    two[1] = out_.base_search(records[i].v, records[i].u);
                },
                [&](std::size_t i) {
                    out_.prefetch_header(records[i].u);
                    out_.prefetch_header(records[i].v);
                },
                [&](std::size_t i) {
                    out_.prefetch_run_state(records[i].u);
                    out_.prefetch_run_state(records[i].v);
                },
                [&](std::size_t i, const VertexId* out_place, const VertexId* mirror_place) {
                    const WeightedEdgeUpdate& r = records[i];
                    grow_for(r);
                    apply_arc(r, out_place, mirror_place);
                });
        }
        ++version_;
        maintain();
    }

    // The grouped path, as the unweighted graph's: the last record of each arc
    // decides its presence and weight, each touched run is rewritten once, and
    // all runs are planned before the first is written.
    void apply_grouped(const WeightedUpdateBatch& batch) {
        const std::optional<PackedArcs> packed = start_grouped(batch);
        if (!packed) return;
        const PackedArcs packing = *packed;
        std::vector<PackedArcState<Weight>> states = final_arc_states<PackedArcState<Weight>>(
            batch.updates(), directed_, packing,
            [&](const WeightedEdgeUpdate& record, VertexId x, VertexId y) {
                return PackedArcState<Weight>{packing.pack(x, y, record.insert), record.weight};
            });
        Rows::Rewrite out_rewrite = out_.plan_rows(states, packing);  // keeps toggling arcs
        RunRewrite in_rewrite;
        if (directed_) {
            std::vector<std::uint64_t> arcs;
            arcs.reserve(states.size());
            for (const auto& state : states) arcs.push_back(state.arc);
            std::vector<PackedArcState<Weight>>().swap(states);
            in_rewrite = plan_in_rows(in_, std::move(arcs), packing);
        }
        commit_rewrites(out_, std::move(out_rewrite), in_rows_or_null(), std::move(in_rewrite));
        ++version_;
        maintain();
        // A large batch into a large graph leaves grown pools and the batch's
        // own buffers freed; a fold has already handed them back.
        if (!folded_ && out_base_edges_ >= release_min_arcs) release_free_memory();
    }

    // One record, without counting a version.
    void apply_update(const WeightedEdgeUpdate& update) {
        ++writes_;
        grow_for(update);
        if (directed_) {
            apply_directed_arc(update, out_.base_place(update.u, update.v));
        } else {
            apply_arc(update, out_.base_place(update.u, update.v),
                      out_.base_place(update.v, update.u));
        }
    }

    // Pending changes slow every walk and take more room per arc than base
    // rows. Besides the unweighted graph's upkeep, every pending row is
    // folded once at least `RowMaintenance::merge_min_pending` of them amount
    // to a 1/`fold_divisor` of the base arcs and of the vertex count: a fold
    // costs at most the vertices and arcs of the graph and comes after that
    // many changes divided by fold_divisor, so each change pays a constant
    // share, and few changes are pending at any time. The fold lays the rows
    // out again in vertex order in arrays of exactly their size; on a large
    // graph the memory the old ones held is handed back to the system.
    static constexpr std::uint64_t fold_divisor = 32;
    static constexpr std::uint64_t release_min_arcs = std::uint64_t{1} << 20;

    void maintain() {
        const std::uint64_t live = out_.delta.live;
        folded_ = false;
        if (live < RowMaintenance::merge_min_pending ||
            live * fold_divisor < std::max(out_base_edges_, vertex_count())) {
            maintain_rows();
            return;
        }
        folded_ = true;
        out_base_edges_ += out_.fold_all();
        if (directed_) in_.fold_all();
        if (out_base_edges_ >= release_min_arcs) release_free_memory();
    }

    // Storage, for tests and diagnostics.
    const InRows& in_structure() const { return in_; }

    // Throws std::logic_error naming the first broken storage invariant.
    void check_invariants() const {
        const std::uint64_t n = vertex_count();
        out_.check_invariants("out");
        if (directed_) {
            require(in_.size() == n, "vertex count differs between structures");
            in_.check_invariants("in");
        } else {
            require(in_.size() == 0, "undirected graph keeps a second structure");
        }
        std::uint64_t base_arcs = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            base_arcs += out_.base_row(x).size();
            out_.for_each_entry(x, [&](VertexId y, Weight w) {
                require(y < n, "edge names a vertex beyond the vertex count");
                if (directed_) {
                    require(in_.contains(y, x), "arc missing from the in-rows");
                } else {
                    require(out_.find(y, x) == w, "undirected edge without an equal mirror");
                }
            });
            if (directed_) {
                in_.for_each(x, [&](VertexId w) {
                    require(out_.contains(w, x), "in-row names an arc that is absent");
                });
            }
        }
        require(base_arcs == out_base_edges_, "out_base_edges differs from the base rows");
    }

  private:
    // An undirected graph's record: sets the edge in both endpoints' rows,
    // told where u's base row holds v and where v's holds u (null where they
    // do not).
    void apply_arc(const WeightedEdgeUpdate& r, const VertexId* out_place,
                   const VertexId* mirror_place) {
        const Rows::Change first = out_.plan(r.u, r.v, r.insert, r.weight, out_place);
        if (first.kind == Rows::Change::Kind::none) return;
        const Rows::Change second =
            r.u != r.v ? out_.plan(r.v, r.u, r.insert, r.weight, mirror_place) : Rows::Change{};
        commit_arc_changes(out_, first, second, 2);
    }

    // A directed graph's record, told where u's out base row holds v (null
    // where it does not). The in-row changes only when the arc appears or
    // disappears, and then shows it as the out-row did before the change
    // (plan_reverse): v's in base row is not searched. The two runs are
    // searched together, the in-run's search wasted for a record that only
    // changes a weight.
    void apply_directed_arc(const WeightedEdgeUpdate& r, const VertexId* out_place) {
        const std::span<const Rows::Entry> out_run = out_.run(r.u);
        const std::span<const InRows::Entry> in_run = in_.run(r.v);
        const auto [out_position, in_position] = lower_bounds_in_runs(out_run, r.v, in_run, r.u);
        const Rows::Change first =
            out_.plan_in_run(r.u, r.v, r.insert, r.weight, out_place, out_run, out_position);
        if (first.kind == Rows::Change::Kind::none) return;
        const RowChange second =
            first.toggles ? in_.plan_reverse_in_run(r.v, r.u, r.insert, in_run, in_position)
                          : RowChange{};
        commit_arc_changes(in_, first, second, 1);
    }

    bool folded_ = false;  // whether the last maintain folded every row
};

}  // namespace quillmarsh
