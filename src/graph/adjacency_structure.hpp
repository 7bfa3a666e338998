// One direction of a dynamic graph's adjacency (out-rows or in-rows): base rows,
// rebuilt rows, the log of pending changes and the list of vertices to merge.
//
// A row's current content is its base row merged with its run of pending
// changes. Changes are planned first (binary searches, no allocation), then room
// is reserved, then they are committed without allocating, so that a graph can
// make each arc change all-or-nothing across its two structures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "graph/chunked_csr.hpp"
#include "graph/delta_log.hpp"

namespace quillmarsh {

// A planned change of one row: erase the run entry at position, add entry at
// position, or nothing.
struct RowChange {
    enum class Kind : std::uint8_t { none, erase, add };

    Kind kind = Kind::none;
    VertexId row = 0;
    std::uint64_t position = 0;
    DeltaEntry entry{};
};

// Arc states packed into 64 bits so that sorting the values groups them by row,
// then column: (row << (bits + 1)) | (column << 1) | insert, every id below
// 2^bits (bits at most 31).
struct PackedArcs {
    unsigned bits = 0;

    std::uint64_t pack(VertexId row, VertexId column, bool insert) const {
        return (std::uint64_t{row} << (bits + 1)) | (std::uint64_t{column} << 1) |
               static_cast<std::uint64_t>(insert);
    }
    VertexId row(std::uint64_t arc) const { return static_cast<VertexId>(arc >> (bits + 1)); }
    VertexId column(std::uint64_t arc) const {
        return static_cast<VertexId>((arc >> 1) & ((std::uint64_t{1} << bits) - 1));
    }
    static bool insert(std::uint64_t arc) { return (arc & 1) != 0; }
    // The same arc state keyed by column first, for the opposite structure.
    std::uint64_t transposed(std::uint64_t arc) const {
        return pack(column(arc), row(arc), insert(arc));
    }
};

// New runs for many rows of one structure, planned before any is written.
struct RunRewrite {
    struct Row {
        VertexId row;
        std::uint64_t begin;  // first entry of the new run in `entries`
        std::uint64_t count;
    };

    std::vector<DeltaEntry> entries;  // the new runs, one after another
    std::vector<Row> rows;            // the rows whose run changes, ascending
};

struct AdjacencyStructure {
    ChunkedCsr rows;
    std::unordered_map<VertexId, std::vector<VertexId>> rebuilt;
    DeltaLog delta;
    // Rows changed since the last merge; may repeat.
    std::vector<VertexId> dirty;

    std::span<const VertexId> base_row(VertexId x) const {
        if (!rebuilt.empty()) {
            auto found = rebuilt.find(x);
            if (found != rebuilt.end()) return found->second;
        }
        return rows.row(x);
    }

    std::span<const DeltaEntry> run(VertexId x) const { return delta.run(x); }

    // Calls f(w) for every current neighbour w of x, ascending.
    template <class F>
    void for_each(VertexId x, F&& f) const {
        const std::span<const VertexId> base = base_row(x);
        const std::span<const DeltaEntry> run = delta.run(x);
        if (run.empty()) {
            for (VertexId w : base) f(w);
            return;
        }
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < base.size() || j < run.size()) {
            if (i == base.size() || (j < run.size() && run[j].neighbor < base[i])) {
                if (run[j].insert) f(run[j].neighbor);
                ++j;
            } else if (j == run.size() || base[i] < run[j].neighbor) {
                f(base[i]);
                ++i;
            } else {
                if (run[j].insert) f(base[i]);
                ++i;
                ++j;
            }
        }
    }

    std::vector<VertexId> neighbors(VertexId x) const {
        const std::span<const VertexId> base = base_row(x);
        const std::span<const DeltaEntry> run = delta.run(x);
        if (run.empty()) return {base.begin(), base.end()};
        std::vector<VertexId> result;
        result.reserve(base.size() + run.size());
        for_each(x, [&](VertexId w) { result.push_back(w); });
        return result;
    }

    // Equal to counting the merged walk: a run's insertions are absent from the
    // base row and its deletions present in it.
    std::uint64_t degree(VertexId x) const {
        std::uint64_t count = base_row(x).size();
        for (const DeltaEntry& entry : delta.run(x)) {
            if (entry.insert) {
                ++count;
            } else {
                --count;
            }
        }
        return count;
    }

