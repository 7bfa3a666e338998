// The unweighted dynamic graph: directed or undirected, changed only by ordered
// batches of edge updates.
//
// Holds: per vertex a sorted base row plus a short sorted run of pending
//   changes (store/adjacency_structure.hpp); a directed graph keeps out-rows
//   and in-rows, the second the exact reverse of the first, an undirected
//   graph one structure, which answers both (its in-rows would mirror its
//   out-rows entry for entry).
// Preconditions: none on ids; queries are total, and ids at or beyond the
//   vertex count have no neighbours.
// Cost: a change costs a binary search of the base row and of the run and a
//   short shift; heavy runs are folded into their base rows a vertex at a
//   time after a batch (maintain), never the whole graph at once. Each record
//   is all-or-nothing: growth and run relocations are allocated before its
//   first visible change.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/final_edge_states.hpp"
#include "graph/store/adjacency_structure.hpp"
#include "graph/store/graph_store.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

class DynamicGraph : public GraphStore<DynamicGraph, AdjacencyStructure, AdjacencyStructure> {
  public:
    explicit DynamicGraph(std::uint64_t vertices = 0, bool directed = false)
        : GraphStore(directed) {
        ensure_vertices(vertices);
    }

    // A graph holding the edges for_each_edge(f) names by calling f(u, v), as
    // applying them as one batch of insertions to DynamicGraph(vertices,
    // directed) would leave it, built row by row without a list of records:
    // the base rows come out packed in vertex order and nothing is pending.
    // for_each_edge is called three times and must name the same edges each
    // time.
    template <class ForEachEdge>
    static DynamicGraph from_edges(std::uint64_t vertices, bool directed,
                                   ForEachEdge&& for_each_edge);

    std::vector<VertexId> neighbors(VertexId u) const { return out_.neighbors(u); }
    bool has_edge(VertexId u, VertexId v) const { return out_.contains(u, v); }

    template <class F>
    void for_each_out_neighbor(VertexId u, F&& f) const {
        out_.for_each(u, f);
    }
    template <class F>
    void for_each_in_neighbor(VertexId v, F&& f) const {
        in().for_each(v, f);
    }
    // Starts loading what a walk of u's out-row reads first, for a walk that
    // comes soon.
    void prefetch_out_row(VertexId u) const { out_.prefetch_header(u); }
    // Starts loading the first lines of u's out-row, for a walk of it that
    // comes soon. Reads u's header, so it pays where the header was read
    // lately (a batch's write reads those of its endpoints).
    void prefetch_out_row_contents(VertexId u) const {
        if (u < vertex_count()) out_.prefetch_row(u);
    }
    std::uint64_t out_degree(VertexId u) const { return out_.degree(u); }
    // Writes u's out-neighbours, ascending, to out (room for out_degree(u) + 1)
    // and returns their number: for a walk that reads a row more than once
    // or whose reads of the neighbours should overlap.
    std::size_t copy_out_row(VertexId u, VertexId* out) const { return out_.copy_row(u, out); }
    // The same for the out-neighbours from `from` on (room for as many ids,
    // plus one, as out_degree(u)).
    std::size_t copy_out_row_from(VertexId u, VertexId from, VertexId* out) const {
        return out_.copy_row_from(u, from, out);
    }
    std::uint64_t in_degree(VertexId v) const { return in().degree(v); }

    // Both ways of applying a batch leave the same graph. The grouped one
    // visits its rows one after another, each waiting for its own cache
    // misses, where the record path overlaps the misses of many records: it
    // pays only where records crowd onto few rows, whose runs the record path
    // would shift once per record. apply takes it for batches of at least
    // this many records that crowd their rows (crowds_rows).
    static constexpr std::size_t grouped_min_records = 1024;

    void apply(const UpdateBatch& batch) {
        if (batch.updates().size() >= grouped_min_records && crowds_rows(batch.updates())) {
            apply_grouped(batch);
        } else {
            apply_in_order(batch);
        }
    }

    // apply, also telling which records changed the graph: effective[i] is 1
    // when the i-th record inserted an absent arc or removed a present one,
    // else 0. The graph is left as apply leaves it, always by the record path,
    // which meets each record's effect as it writes it; a caller that would
    // otherwise look every record up before the batch saves those searches.
    void apply_reporting(const UpdateBatch& batch, std::vector<std::uint8_t>& effective) {
        effective.assign(batch.updates().size(), 0);
        apply_in_order(batch, effective.data());
    }

