// The unweighted dynamic graph: directed or undirected, changed only by ordered
// batches of edge updates.
//
// Every arc is held twice, in the out-structure of its source and in the
// in-structure of its target, each as a sorted base row plus a short sorted run
// of pending changes. A change costs two binary searches and a short shift per
// structure; heavy runs are folded into rebuilt rows one vertex at a time after
// a batch (maintain), never the whole graph at once. Queries are total: ids at
// or beyond the vertex count have no neighbours.
//
// Small batches are applied record by record, large ones grouped by row
// (apply_grouped); both leave the same graph. Each record is all-or-nothing:
// growth and run relocations are allocated before the first visible change, so
// a failed allocation leaves the graph as it was before that record.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/adjacency_structure.hpp"
#include "graph/radix_sort.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

class DynamicGraph {
  public:
    // Pending out-entries needed before maintenance merges anything.
    static constexpr std::uint64_t merge_min_pending = 65536;
    static constexpr double merge_min_pending_ratio = 0.01;
    static constexpr double pool_waste_limit = 0.6;
    static constexpr double pool_waste_limit_after_merge = 0.25;

    explicit DynamicGraph(std::uint64_t vertices = 0, bool directed = false) : directed_(directed) {
        ensure_vertices(vertices);
    }

    std::uint64_t vertex_count() const { return out_.rows.size; }
    std::uint64_t version() const { return version_; }
    bool directed() const { return directed_; }

    std::vector<VertexId> neighbors(VertexId u) const { return out_.neighbors(u); }
    bool has_edge(VertexId u, VertexId v) const { return out_.contains(u, v); }

    template <class F>
    void for_each_out_neighbor(VertexId u, F&& f) const {
        out_.for_each(u, f);
    }
    template <class F>
    void for_each_in_neighbor(VertexId v, F&& f) const {
        in_.for_each(v, f);
    }
    std::uint64_t out_degree(VertexId u) const { return out_.degree(u); }
    std::uint64_t in_degree(VertexId v) const { return in_.degree(v); }

    void ensure_vertices(std::uint64_t n) {
        if (n <= vertex_count()) return;
        // The slot arrays are the largest per-vertex arrays: reserving them first
        // makes an impossible size fail before anything else is allocated.
        reserve_geometric(out_.delta.slots, n);
        reserve_geometric(in_.delta.slots, n);
        ChunkedCsr::Growth out_growth = out_.rows.prepare_growth(n);
        ChunkedCsr::Growth in_growth = in_.rows.prepare_growth(n);
        out_.rows.commit_growth(std::move(out_growth));
        in_.rows.commit_growth(std::move(in_growth));
        out_.delta.slots.resize(n);
        in_.delta.slots.resize(n);
    }

    // Both ways of applying a batch leave the same graph; apply takes the
    // grouped one for batches of at least this many records.
    static constexpr std::size_t grouped_min_records = 1024;

    void apply(const UpdateBatch& batch) {
        if (batch.updates().size() >= grouped_min_records) {
            apply_grouped(batch);
        } else {
            apply_in_order(batch);
        }
    }

    // Record by record: each change is a binary search and a shift within one
    // run per structure, which is cheap while runs are short.
    void apply_in_order(const UpdateBatch& batch) {
        if (batch.empty()) return;
        for (const EdgeUpdate& update : batch.updates()) apply_update(update);
        ++version_;
        maintain();
    }

