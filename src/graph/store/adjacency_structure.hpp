// One direction of a dynamic graph's adjacency (out-rows or in-rows; an
// undirected graph's single structure serves as both): base rows, the log of
// pending changes and the list of vertices to merge.
//
// Holds: BasicAdjacencyStructure, its rows' storage and queries; planning and
//   committing changes come from RowPlanning (row_plan.hpp), folding and
//   compacting from RowUpkeep (row_maintenance.hpp).
// Layout: every vertex has one row header (row_header.hpp), found by its id
//   alone: where its base row sits in the shared row arena, its length, and
//   its run of pending changes in the delta log. Rows laid out by ingestion or
//   a repack sit in the arena one after another in vertex order; a rebuilt row
//   that outgrows its place is appended to the arena, and the row it leaves is
//   garbage until the arena is repacked. A row's current content is its base
//   row merged with its run. A payload per arc sits in a column beside the
//   arena (payload_column.hpp) and in each run entry.
// Cost: a query of x costs a binary search of its base row and of its run, a
//   walk their lengths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph/delta_log.hpp"
#include "graph/growth.hpp"
#include "graph/invariant_check.hpp"
#include "graph/store/batched_search.hpp"
#include "graph/store/payload_column.hpp"
#include "graph/store/row_header.hpp"
#include "graph/store/row_maintenance.hpp"
#include "graph/store/row_plan.hpp"