    // Rows a record's endpoints share with the batch's other endpoints, on
    // average over the endpoints, from which apply takes the grouped path.
    // Records on one row cost the record path a shift of that row's run
    // each, so k of them cost about k^2 / 4 entry moves, against a fixed
    // extra per record on the grouped path; the two meet near this load.
    static constexpr std::uint64_t grouped_min_row_load = 1024;

    // Whether the records' endpoints fall on the same rows so often that the
    // grouped path costs less: the sum over rows of the square of their
    // endpoint count, divided by the number of endpoints, reaches
    // grouped_min_row_load. Rows are counted in hashed buckets, which can
    // only add to the sum: with at most 2^16 buckets the excess averages
    // endpoints / 2^16 per endpoint, below the bar for batches of fewer than
    // about 2^25 records, so only batches larger than that are grouped for
    // their size alone.
    static bool crowds_rows(std::span<const EdgeUpdate> records) {
        const std::uint64_t endpoints = 2 * std::uint64_t{records.size()};
        const auto bits =
            static_cast<unsigned>(std::min<std::uint64_t>(16, std::bit_width(endpoints)));
        std::vector<std::uint32_t> counts(std::size_t{1} << bits);
        std::uint64_t squares = 0;
        const auto count = [&](VertexId x) {
            const auto bucket =
                static_cast<std::size_t>((std::uint64_t{x} * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
            squares += 2 * std::uint64_t{counts[bucket]++} + 1;
        };
        for (const EdgeUpdate& record : records) {
            count(record.u);
            count(record.v);
        }
        return squares >= grouped_min_row_load * endpoints;
    }

    // Record by record: each change is a binary search and a shift within one
    // run per row, which is cheap while runs are short. Base rows do not change
    // while a batch is applied, so the base rows of a window of records are
    // searched together, their cache misses overlapping, while the headers of
    // the window after next load; the records then take effect strictly in
    // order. Of each record's two rows (its out-row and in-row, or an
    // undirected edge's two rows) only the shorter base row is searched, and
    // the other row is judged by that row's change (plan_reverse).
    // effective, when given, receives per record whether it changed the graph.
    void apply_in_order(const UpdateBatch& batch, std::uint8_t* effective = nullptr) {
        if (batch.empty()) return;
        ++writes_;
        const std::vector<EdgeUpdate>& records = batch.updates();
        // Whether each record of the window searches its in-row.
        std::array<bool, search_window> in_row_searched;
        apply_searched_in_windows<search_window, 1>(
            records.size(),
            [&](std::size_t i, BaseSearch* one) {
                const BaseSearch out_row = out_.base_search(records[i].u, records[i].v);
                const BaseSearch in_row = in().base_search(records[i].v, records[i].u);
                const bool shorter_in_row = in_row.length < out_row.length;
                in_row_searched[i % search_window] = shorter_in_row;
                // Field by field: a copy of the chosen search as a whole would
                // read back in wide loads the fields just written one by one,
                // which waits for the writes to reach the cache.
                one->first = shorter_in_row ? in_row.first : out_row.first;
                one->length = shorter_in_row ? in_row.length : out_row.length;
                one->key = shorter_in_row ? in_row.key : out_row.key;
                one->end = shorter_in_row ? in_row.end : out_row.end;
            },
            [&](std::size_t i) {
                out_.prefetch_header(records[i].u);
                in().prefetch_header(records[i].v);
            },
            [](std::size_t) {},
            [&](std::size_t i, const VertexId* place) {
                const EdgeUpdate& r = records[i];
                grow_for(r);
                const bool changed =
                    apply_arc_judged(r.u, r.v, r.insert, place, in_row_searched[i % search_window]);
                if (effective != nullptr) effective[i] = changed;
            });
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
        const std::optional<PackedArcs> packed = start_grouped(batch);
        if (!packed) return;
        const PackedArcs packing = *packed;
        // An undirected batch names both arcs of each edge, so planning its one
        // structure covers both rows of every edge.
        std::vector<std::uint64_t> arcs =
            final_arc_states<std::uint64_t>(batch.updates(), directed_, packing,
                                            [&](const EdgeUpdate& record, VertexId x, VertexId y) {
                                                return packing.pack(x, y, record.insert);
                                            });
        RunRewrite out_rewrite = out_.plan_rows(arcs, packing);  // keeps changing arcs
        RunRewrite in_rewrite =
            directed_ ? plan_in_rows(in_, std::move(arcs), packing) : RunRewrite{};
        std::vector<std::uint64_t>().swap(arcs);
        commit_rewrites(out_, std::move(out_rewrite), in_rows_or_null(), std::move(in_rewrite));
        ++version_;
        maintain();
    }

    void apply_update(const EdgeUpdate& update) {
        ++writes_;
        grow_for(update);
        apply_arc(update.u, update.v, update.insert);
    }

    // Writes a batch record by record for an analytic that reads the graph
    // just before each record: for each record in array order, calls
    // before_record(record), then applies the record as apply_update does. A
    // non-empty batch then counts as one version and its runs are folded as
    // apply folds them. A record that throws leaves the records before it in
    // place and the version where it was.
    template <class BeforeRecord>
    void apply_each(const UpdateBatch& batch, BeforeRecord&& before_record) {
        if (batch.empty()) return;
        for (const EdgeUpdate& record : batch.updates()) {
            before_record(record);
            apply_update(record);
        }
        ++version_;
        maintain();
    }

    // Makes the arc x→y present or absent in the out-row of x and the in-row
    // of y; in an undirected graph, the edge {x, y} in both its rows.
    void apply_arc(VertexId x, VertexId y, bool insert) {
        ++writes_;
        apply_arc(x, y, insert, out_.base_place(x, y), in().base_place(y, x));
    }

    void add_edge(VertexId u, VertexId v) { apply_single(u, v, true); }
    void remove_edge(VertexId u, VertexId v) { apply_single(u, v, false); }

    void maintain() { maintain_rows(); }

    void compact() {
        if (out_.delta.live == 0 && in().delta.live == 0) return;
        out_base_edges_ += out_.rebuild_all_pending();
        if (directed_) in_.rebuild_all_pending();
        out_.compact_pool();
        if (directed_) in_.compact_pool();
        // The explicit fold also gives back the spare room of rows appended to
        // the arena, so that a compacted graph holds little beyond its rows.
        out_.repack_if_wasteful(RowMaintenance::arena_waste_limit, true);
        if (directed_) in_.repack_if_wasteful(RowMaintenance::arena_waste_limit, true);
    }

    // Storage, for tests and diagnostics; an undirected graph's two are one.
    const AdjacencyStructure& in_structure() const { return in(); }

    // Throws std::logic_error naming the first broken storage invariant.
    void check_invariants() const {
        const std::uint64_t n = vertex_count();
        require(in().size() == n, "vertex count differs between structures");
        require(directed_ || in_.size() == 0, "undirected graph keeps a second structure");
        out_.check_invariants("out");
        if (directed_) in_.check_invariants("in");
        std::uint64_t base_arcs = 0;
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto u = static_cast<VertexId>(x);
            base_arcs += out_.base_row(u).size();
            out_.for_each(u, [&](VertexId w) {
                require(in().contains(w, u), "arc missing from the in-structure");
            });
            if (directed_) {
                in_.for_each(u, [&](VertexId w) {
                    require(out_.contains(w, u), "arc missing from the out-structure");
                });
            }
        }
        require(base_arcs == out_base_edges_, "out_base_edges differs from the base rows");
    }

  private:
    // apply_arc told where x's out base row holds y and y's in base row x
    // (null where they do not): the row updates exactly as written, each row
    // judged against its own base row.
    void apply_arc(VertexId x, VertexId y, bool insert, const VertexId* out_base_place,
                   const VertexId* in_base_place) {
        const RowChange first = out_.plan(x, y, insert, {}, out_base_place);
        if (first.kind == RowChange::Kind::none) return;
        AdjacencyStructure& second_structure = directed_ ? in_ : out_;
        commit_arc(first, directed_ || x != y
                              ? second_structure.plan(y, x, insert, {}, in_base_place)
                              : RowChange{});
    }

    // The same, told where one of the two base rows holds the other end: x's
    // out base row y, or y's in base row x when in_row_searched. The
    // in-structure is the reverse of the out-structure, so the searched row's
    // change decides the other row's without a search of its base row
    // (plan_reverse). Leaves the graph exactly as apply_arc does. Returns
    // whether the arc appeared or disappeared.
    bool apply_arc_judged(VertexId x, VertexId y, bool insert, const VertexId* place,
                          bool in_row_searched) {
        const bool mirrored = directed_ || x != y;
        if (!in_row_searched) {
            const RowChange first = out_.plan(x, y, insert, {}, place);
            if (first.kind == RowChange::Kind::none) return false;
            commit_arc(first, mirrored ? in().plan_reverse(y, x, insert) : RowChange{});
            return first.toggles;
        }
        // Never an undirected self-loop: its two rows are one, of equal
        // length, so apply_in_order searches it as the out-row.
        const RowChange second = in().plan(y, x, insert, {}, place);
        if (second.kind == RowChange::Kind::none) return false;
        commit_arc(out_.plan_reverse(x, y, insert), second);
        return second.toggles;
    }

    // Makes room for an arc's planned changes of its out-row (first) and its
    // in-row or mirror (second), then commits both.
    void commit_arc(const RowChange& first, const RowChange& second) {
        if (directed_) {
            commit_arc_changes(in_, first, second, 1);
        } else {
            commit_arc_changes(out_, first, second, 2);
        }
    }

    const AdjacencyStructure& in() const { return directed_ ? in_ : out_; }

    void apply_single(VertexId u, VertexId v, bool insert) {
        UpdateBatch batch;
        if (insert) {
            batch.add(u, v);
        } else {
            batch.remove(u, v);
        }
        apply(batch);
    }
};

template <class ForEachEdge>
DynamicGraph DynamicGraph::from_edges(std::uint64_t vertices, bool directed,
                                      ForEachEdge&& for_each_edge) {
    std::uint64_t needed = vertices;
    bool any = false;
    for_each_edge([&](VertexId u, VertexId v) {
        needed = std::max(needed, std::uint64_t{std::max(u, v)} + 1);
        any = true;
    });
    DynamicGraph graph(needed, directed);
    if (!any) return graph;

    // Counting sort by row: each header's base_offset first counts its row's
    // arcs, then becomes the row's start, then its fill position.
    const auto each_arc = [&](auto&& arc) {
        for_each_edge([&](VertexId u, VertexId v) {
            arc(graph.out_, u, v);
            if (directed) {
                arc(graph.in_, v, u);
            } else if (u != v) {
                arc(graph.out_, v, u);
            }
        });
    };
    each_arc([](AdjacencyStructure& s, VertexId x, VertexId) { ++s.headers[x].base_offset; });
    const auto lay_out = [](AdjacencyStructure& s) {
        std::uint64_t next = 0;
        for (RowHeader& header : s.headers) {
            const std::uint64_t count = header.base_offset;
            header.base_offset = next;
            next += count;
        }
        s.arena.resize(next);
    };
    lay_out(graph.out_);
    if (directed) lay_out(graph.in_);
    each_arc([](AdjacencyStructure& s, VertexId x, VertexId y) {
        RowHeader& header = s.headers[x];
        s.arena[header.base_offset + header.base_length++] = y;
    });

    // Sort each row, drop repeats and close the gaps they leave.
    const auto finish = [](AdjacencyStructure& s) {
        std::uint64_t next = 0;
        for (RowHeader& header : s.headers) {
            VertexId* row = s.arena.data() + header.base_offset;
            std::sort(row, row + header.base_length);
            VertexId* end = std::unique(row, row + header.base_length);
            const std::uint64_t length = static_cast<std::uint64_t>(end - row);
            std::copy(row, end, s.arena.data() + next);
            header.base_offset = next;
            header.base_length = static_cast<std::uint32_t>(length);
            header.placed = length != 0;
            if (header.placed) s.placed.push_back(static_cast<VertexId>(&header - &s.headers[0]));
            next += length;
        }
        // Give back the room repeats took once it is worth a copy.
        const std::uint64_t slack = s.arena.size() - next;
        s.arena.resize(next);
        if (slack > next / 8) s.arena.shrink_to_fit();
    };
    finish(graph.out_);
    if (directed) finish(graph.in_);
    graph.out_base_edges_ = graph.out_.arena.size();
    graph.version_ = 1;
    return graph;
}

}  // namespace quillmarsh