    // The same result as apply_in_order at the cost of a sort of the batch:
    // the arcs the records name are sorted by row and column, the last state
    // of each arc is kept (array order decides), and every touched run is
    // rewritten once, so many records on one row cost no more than a merge.
    // Every run is planned before the first is written: a failed allocation
    // leaves the graph without any of the batch's changes, though grown to the
    // ids the batch names.
    void apply_grouped(const UpdateBatch& batch) {
        if (batch.empty()) return;
        std::uint64_t needed = 0;
        for (const EdgeUpdate& update : batch.updates()) {
            needed = std::max(needed, std::uint64_t{std::max(update.u, update.v)} + 1);
        }
        // Packed arcs hold ids below 2^31; a graph that large is left to the
        // record path, like a growth that cannot be allocated: the record path
        // applies the records before the one that fails, then fails as it does.
        if (needed > std::uint64_t{1} << 31) {
            apply_in_order(batch);
            return;
        }
        try {
            ensure_vertices(needed);
        } catch (const std::bad_alloc&) {
            apply_in_order(batch);
            return;
        }

        const PackedArcs packing{static_cast<unsigned>(std::bit_width(needed - 1))};
        std::vector<std::uint64_t> arcs = last_arc_states(batch, packing);
        RunRewrite out_rewrite = out_.plan_rows(arcs, packing);  // keeps changing arcs
        for (std::uint64_t& arc : arcs) arc = packing.transposed(arc);
        // Already ordered by source within each target: a stable sort by target
        // alone orders by target, then source.
        stable_sort_by_bits(arcs, packing.bits + 1, 2 * packing.bits + 1);
        RunRewrite in_rewrite = in_.plan_rows(arcs, packing);
        std::vector<std::uint64_t>().swap(arcs);

        out_.reserve(out_rewrite);
        in_.reserve(in_rewrite);
        out_.commit(std::move(out_rewrite));
        in_.commit(std::move(in_rewrite));
        ++version_;
        maintain();
    }

    void apply_update(const EdgeUpdate& update) {
        ensure_vertices(std::uint64_t{std::max(update.u, update.v)} + 1);
        const ArcChange arc = plan_arc(update.u, update.v, update.insert);
        const ArcChange mirror = !directed_ && update.u != update.v
                                     ? plan_arc(update.v, update.u, update.insert)
                                     : ArcChange{};
        reserve(arc, mirror);
        commit(arc);
        commit(mirror);
    }

    // Counts one batch that its writer applied record by record through
    // apply_update, as apply does for its own batches.
    void advance_version() { ++version_; }

    void apply_arc(VertexId x, VertexId y, bool insert) {
        const ArcChange arc = plan_arc(x, y, insert);
        reserve(arc, ArcChange{});
        commit(arc);
    }

    void add_edge(VertexId u, VertexId v) { apply_single(u, v, true); }
    void remove_edge(VertexId u, VertexId v) { apply_single(u, v, false); }

    void maintain() {
        if (out_.delta.live >= merge_min_pending &&
            static_cast<double>(out_.delta.live) /
                    static_cast<double>(std::max<std::uint64_t>(out_base_edges_, 1)) >=
                merge_min_pending_ratio) {
            const AdjacencyStructure::MergeResult out_merge = out_.merge();
            out_base_edges_ += out_merge.base_length_change;
            const AdjacencyStructure::MergeResult in_merge = in_.merge();
            if (out_merge.rebuilt_any || in_merge.rebuilt_any) {
                out_.compact_pool_if_wasteful(pool_waste_limit_after_merge);
                in_.compact_pool_if_wasteful(pool_waste_limit_after_merge);
            }
        }
        out_.compact_pool_if_wasteful(pool_waste_limit);
        in_.compact_pool_if_wasteful(pool_waste_limit);
    }

    void compact() {
        if (out_.delta.live == 0 && in_.delta.live == 0) return;
        out_base_edges_ += out_.rebuild_all_pending();
        in_.rebuild_all_pending();
        out_.delta.compact_pool();
        in_.delta.compact_pool();
    }

    // Storage, for tests and diagnostics.
    const AdjacencyStructure& out_structure() const { return out_; }
    const AdjacencyStructure& in_structure() const { return in_; }
    std::uint64_t out_base_edges() const { return out_base_edges_; }