    bool contains(VertexId x, VertexId w) const {
        const std::span<const DeltaEntry> run = delta.run(x);
        auto entry = lower_bound_in_run(run, w);
        if (entry != run.end() && entry->neighbor == w) return entry->insert;
        const std::span<const VertexId> base = base_row(x);
        return std::binary_search(base.begin(), base.end(), w);
    }

    // Plans making w present (insert) or absent in row x. Reads only.
    RowChange plan(VertexId x, VertexId w, bool insert) const {
        const std::span<const DeltaEntry> run = delta.run(x);
        auto entry = lower_bound_in_run(run, w);
        const std::uint64_t position = static_cast<std::uint64_t>(entry - run.begin());
        if (entry != run.end() && entry->neighbor == w) {
            // An entry always differs from its base row, so the opposite request
            // returns the row to its base state.
            if (entry->insert == insert) return {};
            return {RowChange::Kind::erase, x, position, *entry};
        }
        const std::span<const VertexId> base = base_row(x);
        if (std::binary_search(base.begin(), base.end(), w) == insert) return {};
        return {RowChange::Kind::add, x, position, {w, insert}};
    }

    // Allocates what committing the planned changes needs; changes no query.
    void reserve(const RowChange& change, std::uint64_t dirty_entries) {
        if (change.kind == RowChange::Kind::add) delta.ensure_room(change.row);
        reserve_geometric(dirty, dirty.size() + dirty_entries);
    }

    // Applies a planned change whose room is reserved; allocates nothing.
    void commit(const RowChange& change) noexcept {
        switch (change.kind) {
            case RowChange::Kind::none:
                return;
            case RowChange::Kind::erase:
                delta.erase_at(change.row, change.position);
                break;
            case RowChange::Kind::add:
                delta.insert_at(change.row, change.position, change.entry);
                break;
        }
        dirty.push_back(change.row);
    }

    // Plans setting arc states, packed and sorted by row then column with one
    // state per arc: each touched row's run is merged once with its states.
    // The run that results holds an entry exactly where the state differs from
    // the base row, as a row update per state would leave it. Changes nothing
    // but `arcs`, from which it drops the states the arcs already have, so that
    // the opposite structure is planned for real changes only.
    RunRewrite plan_rows(std::vector<std::uint64_t>& arcs, PackedArcs packing) const {
        RunRewrite rewrite;
        rewrite.entries.reserve(arcs.size());
        std::size_t changed = 0;
        std::size_t next = 0;
        while (next < arcs.size()) {
            const VertexId x = packing.row(arcs[next]);
            std::size_t end = next;
            while (end < arcs.size() && packing.row(arcs[end]) == x) ++end;
            // Changing states move towards the front, never past unread ones.
            changed += plan_row(x, std::span<std::uint64_t>(arcs).subspan(next, end - next),
                                packing, rewrite, arcs.data() + changed);
            next = end;
        }
        arcs.resize(changed);
        return rewrite;
    }

    // Allocates what committing the rewrite needs; changes no query.
    void reserve(const RunRewrite& rewrite) {
        if (!delta.pool.empty()) {
            std::uint64_t growth = 0;
            for (const RunRewrite::Row& row : rewrite.rows) {
                growth += delta.growth_for_run(row.row, row.count);
            }
            reserve_geometric(delta.pool, delta.pool.size() + growth);
        }
        reserve_geometric(dirty, dirty.size() + rewrite.rows.size());
    }

    // Writes a reserved rewrite; allocates nothing.
    void commit(RunRewrite&& rewrite) noexcept {
        if (delta.pool.empty()) {
            // No vertex has a run or a stretch of the pool: the planned runs,
            // packed one after another, become the pool as they are.
            for (const RunRewrite::Row& row : rewrite.rows) {
                delta.slots[row.row] = {row.begin, row.count, row.count};
                delta.live += row.count;
                dirty.push_back(row.row);
            }
            delta.pool = std::move(rewrite.entries);
            return;
        }
        const std::span<const DeltaEntry> entries = rewrite.entries;
        for (const RunRewrite::Row& row : rewrite.rows) {
            delta.replace_run(row.row, entries.subspan(row.begin, row.count));
            dirty.push_back(row.row);
        }
    }

