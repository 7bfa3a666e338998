// A batch reduced to the edges whose state it changes, and the view of the
// graph the k-core repairs read while they take those edges one at a time.
//
// Maintains: the batch's changed edges, each once, and per changed edge whose
// repair has not come yet, an entry at each endpoint (pending, not settled)
// that keeps the edge in its state from before the batch in the view.
// Preconditions: the graph has already written the batch, reporting which
// records changed it (effective_records()); rows are ascending.
// Cost: reducing a batch is linear in its records (a hash table of twice
// their number, not a sort); grouping the entries is a counting sort over the
// endpoints plus a sort of each endpoint's few entries. A row of the view is
// the graph's row copied, with the endpoint's pending entries put back.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "analytics/kcore/vertex_record.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh::kcore {

// An edge whose state the batch changed, as (smaller end, larger end), with
// its state after the batch.
struct ChangedEdge {
    VertexId u;
    VertexId v;
    bool insert;
};

class BatchView {
  public:
    // Where the graph reports, per record of the batch, whether it changed
    // the graph.
    std::vector<std::uint8_t>& effective_records() { return effective_; }

    // The edges whose state the batch changed, each once, in the order of
    // their first records, from the records the graph found effective: each
    // of those toggled its edge, so an edge changed when it has an odd
    // number of them, and the last says how it ended.
    const std::vector<ChangedEdge>& changed_edges(const UpdateBatch& batch) {
        const std::vector<EdgeUpdate>& records = batch.updates();
        const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, 2 * records.size()));
        const int shift = 64 - std::countr_zero(slots);
        edge_slots_.assign(slots, EdgeSlot{});
        first_slots_.clear();
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (!effective_[i]) continue;
            const VertexId a = std::min(records[i].u, records[i].v);
            const VertexId b = std::max(records[i].u, records[i].v);
            const std::uint64_t key = (std::uint64_t{a} << 32) | b;
            std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> shift);
            while (edge_slots_[at].toggles != 0 && edge_slots_[at].key != key) {
                at = (at + 1) & (slots - 1);
            }
            EdgeSlot& slot = edge_slots_[at];
            if (slot.toggles++ == 0) {
                slot.key = key;
                first_slots_.push_back(static_cast<std::uint32_t>(at));
            }
            slot.last = static_cast<std::uint32_t>(i);
        }
        changes_.clear();
        for (const std::uint32_t at : first_slots_) {
            const EdgeSlot& slot = edge_slots_[at];
            if (slot.toggles % 2 == 0) continue;
            changes_.push_back({static_cast<VertexId>(slot.key >> 32),
                                static_cast<VertexId>(slot.key), records[slot.last].insert});
        }
        return changes_;
    }

    // Makes every change pending: its entries go to pending_ grouped by
    // endpoint, each group placed by its count (a counting sort over the
    // endpoints, PendingRange::first the cursor while placing) and then
    // sorted by neighbour, so a row copy meets them in step; entry_of_
    // holds, per change, where its entries from u and from v went.
    void hold_back(VertexRecords& records, const std::vector<ChangedEdge>& changes) {
        const auto each_entry = [&](auto&& f) {
            for (std::uint32_t i = 0; i < changes.size(); ++i) {
                const ChangedEdge& change = changes[i];
                f(Pending{change.u, change.v, 2 * i, change.insert, false});
                if (change.u != change.v) {
                    f(Pending{change.v, change.u, 2 * i + 1, change.insert, false});
                }
            }
        };
        // Counts first, without a branch on the records: with the cache
        // cold, their misses then overlap. A range's start is unplaced until
        // its first entry is placed.
        each_entry([&](const Pending& p) {
            PendingRange& range = records[p.x].pending;
            ++range.left;
            range.insertions_left += p.insert;
            range.first = unplaced;
        });
        std::uint32_t placed = 0;
        endpoints_.clear();
        pending_.resize(2 * changes.size());
        entry_of_.resize(2 * changes.size());
        each_entry([&](const Pending& p) {
            PendingRange& range = records[p.x].pending;
            if (range.first == unplaced) {
                range.first = placed;
                placed += range.left;
                endpoints_.push_back(p.x);
            }
            pending_[range.first++] = p;
        });
        pending_.resize(placed);
        const auto by_neighbor = [](const Pending& a, const Pending& b) {
            return a.other < b.other;
        };
        for (const VertexId x : endpoints_) {
            PendingRange& range = records[x].pending;
            range.first -= range.left;
            const auto first = pending_.begin() + range.first;
            const auto last = first + range.left;
            if (last - first > 1) std::sort(first, last, by_neighbor);
            for (auto p = first; p != last; ++p) {
                entry_of_[p->change] = static_cast<std::uint32_t>(p - pending_.begin());
            }
        }
    }

    // The changed edge, the index-th of the batch, takes its state from
    // after the batch in the view.
    void settle(VertexRecords& records, const ChangedEdge& change, std::uint32_t index) {
        for (std::uint32_t side = 0; side < (change.u == change.v ? 1u : 2u); ++side) {
            Pending& entry = pending_[entry_of_[2 * index + side]];
            entry.settled = true;
            --records[entry.x].pending.left;
            records[entry.x].pending.insertions_left -= entry.insert;
        }
    }

    // Copies x's row in the view to a buffer of the view and returns the
    // copy, valid until the next call: the graph's row, taken by its copy
    // (which takes no branch per neighbour), with the batch's few changes
    // at x put back in their state before the batch. Ascending but for the
    // removed edges not settled, which come last.
    template <class Graph>
    std::span<const VertexId> row(const Graph& graph, const VertexRecords& records,
                                  VertexId x) const {
        const PendingRange& range = records[x].pending;
        // At most the graph's row and x's removed edges not yet settled, and
        // one more id the graph's copy may write past its end.
        const std::size_t most = graph.out_degree(x) + range.left + 1;
        if (row_.size() < most) row_.resize(std::max(most, 2 * row_.size()));
        VertexId* const row = row_.data();
        VertexId* end = row + graph.copy_out_row(x, row);
        if (range.left == 0) return {row, end};
        const std::span<const Pending> entries = entries_at(records, x);
        // Insertions to hide are in the row, both ascending: the stretches
        // between them close up, each moved once, rather than the whole
        // tail once per hidden insertion (a vertex the batch joins to many
        // others has many).
        VertexId* kept = row;  // the copy's end so far; from while nothing is hidden
        VertexId* from = row;
        for (const Pending& p : entries) {
            if (!p.insert || p.settled) continue;
            VertexId* const at = std::lower_bound(from, end, p.other);
            kept = kept == from ? at : std::copy(from, at, kept);
            from = at + 1;
        }
        if (kept != from) end = std::copy(from, end, kept);
        for (const Pending& p : entries) {
            if (!p.insert && !p.settled) *end++ = p.other;
        }
        return {row, end};
    }

    // Whether the view holds the edge {x, y}: the graph's state, unless the
    // edge is a change of the batch not settled yet.
    template <class Graph>
    bool has_edge(const Graph& graph, const VertexRecords& records, VertexId x, VertexId y) const {
        const bool present = graph.has_edge(x, y);
        if (records[x].pending.left == 0) return present;
        const std::span<const Pending> entries = entries_at(records, x);
        const auto entry =
            std::lower_bound(entries.begin(), entries.end(), y,
                             [](const Pending& p, VertexId z) { return p.other < z; });
        const bool pending = entry != entries.end() && entry->other == y && !entry->settled;
        return present != pending;
    }

    // Throws std::logic_error unless every change of the last batch is
    // settled, so that the view is the graph.
    void check_invariants(const VertexRecords& records) const {
        for (const VertexRecord& record : records) {
            if (record.pending.left != 0 || record.pending.insertions_left != 0) {
                throw std::logic_error("a changed edge of the last batch is not settled");
            }
        }
    }

  private:
    // A changed edge of the batch seen from endpoint x; until settled, the
    // view keeps its state from before the batch.
    struct Pending {
        VertexId x;
        VertexId other;
        std::uint32_t change;  // 2 * the change's index, + 1 from its larger end
        bool insert;
        bool settled;
    };
    // A slot of changed_edges()'s table, free while it has no toggles.
    struct EdgeSlot {
        std::uint64_t key = 0;   // (smaller end << 32) | larger end
        std::uint32_t last = 0;  // the edge's last effective record
        std::uint32_t toggles = 0;
    };

    static constexpr std::uint32_t unplaced = 0xFFFFFFFFu;

    // x's entries, settled or not (x has some).
    std::span<const Pending> entries_at(const VertexRecords& records, VertexId x) const {
        const Pending* const first = pending_.data() + records[x].pending.first;
        const Pending* last = first;
        while (last != pending_.data() + pending_.size() && last->x == x) ++last;
        return {first, last};
    }

    std::vector<std::uint8_t> effective_;
    std::vector<EdgeSlot> edge_slots_;
    std::vector<std::uint32_t> first_slots_;  // slots in the order of their first records
    std::vector<ChangedEdge> changes_;
    std::vector<Pending> pending_;  // grouped by endpoint; PendingRange finds a group
    std::vector<std::uint32_t> entry_of_;
    std::vector<VertexId> endpoints_;  // hold_back()'s endpoints, each once
    mutable std::vector<VertexId> row_;
};

// The graph as the repairs read it during a batch: through the batch view.
// The interface ComponentsForest asks of a view.
template <class Graph>
struct RowView {
    const Graph& graph;
    const VertexRecords& records;
    const BatchView& batch;

    std::span<const VertexId> row(VertexId x) const { return batch.row(graph, records, x); }
    // A row with nothing pending is the graph's, read in place rather than
    // copied: the forest's walks mostly read such rows (copying them costs
    // 3% more CPU time on Barabási–Albert batches of 10 records).
    template <class F>
    void for_each_out_neighbor(VertexId x, F&& f) const {
        if (records[x].pending.left == 0) {
            graph.for_each_out_neighbor(x, f);
            return;
        }
        for (const VertexId y : row(x)) f(y);
    }
    std::uint64_t out_degree(VertexId x) const { return graph.out_degree(x); }
    bool has_edge(VertexId x, VertexId y) const { return batch.has_edge(graph, records, x, y); }
};

}  // namespace quillmarsh::kcore
