// The upkeep of rows between batches: runs folded into their base rows, the
// pool of runs and the row arena compacted once they hold much garbage.
//
// Holds: RowUpkeep, the rebuilding and compacting members of an adjacency
//   structure (a CRTP base); RowMaintenance, the thresholds after a batch
//   shared by the graphs built on these rows.
// Cost: a merge costs the rows changed since the last one; a fold or repack
//   one pass over the rows laid out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "graph/delta_log.hpp"
#include "graph/growth.hpp"
#include "graph/radix_sort.hpp"
#include "graph/store/payload_column.hpp"

namespace quillmarsh {

// The members of Structure (an adjacency structure with payloads of type
// Payload, its runs placed by Runs) that fold runs into base rows and compact
// its arrays.
template <class Structure, class Payload, class Runs>
class RowUpkeep {
  public:
    // Folds x's run into its base row; returns the base row's new length minus
    // its old one. A run of deletions only shrinks the row where it stands;
    // otherwise the new row is appended to the arena.
    std::int64_t rebuild(VertexId x) {
        auto& self = derived();
        auto& header = self.headers[x];
        const std::uint64_t old_length = header.base_length;
        const std::uint64_t new_length = self.degree(x);
        if (self.run_insertions(header) == 0) {
            const std::uint64_t offset = header.base_offset;
            std::uint64_t written = 0;
            self.merged_walk(header, [&](VertexId w, const Payload& payload) {
                self.arena[offset + written] = w;
                self.payloads.set(offset + written, payload);
                ++written;
            });
            self.arena_garbage += old_length - new_length;
        } else {
            reserve_with_headroom(self.arena, self.arena.size() + new_length);
            self.payloads.reserve(self.arena.size() + new_length);
            if (new_length != 0 && !header.placed) {
                self.placed.push_back(x);
                header.placed = 1;
            }
            const std::uint64_t offset = self.arena.size();
            if constexpr (std::is_same_v<Payload, NoPayload>) {
                // The branch-free copy, where the arena has room for the one
                // id it may write past the row.
                if (self.arena.capacity() > offset + new_length) {
                    self.arena.resize(offset + new_length + 1);
                    self.copy_row(x, self.arena.data() + offset);
                    self.arena.resize(offset + new_length);
                } else {
                    self.merged_walk(header,
                                     [&](VertexId w, const Payload&) { self.arena.push_back(w); });
                }
            } else {
                self.merged_walk(header, [&](VertexId w, const Payload& payload) {
                    self.arena.push_back(w);
                    self.payloads.push_back(payload);
                });
            }
            self.arena_garbage += old_length;
            header.base_offset = offset;
        }
        // An empty row points at the arena's start, which every repack keeps.
        if (new_length == 0) header.base_offset = 0;
        header.base_length = static_cast<std::uint32_t>(new_length);
        self.release_run_state(x);
        return static_cast<std::int64_t>(new_length) - static_cast<std::int64_t>(old_length);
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

    // Judges every row changed since the last merge: a row untouched since
    // then was judged below the ratio then and is judged alike now, so a
    // merge costs the rows changed, not every row with a run.
    MergeResult merge() {
        auto& self = derived();
        MergeResult result;
        // Judging a row reads only its header and run state, and rebuilding one
        // row changes no other row's: the rows due are gathered first, at the
        // front of the list, and rebuilt in the same order, each one's base row
        // and run loading a few rows ahead of its rebuild, so that their cache
        // misses overlap instead of following one another.
        std::size_t chosen = 0;
        for (const VertexId x : self.dirty) {
            self.unlist(x);
            if (self.due_for_rebuild(self.headers[x])) self.dirty[chosen++] = x;
        }
        constexpr std::size_t rows_ahead = 4;
        for (std::size_t i = 0; i < std::min(chosen, rows_ahead); ++i)
            self.prefetch_row(self.dirty[i]);
        for (std::size_t i = 0; i < chosen; ++i) {
            if (i + rows_ahead < chosen) self.prefetch_row(self.dirty[i + rows_ahead]);
            result.base_length_change += rebuild(self.dirty[i]);
        }
        result.rebuilt_any = chosen != 0;
        self.dirty.clear();
        return result;
    }

    // Rebuilds every vertex with pending changes, in vertex order; returns the
    // change of the base rows' total length. Finds them from the pool's
    // stretches, not by visiting the whole vertex set.
    std::int64_t rebuild_all_pending() {
        auto& self = derived();
        std::vector<VertexId> pending;
        self.delta.for_each_run_owner(
            [&](VertexId x) -> const RunSlot& { return self.run_slot(x); },
            [&](VertexId x) { pending.push_back(x); });
        std::sort(pending.begin(), pending.end());
        std::int64_t change = 0;
        for (VertexId x : pending) change += rebuild(x);
        self.clear_dirty();
        return change;
    }

    // Folds every run into its base row and lays all base rows out again in
    // vertex order, in arrays of exactly their size; the pool, its stretch
    // list and the dirty list are released. Returns the change of the base
    // rows' total length. Costs one pass over the vertices and the arcs.
    std::int64_t fold_all() {
        auto& self = derived();
        std::uint64_t old_total = 0;
        std::uint64_t new_total = 0;
        for (std::uint64_t x = 0; x < self.headers.size(); ++x) {
            old_total += self.headers[x].base_length;
            new_total += self.degree(x);
        }
        LargeArray<VertexId> packed;
        packed.reserve(new_total);
        PayloadColumn<Payload> packed_payloads = self.payloads.empty_alike();
        packed_payloads.reserve_exact(new_total);
        std::vector<VertexId> laid;
        for (auto& header : self.headers) {
            const std::uint64_t offset = packed.size();
            if (self.run_count(header) == 0) {
                const std::span<const VertexId> row = self.base_row(header);
                for (std::uint64_t i = 0; i < row.size(); ++i) {
                    packed_payloads.push_back(self.payloads.at(header.base_offset + i));
                }
                packed.insert(packed.end(), row.begin(), row.end());
            } else {
                self.merged_walk(header, [&](VertexId w, const Payload& payload) {
                    packed.push_back(w);
                    packed_payloads.push_back(payload);
                });
            }
            header.base_offset = offset;
            header.base_length = static_cast<std::uint32_t>(packed.size() - offset);
            header.placed = header.base_length != 0;
            if (header.placed) laid.push_back(static_cast<VertexId>(&header - &self.headers[0]));
            header.listed = 0;
            self.runs.forget(header);
        }
        self.arena.swap(packed);
        self.payloads.swap(packed_payloads);
        self.placed.swap(laid);
        self.arena_garbage = 0;
        self.delta = BasicDeltaLog<Payload>{};
        self.runs.release_all();
        std::vector<VertexId>().swap(self.dirty);
        return static_cast<std::int64_t>(new_total) - static_cast<std::int64_t>(old_total);
    }

    void compact_pool() {
        auto& self = derived();
        RunSlot none;
        self.delta.compact_pool(
            [&](VertexId x) -> RunSlot& { return self.runs.slot_or(self.headers[x], none); },
            [&](VertexId x) { self.release_run_state(x); }, Runs::keeps_room);
        if (self.runs.none_in_use()) self.runs.release_all();
    }

    // Compacts the pool once more than the given fraction of it is garbage.
    // Rows that keep their runs in the headers (a graph built for speed)
    // count only the stretches no run holds and keep each run's room through
    // compaction, so compaction runs once garbage reaches a share of the pool
    // and costs in proportion to the changes that made it. Rows with a run
    // table (a graph built for memory) count the unused room of runs too and
    // shrink every run to its entries.
    void compact_pool_if_wasteful(double waste_limit) {
        auto& self = derived();
        if (self.delta.pool.empty()) return;
        if ((Runs::keeps_room ? self.delta.garbage() : self.delta.waste()) > waste_limit)
            compact_pool();
    }

    // Lays every base row out again in vertex order, in an arena of exactly
    // their size, once more than the given fraction of the arena is garbage,
    // counting its spare capacity as garbage too when asked.
    void repack_if_wasteful(double waste_limit, bool count_spare_capacity) {
        auto& self = derived();
        const std::uint64_t spare =
            count_spare_capacity ? self.arena.capacity() - self.arena.size() : 0;
        const std::uint64_t unused = self.arena_garbage + spare;
        if (unused == 0 || static_cast<double>(unused) <=
                               waste_limit * static_cast<double>(self.arena.size() + spare)) {
            return;
        }
        const std::uint64_t kept = self.arena.size() - self.arena_garbage;
        LargeArray<VertexId> packed;
        packed.reserve(kept);
        PayloadColumn<Payload> packed_payloads = self.payloads.empty_alike();
        packed_payloads.reserve(kept);
        // The owners in vertex order: the rows keep the order a whole layout
        // gives them, found without visiting every vertex.
        std::vector<std::uint64_t> owners(self.placed.begin(), self.placed.end());
        stable_sort_by_bits(owners, 0, 32);
        std::vector<VertexId> laid;
        laid.reserve(owners.size());
        for (const std::uint64_t owner : owners) {
            const auto x = static_cast<VertexId>(owner);
            auto& header = self.headers[x];
            const std::span<const VertexId> row = self.base_row(header);
            if (row.empty()) {
                header.placed = 0;
                header.base_offset = 0;
                continue;
            }
            for (std::uint64_t j = 0; j < row.size(); ++j) {
                packed_payloads.push_back(self.payloads.at(header.base_offset + j));
            }
            header.base_offset = packed.size();
            packed.insert(packed.end(), row.begin(), row.end());
            laid.push_back(x);
        }
        self.arena.swap(packed);
        self.payloads.swap(packed_payloads);
        self.placed.swap(laid);
        self.arena_garbage = 0;
    }

  private:
    Structure& derived() { return static_cast<Structure&>(*this); }
    const Structure& derived() const { return static_cast<const Structure&>(*this); }
};

// The upkeep after a batch shared by the graphs built on these rows: heavy
// runs are merged into their base rows once enough changes are pending, and
// pools and arenas that hold much garbage are compacted.
struct RowMaintenance {
    // Pending out-entries needed before maintenance merges anything.
    static constexpr std::uint64_t merge_min_pending = 65536;
    static constexpr double merge_min_pending_ratio = 0.01;
    static constexpr double pool_waste_limit = 0.6;
    static constexpr double pool_waste_limit_after_merge = 0.25;
    // Base rows are laid out again once more than this fraction of the row
    // arena is left behind by rebuilt rows (or, in compact, unused).
    static constexpr double arena_waste_limit = 0.25;