    // Folds x's run into a rebuilt row; returns the base row's new length minus
    // its old one.
    std::int64_t rebuild(VertexId x) {
        const std::uint64_t old_length = base_row(x).size();
        std::vector<VertexId> row = neighbors(x);
        const std::int64_t change =
            static_cast<std::int64_t>(row.size()) - static_cast<std::int64_t>(old_length);
        rebuilt.insert_or_assign(x, std::move(row));
        delta.clear_run(x);
        return change;
    }

    // Rebuilds the vertices touched since the last merge whose pending changes
    // reach half of max(base degree, 8), and empties the list. A vertex below
    // that ratio keeps its run; it needs no second look until it is touched
    // again, since neither its run nor its base row changes before then. Returns
    // the change of the base rows' total length and whether any vertex was
    // rebuilt.
    struct MergeResult {
        bool rebuilt_any = false;
        std::int64_t base_length_change = 0;
    };

    MergeResult merge() {
        std::sort(dirty.begin(), dirty.end());
        dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
        // Room for every listed vertex: one large merge would otherwise rehash
        // the map many times over. Only ever grow it: reserving less than the
        // map holds room for rehashes it smaller.
        const std::uint64_t most_rows = rebuilt.size() + dirty.size();
        if (static_cast<double>(most_rows) >
            static_cast<double>(rebuilt.bucket_count()) * rebuilt.max_load_factor()) {
            rebuilt.reserve(most_rows);
        }
        MergeResult result;
        for (VertexId x : dirty) {
            const std::uint64_t count = delta.slots[x].count;
            if (count == 0) continue;
            const std::uint64_t base_degree = base_row(x).size();
            const double ratio = static_cast<double>(count) /
                                 static_cast<double>(std::max<std::uint64_t>(base_degree, 8));
            if (ratio >= 0.5) {
                result.base_length_change += rebuild(x);
                result.rebuilt_any = true;
            }
        }
        dirty.clear();
        return result;
    }

    // Rebuilds every vertex with pending changes; returns the change of the base
    // rows' total length.
    std::int64_t rebuild_all_pending() {
        std::int64_t change = 0;
        for (std::uint64_t x = 0; x < delta.slots.size(); ++x) {
            if (delta.slots[x].count != 0) change += rebuild(static_cast<VertexId>(x));
        }
        dirty.clear();
        return change;
    }

    void compact_pool_if_wasteful(double waste_limit) {
        if (!delta.pool.empty() && delta.waste() > waste_limit) delta.compact_pool();
    }

  private:
    // Merges x's run with the states of its touched columns (ascending) into
    // the rewrite, keeping the new run only if some arc changes; copies the
    // changing states to `changing` and returns their number.
    std::size_t plan_row(VertexId x, std::span<const std::uint64_t> states, PackedArcs packing,
                         RunRewrite& rewrite, std::uint64_t* changing) const {
        const std::span<const VertexId> base = base_row(x);
        const std::span<const DeltaEntry> run = delta.run(x);
        std::vector<DeltaEntry>& entries = rewrite.entries;
        const std::uint64_t begin = entries.size();
        auto base_position = base.begin();
        std::size_t i = 0;
        std::size_t changed = 0;
        for (std::uint64_t state : states) {
            const VertexId w = packing.column(state);
            const bool insert = PackedArcs::insert(state);
            while (i < run.size() && run[i].neighbor < w) entries.push_back(run[i++]);
            base_position = std::lower_bound(base_position, base.end(), w);
            const bool base_has = base_position != base.end() && *base_position == w;
            bool present = base_has;
            if (i < run.size() && run[i].neighbor == w) present = run[i++].insert;
            if (present != insert) changing[changed++] = state;
            if (insert != base_has) entries.push_back({w, insert});
        }
        if (changed == 0) {
            entries.resize(begin);
            return 0;
        }
        entries.insert(entries.end(), run.begin() + static_cast<std::ptrdiff_t>(i), run.end());
        rewrite.rows.push_back({x, begin, entries.size() - begin});
        return changed;
    }

    static std::span<const DeltaEntry>::iterator lower_bound_in_run(std::span<const DeltaEntry> run,
                                                                    VertexId w) {
        return std::lower_bound(run.begin(), run.end(), w,
                                [](const DeltaEntry& e, VertexId n) { return e.neighbor < n; });
    }
};

}  // namespace quillmarsh