namespace quillmarsh {

// Payload is what each arc carries (NoPayload, or the weighted graph's
// weight); Runs where each row's run state lives (RunsInHeader, RunsInTable).
template <class Payload, class Runs = RunsInHeader>
struct BasicAdjacencyStructure : RowPlanning<BasicAdjacencyStructure<Payload, Runs>, Payload>,
                                 RowUpkeep<BasicAdjacencyStructure<Payload, Runs>, Payload, Runs> {
    using Entry = BasicDeltaEntry<Payload>;
    using Change = BasicRowChange<Payload>;
    using Rewrite = BasicRunRewrite<Payload>;
    using Header = typename Runs::Header;

    LargeArray<Header> headers;                             // one per vertex
    LargeArray<VertexId> arena;                             // base rows, each strictly ascending
    [[no_unique_address]] PayloadColumn<Payload> payloads;  // beside the arena
    std::uint64_t arena_garbage = 0;                        // arena entries in no base row
    BasicDeltaLog<Payload> delta;
    [[no_unique_address]] Runs runs;  // where each row's run lives
    // Rows changed since the last merge, each listed once (its header says
    // whether it is), so the list never outgrows the vertex set.
    std::vector<VertexId> dirty;
    // Every vertex that may own a base row, once each (its header says
    // whether it is listed): those laid out by the last whole layout, then
    // each whose row was appended since, rows emptied since included. A
    // repack walks these instead of every header, so that its cost follows
    // the arena, not the vertices a stream has left behind.
    std::vector<VertexId> placed;

    std::uint64_t size() const { return headers.size(); }

    std::span<const VertexId> base_row(std::uint64_t x) const {
        if (x >= headers.size()) return {};
        return base_row(headers[x]);
    }
    std::span<const VertexId> base_row(const Header& header) const {
        return {arena.data() + header.base_offset, header.base_length};
    }

    std::span<const Entry> run(std::uint64_t x) const {
        if (x >= headers.size()) return {};
        return delta.run(slot(headers[x]));
    }

    // Where a row's run sits in the pool; an empty slot for a row without one.
    const RunSlot& slot(const Header& header) const { return runs.slot(header); }
    const RunSlot& run_slot(VertexId x) const { return slot(headers[x]); }
    std::uint32_t run_capacity(VertexId x) const { return run_slot(x).capacity; }
    std::uint32_t run_count(const Header& header) const { return slot(header).count; }
    // Whether a merge rebuilds a row: its pending changes reach half of
    // max(base degree, 8), or they remove every arc of the base row. Rows of
    // vertices a stream has left behind end so, and rebuilding them (in place,
    // at most 8 ids) keeps their runs from holding the pool forever.
    bool due_for_rebuild(const Header& header) const {
        const std::uint64_t count = run_count(header);
        return count != 0 && (2 * count >= std::max<std::uint64_t>(header.base_length, 8) ||
                              (count == header.base_length && run_insertions(header) == 0));
    }
    std::uint32_t run_insertions(const Header& header) const { return runs.insertions(header); }

    // Calls f(w) for every current neighbour w of x, ascending.
    template <class F>
    void for_each(std::uint64_t x, F&& f) const {
        if (x >= headers.size()) return;
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        if (run_count(header) == 0) {
            for (VertexId w : base) f(w);
            return;
        }
        merged_walk(header, [&](VertexId w, const Payload&) { f(w); });
    }

    // Calls f(w, payload) for every current arc x→w, ascending in w.
    template <class F>
    void for_each_entry(std::uint64_t x, F&& f) const {
        if (x >= headers.size()) return;
        const Header& header = headers[x];
        if (run_count(header) == 0) {
            const VertexId* ids = arena.data() + header.base_offset;
            for (std::uint64_t i = 0; i < header.base_length; ++i) {
                f(ids[i], payloads.at(header.base_offset + i));
            }
            return;
        }
        merged_walk(header, f);
    }

    // Writes the current neighbours of x, ascending, to out (room for
    // degree(x) + 1 ids: a step may write one past those it keeps) and
    // returns their number. The merge of base row and run takes one step
    // per id whatever the ids are, without a branch on them: rows on a
    // sliding window carry runs nearly as long as their base rows, and a
    // merge that branches on each comparison mispredicts at most of the
    // stretches between entries.
    std::size_t copy_row(std::uint64_t x, VertexId* out) const {
        if (x >= headers.size()) return 0;
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        const std::span<const Entry> run = delta.run(slot(header));
        // Both stretches are read from the start: ask for all their lines at
        // once rather than as the merge reaches them.
        prefetch_lines(base);
        prefetch_lines(run);
        return merge_rows(base, run, out);
    }

    // The same for the neighbours from `from` on: both stretches are searched
    // for their first id at or above it and merged from there.
    std::size_t copy_row_from(std::uint64_t x, VertexId from, VertexId* out) const {
        if (x >= headers.size()) return 0;
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        const std::span<const Entry> run = delta.run(slot(header));
        const auto base_from = std::lower_bound(base.begin(), base.end(), from);
        const auto run_from = lower_bound_in_run(run, from);
        return merge_rows(base.subspan(static_cast<std::size_t>(base_from - base.begin())),
                          run.subspan(static_cast<std::size_t>(run_from - run.begin())), out);
    }

    // The branch-free merge of copy_row over a base stretch and a run stretch.
    static std::size_t merge_rows(std::span<const VertexId> base, std::span<const Entry> run,
                                  VertexId* out) {
        const VertexId* b = base.data();
        const Entry* r = run.data();
        VertexId* o = out;
        const auto step = [&] {
            const std::uint64_t base_id = *b;
            const std::uint64_t run_id = r->neighbor;
            // Comparisons as the sign of a 64-bit difference of 32-bit ids,
            // which compilers keep free of branches.
            const std::uint64_t base_first = (base_id - run_id) >> 63;
            const std::uint64_t run_first = (run_id - base_id) >> 63;
            // The smaller id goes out: a base arc, or an entry that inserts
            // one; an entry equal to a base arc stands in for it.
            *o = static_cast<VertexId>(base_first != 0 ? base_id : run_id);
            o += base_first | static_cast<std::uint64_t>(r->insert);
            b += 1 - run_first;
            r += 1 - base_first;
        };
        // The side with the smaller last id runs out first (or both at
        // once), so the merge tests only that side's end.
        if (!base.empty() && !run.empty()) {
            if (base.back() < run.back().neighbor) {
                while (b != base.data() + base.size()) step();
            } else {
                while (r != run.data() + run.size()) step();
            }
        }
        for (; r != run.data() + run.size(); ++r) {
            *o = r->neighbor;
            o += static_cast<std::size_t>(r->insert);
        }
        o = std::copy(b, base.data() + base.size(), o);
        return static_cast<std::size_t>(o - out);
    }

    std::vector<VertexId> neighbors(std::uint64_t x) const {
        if (x >= headers.size()) return {};
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        const std::uint32_t count = run_count(header);
        if (count == 0) return {base.begin(), base.end()};
        std::vector<VertexId> result;
        result.reserve(base.size() + count);
        merged_walk(header, [&](VertexId w, const Payload&) { result.push_back(w); });
        return result;
    }

    // Equal to counting the merged walk. Without payloads a run's entries
    // either add an arc absent from the base row or delete one present in it;
    // with them an entry may also change a payload, and the walk counts.
    std::uint64_t degree(std::uint64_t x) const {
        if (x >= headers.size()) return 0;
        const Header& header = headers[x];
        if constexpr (std::is_same_v<Payload, NoPayload>) {
            return std::uint64_t{header.base_length} + 2 * std::uint64_t{run_insertions(header)} -
                   run_count(header);
        } else {
            std::uint64_t deletions = 0;
            for (const Entry& entry : delta.run(slot(header))) deletions += !entry.insert;
            return std::uint64_t{header.base_length} + run_insertions(header) - deletions;
        }
    }

    bool contains(std::uint64_t x, VertexId w) const { return find(x, w).has_value(); }

    // The payload of the arc x→w, or nothing when the arc is absent.
    std::optional<Payload> find(std::uint64_t x, VertexId w) const {
        if (x >= headers.size()) return std::nullopt;
        const Header& header = headers[x];
        const std::span<const Entry> run = delta.run(slot(header));
        auto entry = lower_bound_in_run(run, w);
        if (entry != run.end() && entry->neighbor == w) {
            if (!entry->insert) return std::nullopt;
            return entry->payload;
        }
        const std::span<const VertexId> base = base_row(header);
        const auto place = std::lower_bound(base.begin(), base.end(), w);
        if (place == base.end() || *place != w) return std::nullopt;
        return payloads.at(header.base_offset + static_cast<std::uint64_t>(place - base.begin()));
    }

    // Starts loading x's header, for a row that will be read soon.
    void prefetch_header(std::uint64_t x) const {
        if (x < headers.size()) prefetch_line(&headers[x]);
    }

    // Starts loading x's run state, if it has one; reads x's header.
    void prefetch_run_state(std::uint64_t x) const {
        if (x < headers.size()) runs.prefetch(headers[x]);
    }

    // Starts loading the start of x's base row and of its run, which a
    // rebuild of x reads first.
    void prefetch_row(VertexId x) const {
        const Header& header = headers[x];
        prefetch_line(arena.data() + header.base_offset);
        const RunSlot& run = slot(header);
        if (run.count != 0) prefetch_line(delta.pool.data() + run.offset);
    }

    // Grows to n rows, each empty; throws before changing anything when the
    // headers cannot be allocated.
    void reserve_rows(std::uint64_t n) { reserve_geometric(headers, n); }
    void grow(std::uint64_t n) noexcept {
        if (n > headers.size()) headers.resize(n);
    }

    // Where x's base row holds w, or null. Reads only.
    const VertexId* base_place(VertexId x, VertexId w) const {
        const std::span<const VertexId> base = base_row(headers[x]);
        const auto place = std::lower_bound(base.begin(), base.end(), w);
        return place != base.end() && *place == w ? &*place : nullptr;
    }

    // Starts loading what a search of a run reads: every line of a run of
    // up to 16 lines at once, rather than each after the probe before it
    // arrives (runs of a small graph hold all its churn, and with the cache
    // cold each line would be one more miss in a chain); of a longer run,
    // the lines of the search's first three probes, whichever way they go.
    static constexpr std::uint64_t prefetched_run_bytes = 16 * 64;
    void prefetch_run_for_search(const RunSlot& slot) const {
        if (slot.count == 0) return;
        const Entry* const run = delta.pool.data() + slot.offset;
        if (slot.count * sizeof(Entry) <= prefetched_run_bytes) {
            prefetch_lines(std::span<const Entry>(run, slot.count));
        } else {
            for (std::uint64_t eighth = 1; eighth < 8; ++eighth) {
                prefetch_line(run + slot.count * eighth / 8);
            }
        }
    }

    // A search for w in x's base row, to be run with others by
    // search_together; starts loading x's run, which planning reads next.
    BaseSearch base_search(std::uint64_t x, VertexId w) const {
        if (x >= headers.size()) return {nullptr, 0, w, nullptr};
        const Header& header = headers[x];
        prefetch_run_for_search(slot(header));
        const VertexId* first = arena.data() + header.base_offset;
        return {first, header.base_length, w, first + header.base_length};
    }

    // Starts loading the start of x's run, which planning reads next; reads
    // x's header and run state.
    void prefetch_run(std::uint64_t x) const {
        if (x >= headers.size()) return;
        const RunSlot& slot = this->slot(headers[x]);
        if (slot.count != 0) prefetch_line(delta.pool.data() + slot.offset);
    }

    // Bytes the structure's arrays hold (capacity, not only what is in use).
    std::uint64_t memory_bytes() const {
        return headers.capacity() * sizeof(Header) + arena.capacity() * sizeof(VertexId) +
               payloads.capacity_bytes() + delta.pool.capacity() * sizeof(Entry) +
               delta.stretches.capacity() * sizeof(typename BasicDeltaLog<Payload>::Stretch) +
               runs.memory_bytes() + (dirty.capacity() + placed.capacity()) * sizeof(VertexId);
    }

    // Throws std::logic_error naming the first broken invariant of the rows,
    // runs, pool and arena.
    void check_invariants(const std::string& name) const {
        const std::uint64_t n = size();
        // Each vertex with a stretch owns the one that starts at its offset.
        std::vector<bool> owns_stretch(n, false);
        std::uint64_t offset = 0;
        for (const auto& stretch : delta.stretches) {
            require(stretch.owner < n, "stretch of a vertex beyond the count");
            const RunSlot& slot = run_slot(stretch.owner);
            if (slot.capacity != 0 && slot.offset == offset) {
                require(slot.capacity == stretch.capacity, "stretch capacity differs");
                owns_stretch[stretch.owner] = true;
            }
            offset += stretch.capacity;
        }
        require(offset == delta.pool.size(), "stretches do not cover the pool");
        std::uint64_t live = 0;
        std::uint64_t reserved = 0;
        std::uint64_t in_rows = 0;
        std::uint64_t states = 0;
        std::uint64_t listed = 0;
        for (std::uint64_t x = 0; x < n; ++x) {
            const Header& header = headers[x];
            const RunSlot& slot = this->slot(header);
            runs.check(header, x, states);
            listed += header.listed;
            // A merge judges only the listed rows: a row off the list was
            // judged light at the last merge and has not changed since.
            require(header.listed || !due_for_rebuild(header),
                    ("unlisted row due for a rebuild in " + name).c_str());
            require(slot.count <= slot.capacity, "run count above capacity");
            if (slot.capacity != 0) {
                require(slot.offset + slot.capacity <= delta.pool.size(), "run beyond pool");
                require(owns_stretch[x], ("run outside its stretch in " + name).c_str());
            }
            require(header.base_offset + header.base_length <= arena.size(),
                    "base row beyond the arena");
            in_rows += header.base_length;
            live += slot.count;
            reserved += slot.capacity;
            const auto base = base_row(x);
            require(
                std::adjacent_find(base.begin(), base.end(), std::greater_equal<>()) == base.end(),
                "base row not strictly ascending");
            require(base.empty() || base.back() < n, "base row names a vertex beyond the count");
            const auto run = this->run(x);
            std::uint64_t insertions = 0;
            for (std::size_t j = 0; j < run.size(); ++j) {
                require(j == 0 || run[j - 1].neighbor < run[j].neighbor,
                        "run not strictly ascending");
                const VertexId* place = base_place(static_cast<VertexId>(x), run[j].neighbor);
                const bool differs =
                    (place != nullptr) != run[j].insert ||
                    (run[j].insert && !(payloads.at(static_cast<std::uint64_t>(
                                            place - arena.data())) == run[j].payload));
                require(differs, "run entry repeats its base row");
                insertions += run[j].insert && place == nullptr;
            }
            require(insertions == run_insertions(header), "run insertion count");
        }
        runs.check_states(states);
        for (VertexId x : dirty) require(x < n && headers[x].listed, "changed row not marked");
        require(listed == dirty.size(), "changed rows listed twice or marked unlisted");
        require(live == delta.live, ("live count differs from the runs in " + name).c_str());
        require(reserved == delta.reserved, ("room held by runs miscounted in " + name).c_str());
        require(in_rows + arena_garbage == arena.size(),
                ("arena garbage miscounted in " + name).c_str());
        std::uint64_t marked = 0;
        for (VertexId x : placed) require(x < n && headers[x].placed, "placed row not marked");
        for (std::uint64_t x = 0; x < n; ++x) {
            marked += headers[x].placed;
            require(headers[x].base_length == 0 || headers[x].placed,
                    ("base row missing from the placed rows in " + name).c_str());
        }
        require(marked == placed.size(), "placed rows listed twice or marked unlisted");
    }

  private:
    friend RowPlanning<BasicAdjacencyStructure, Payload>;
    friend RowUpkeep<BasicAdjacencyStructure, Payload, Runs>;

    // Gives x a run state (empty) if it has none; may allocate.
    void ensure_run_state(VertexId x) { runs.ensure(headers[x], x); }
    void take_run_state(VertexId x) noexcept { runs.take(headers[x], x); }

    // x's run and its count of insertions; x must have a run state.
    RunSlot& mutable_slot(VertexId x) noexcept { return runs.mutable_slot(headers[x]); }
    std::uint32_t& mutable_insertions(VertexId x) noexcept {
        return runs.mutable_insertions(headers[x]);
    }

    // Puts x on the list of rows changed since the last merge; room for it
    // is reserved.
    void list_dirty(VertexId x) noexcept {
        if (headers[x].listed) return;
        headers[x].listed = 1;
        dirty.push_back(x);
    }
    void unlist(VertexId x) noexcept { headers[x].listed = 0; }
    void clear_dirty() noexcept {
        for (VertexId x : dirty) unlist(x);
        dirty.clear();
    }

    // Drops x's run, if it has one; its pool stretch becomes garbage.
    void release_run_state(VertexId x) noexcept { runs.release(headers[x], delta); }

    // Calls f(w, payload) for the arcs of x's base row merged with its run.
    // Runs are short next to their rows: the stretches of the base row
    // between two entries are walked with one comparison per arc.
    template <class F>
    void merged_walk(const Header& header, F&& f) const {
        const std::span<const VertexId> base = base_row(header);
        const std::span<const Entry> run = delta.run(slot(header));
        std::size_t i = 0;
        for (const Entry& entry : run) {
            for (; i < base.size() && base[i] < entry.neighbor; ++i) {
                f(base[i], payloads.at(header.base_offset + i));
            }
            // An entry for an arc of the base row stands in for it.
            if (i < base.size() && base[i] == entry.neighbor) ++i;
            if (entry.insert) f(entry.neighbor, entry.payload);
        }
        for (; i < base.size(); ++i) f(base[i], payloads.at(header.base_offset + i));
    }

    // The first entry of the run whose neighbour is not below w.
    static typename std::span<const Entry>::iterator lower_bound_in_run(std::span<const Entry> run,
                                                                        VertexId w) {
        RunSearch<Entry> search(run, w);
        while (search.going()) search.halve();
        return run.begin() + static_cast<std::ptrdiff_t>(search.position());
    }
};

using AdjacencyStructure = BasicAdjacencyStructure<NoPayload>;

}  // namespace quillmarsh