    // The trigger looks at the out-structure's entries only; in is the
    // second structure of a directed graph, or null.
    template <class Out, class In>
    static void run(Out& out, In* in, std::uint64_t& out_base_edges) {
        if (out.delta.live >= merge_min_pending &&
            static_cast<double>(out.delta.live) /
                    static_cast<double>(std::max<std::uint64_t>(out_base_edges, 1)) >=
                merge_min_pending_ratio) {
            const auto out_merge = out.merge();
            out_base_edges += out_merge.base_length_change;
            const bool in_rebuilt = in != nullptr && in->merge().rebuilt_any;
            if (out_merge.rebuilt_any || in_rebuilt) {
                compact_pools_if_wasteful(out, in, pool_waste_limit_after_merge);
                out.repack_if_wasteful(arena_waste_limit, false);
                if (in != nullptr) in->repack_if_wasteful(arena_waste_limit, false);
            }
        }
        compact_pools_if_wasteful(out, in, pool_waste_limit);
    }

    template <class Out, class In>
    static void compact_pools_if_wasteful(Out& out, In* in, double waste_limit) {
        out.compact_pool_if_wasteful(waste_limit);
        if (in != nullptr) in->compact_pool_if_wasteful(waste_limit);
    }
};

}  // namespace quillmarsh