    // Throws std::logic_error naming the first broken storage invariant.
    void check_invariants() const {
        const std::uint64_t n = vertex_count();
        require(in_.rows.size == n && out_.delta.slots.size() == n && in_.delta.slots.size() == n,
                "vertex count differs between structures");
        check_structure(out_, "out");
        check_structure(in_, "in");
        std::uint64_t base_arcs = 0;
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto u = static_cast<VertexId>(x);
            base_arcs += out_.base_row(u).size();
            out_.for_each(u, [&](VertexId w) {
                require(in_.contains(w, u), "arc missing from the in-structure");
            });
            in_.for_each(u, [&](VertexId w) {
                require(out_.contains(w, u), "arc missing from the out-structure");
            });
        }
        require(base_arcs == out_base_edges_, "out_base_edges differs from the base rows");
    }

  private:
    struct ArcChange {
        RowChange out;
        RowChange in;
    };

    ArcChange plan_arc(VertexId x, VertexId y, bool insert) const {
        ArcChange arc{out_.plan(x, y, insert), {}};
        if (arc.out.kind != RowChange::Kind::none) arc.in = in_.plan(y, x, insert);
        return arc;
    }

    void reserve(const ArcChange& first, const ArcChange& second) {
        out_.reserve(first.out, 2);
        out_.reserve(second.out, 2);
        in_.reserve(first.in, 2);
        in_.reserve(second.in, 2);
    }

    void commit(const ArcChange& arc) noexcept {
        out_.commit(arc.out);
        in_.commit(arc.in);
    }

    // The arcs a batch names, each with the state its last record gives it,
    // packed and sorted by row then column. An undirected record names its
    // mirror too, at the same place in the order; a self-loop is one arc.
    std::vector<std::uint64_t> last_arc_states(const UpdateBatch& batch, PackedArcs packing) const {
        std::vector<std::uint64_t> arcs;
        arcs.reserve(directed_ ? batch.updates().size() : 2 * batch.updates().size());
        for (const EdgeUpdate& update : batch.updates()) {
            arcs.push_back(packing.pack(update.u, update.v, update.insert));
            if (!directed_ && update.u != update.v) {
                arcs.push_back(packing.pack(update.v, update.u, update.insert));
            }
        }
        stable_sort_by_bits(arcs, 1, 2 * packing.bits + 1);
        // Of equal arcs, the last holds the latest record's state.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < arcs.size(); ++i) {
            if (i + 1 < arcs.size() && (arcs[i] >> 1) == (arcs[i + 1] >> 1)) continue;
            arcs[kept++] = arcs[i];
        }
        arcs.resize(kept);
        return arcs;
    }

    void apply_single(VertexId u, VertexId v, bool insert) {
        UpdateBatch batch;
        if (insert) {
            batch.add(u, v);
        } else {
            batch.remove(u, v);
        }
        apply(batch);
    }

    static void require(bool holds, const char* what) {
        if (!holds) throw std::logic_error(what);
    }

    static void check_structure(const AdjacencyStructure& s, const std::string& name) {
        const std::uint64_t n = s.rows.size;
        std::uint64_t chunk_vertices = 0;
        for (std::size_t i = 0; i < s.rows.chunks.size(); ++i) {
            const CsrChunk& chunk = s.rows.chunks[i];
            require(chunk.first == i * ChunkedCsr::chunk_vertices, "chunk starts off its grid");
            require(chunk.offsets.size() == chunk.count + 1, "chunk offsets size");
            chunk_vertices += chunk.count;
        }
        require(chunk_vertices == n, ("chunk counts differ from size in " + name).c_str());
        std::uint64_t live = 0;
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto u = static_cast<VertexId>(x);
            const DeltaSlot& slot = s.delta.slots[x];
            require(slot.count <= slot.capacity, "run count above capacity");
            if (slot.capacity != 0) {
                require(slot.offset + slot.capacity <= s.delta.pool.size(), "run beyond pool");
            }
            live += slot.count;
            const auto base = s.base_row(u);
            require(
                std::adjacent_find(base.begin(), base.end(), std::greater_equal<>()) == base.end(),
                "base row not strictly ascending");
            const auto run = s.run(u);
            for (std::size_t j = 0; j < run.size(); ++j) {
                require(j == 0 || run[j - 1].neighbor < run[j].neighbor,
                        "run not strictly ascending");
                require(
                    std::binary_search(base.begin(), base.end(), run[j].neighbor) != run[j].insert,
                    "run entry repeats its base row");
            }
        }
        require(live == s.delta.live, ("live count differs from the runs in " + name).c_str());
    }

    bool directed_;
    AdjacencyStructure out_;
    AdjacencyStructure in_;
    std::uint64_t out_base_edges_ = 0;
    std::uint64_t version_ = 0;
};

}  // namespace quillmarsh
