// Changes of rows planned before any is written: a graph plans each arc's
// change of all its rows (binary searches, no allocation), reserves the room
// they need, then commits them without allocating, so that every arc change
// is all-or-nothing across its rows.
//
// Holds: the planned change of one row (BasicRowChange) and the new runs of
//   many rows (BasicRunRewrite); RowPlanning, the planning and committing
//   members of an adjacency structure (a CRTP base); plan_in_rows and
//   commit_rewrites, the grouped path's steps over a graph's structures.
// Preconditions: a change is committed after its reserve and before any
//   other change of its rows.
// Cost: planning a record is a search of one run; committing it a shift of
//   one run. A grouped plan merges each touched run once with its states.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph/delta_log.hpp"
#include "graph/final_edge_states.hpp"
#include "graph/growth.hpp"
#include "graph/radix_sort.hpp"

namespace quillmarsh {

// A planned change of one row: erase the run entry at position, add entry at
// position, overwrite the entry at position with entry, or nothing. toggles
// tells whether the arc appears or disappears, not only changes its payload;
// base_has whether the row's base row holds the arc.
template <class Payload>
struct BasicRowChange {
    enum class Kind : std::uint8_t { none, erase, add, replace };

    Kind kind = Kind::none;
    bool toggles = false;
    bool base_has = false;
    VertexId row = 0;
    std::uint64_t position = 0;
    BasicDeltaEntry<Payload> entry{};
};

using RowChange = BasicRowChange<NoPayload>;

// New runs for many rows of one structure, planned before any is written.
template <class Payload>
struct BasicRunRewrite {
    struct Row {
        VertexId row;
        std::uint64_t begin;  // first entry of the new run in `entries`
        std::uint64_t count;
        std::uint32_t new_arcs;  // entries that add an arc absent from the base row
    };

    UninitialisedTailArray<BasicDeltaEntry<Payload>> entries;  // the new runs, one after another
    std::vector<Row> rows;  // the rows whose run changes, ascending
};

using RunRewrite = BasicRunRewrite<NoPayload>;

// The members of Structure (an adjacency structure with payloads of type
// Payload) that plan changes of its rows and commit them.
template <class Structure, class Payload>
class RowPlanning {
  public:
    using Entry = BasicDeltaEntry<Payload>;
    using Change = BasicRowChange<Payload>;
    using Rewrite = BasicRunRewrite<Payload>;

    // Plans making the arc x→w present with payload (insert) or absent, told
    // where x's base row holds w (null when it does not). Reads only.
    Change plan(VertexId x, VertexId w, bool insert, const Payload& payload,
                const VertexId* base_place) const {
        auto& self = derived();
        const std::span<const Entry> run = self.delta.run(self.run_slot(x));
        return plan_in_run(
            x, w, insert, payload, base_place, run,
            static_cast<std::uint64_t>(self.lower_bound_in_run(run, w) - run.begin()));
    }

    // The same, told x's run and the position of its first entry not below w.
    Change plan_in_run(VertexId x, VertexId w, bool insert, const Payload& payload,
                       const VertexId* base_place, std::span<const Entry> run,
                       std::uint64_t position) const {
        auto& self = derived();
        const auto entry = run.begin() + static_cast<std::ptrdiff_t>(position);
        // What the base row holds: whether the arc is there, and its payload.
        const bool base_has = base_place != nullptr;
        const bool base_matches =
            base_has == insert && (!insert || self.payloads.at(static_cast<std::uint64_t>(
                                                  base_place - self.arena.data())) == payload);
        if (entry != run.end() && entry->neighbor == w) {
            if (entry->insert == insert && (!insert || entry->payload == payload)) return {};
            const bool toggles = entry->insert != insert;
            // An entry always differs from its base row: a request that
            // matches the base row returns the row to it.
            if (base_matches) {
                return {Change::Kind::erase, toggles, base_has, x, position, *entry};
            }
            return {Change::Kind::replace, toggles, base_has, x, position, {w, insert, payload}};
        }
        if (base_matches) return {};
        return {Change::Kind::add, base_has != insert, base_has, x, position, {w, insert, payload}};
    }

    // The same, finding w in x's base row itself.
    Change plan(VertexId x, VertexId w, bool insert, const Payload& payload = {}) const {
        auto& self = derived();
        return plan(x, w, insert, payload, self.base_place(x, w));
    }

    // Plans the change of the arc x→w that keeps this structure the exact
    // reverse of another (or, undirected, the mirror of itself) whose planned
    // change of w→x makes that arc appear (insert) or disappear. Where x's run
    // has no entry for w, x's row shows the arc as w's row did before that
    // change, so its base row holds w exactly when insert is false: x's base
    // row need not be searched. Rows without payloads only. Reads only.
    Change plan_reverse(VertexId x, VertexId w, bool insert) const
        requires std::is_same_v<Payload, NoPayload>
    {
        auto& self = derived();
        const std::span<const Entry> run = self.delta.run(self.run_slot(x));
        return plan_reverse_in_run(
            x, w, insert, run,
            static_cast<std::uint64_t>(self.lower_bound_in_run(run, w) - run.begin()));
    }

    // The same, told x's run and the position of its first entry not below w.
    Change plan_reverse_in_run(VertexId x, VertexId w, bool insert, std::span<const Entry> run,
                               std::uint64_t position) const
        requires std::is_same_v<Payload, NoPayload>
    {
        const auto entry = run.begin() + static_cast<std::ptrdiff_t>(position);
        // An entry shows the arc as it was, unlike its base row: the change
        // returns the row to its base row.
        if (entry != run.end() && entry->neighbor == w) {
            return {Change::Kind::erase, true, !entry->insert, x, position, *entry};
        }
        return {Change::Kind::add, true, !insert, x, position, {w, insert, {}}};
    }

    // Allocates what committing the planned changes needs; changes no query.
    void reserve(const Change& change, std::uint64_t dirty_entries) {
        auto& self = derived();
        if ((change.kind == Change::Kind::add || change.kind == Change::Kind::replace) &&
            change.entry.insert) {
            self.payloads.make_room_for(change.entry.payload);
        }
        if (change.kind == Change::Kind::add) {
            self.ensure_run_state(change.row);
            self.delta.ensure_room(change.row, self.mutable_slot(change.row));
        }
        reserve_geometric(self.dirty, self.dirty.size() + dirty_entries);
    }

    // Applies a planned change whose room is reserved; allocates nothing.
    void commit(const Change& change) noexcept {
        auto& self = derived();
        if (change.kind == Change::Kind::none) return;
        RunSlot& slot = self.mutable_slot(change.row);
        std::uint32_t& insertions = self.mutable_insertions(change.row);
        const auto adds_arc = [&](const Entry& e) {
            return static_cast<std::uint32_t>(e.insert && !change.base_has);
        };
        switch (change.kind) {
            case Change::Kind::none:
                return;
            case Change::Kind::erase:
                self.delta.erase_at(slot, change.position);
                insertions -= adds_arc(change.entry);
                break;
            case Change::Kind::add:
                self.delta.insert_at(slot, change.position, change.entry);
                insertions += adds_arc(change.entry);
                break;
            case Change::Kind::replace: {
                Entry& entry = self.delta.pool[slot.offset + change.position];
                insertions = insertions - adds_arc(entry) + adds_arc(change.entry);
                entry = change.entry;
                break;
            }
        }
        self.list_dirty(change.row);
    }

    // Plans setting arc states (packed arcs, or packed arcs with payloads),
    // sorted by row then column with one state per arc: each touched row's run
    // is merged once with its states. The run that results holds an entry
    // exactly where the state differs from the base row, as a row update per
    // state would leave it. Changes nothing but `states`, from which it drops
    // all but the states that make an arc appear or disappear, so that the
    // opposite structure is planned for those only.
    template <class State>
    Rewrite plan_rows(std::vector<State>& states, PackedArcs packing) const {
        Rewrite rewrite;
        rewrite.entries.reserve(states.size());
        std::size_t toggled = 0;
        std::size_t next = 0;
        while (next < states.size()) {
            const VertexId x = packing.row(packed_arc(states[next]));
            std::size_t end = next;
            while (end < states.size() && packing.row(packed_arc(states[end])) == x) ++end;
            // Toggling states move towards the front, never past unread ones.
            toggled += plan_row<State>(x, std::span<const State>(states).subspan(next, end - next),
                                       packing, rewrite, states.data() + toggled);
            next = end;
        }
        states.resize(toggled);
        return rewrite;
    }

    // Allocates what committing the rewrite needs; changes no query.
    void reserve(const Rewrite& rewrite) {
        auto& self = derived();
        std::uint64_t growth = 0;
        std::uint64_t new_stretches = 0;
        std::uint64_t new_states = 0;
        for (const typename Rewrite::Row& row : rewrite.rows) {
            const std::uint64_t grows =
                BasicDeltaLog<Payload>::growth_for_run(self.run_slot(row.row), row.count);
            growth += grows;
            new_stretches += grows != 0;
            new_states += self.run_count(self.headers[row.row]) == 0;
        }
        for (const Entry& entry : rewrite.entries) {
            if (entry.insert) self.payloads.make_room_for(entry.payload);
        }
        self.runs.reserve(new_states);
        if (!self.delta.pool.empty())
            reserve_geometric(self.delta.pool, self.delta.pool.size() + growth);
        reserve_geometric(self.delta.stretches, self.delta.stretches.size() + new_stretches);
        reserve_geometric(self.dirty, self.dirty.size() + rewrite.rows.size());
    }

    // Writes a reserved rewrite; allocates nothing.
    void commit(Rewrite&& rewrite) noexcept {
        auto& self = derived();
        if (self.delta.pool.empty()) {
            // No vertex has a run or a stretch of the pool: the planned runs,
            // packed one after another, become the pool as they are.
            for (const typename Rewrite::Row& row : rewrite.rows) {
                self.take_run_state(row.row);
                self.mutable_slot(row.row) = {row.begin, static_cast<std::uint32_t>(row.count),
                                              static_cast<std::uint32_t>(row.count)};
                self.mutable_insertions(row.row) = row.new_arcs;
                self.delta.live += row.count;
                self.delta.reserved += row.count;
                self.delta.stretches.push_back({row.row, static_cast<std::uint32_t>(row.count)});
                self.list_dirty(row.row);
            }
            self.delta.pool = std::move(rewrite.entries);
            return;
        }
        const std::span<const Entry> entries = rewrite.entries;
        for (const typename Rewrite::Row& row : rewrite.rows) {
            self.take_run_state(row.row);
            const std::span<const Entry> run = entries.subspan(row.begin, row.count);
            self.delta.replace_run(row.row, self.mutable_slot(row.row), run);
            self.mutable_insertions(row.row) = row.new_arcs;
            self.list_dirty(row.row);
        }
    }

  private:
    Structure& derived() { return static_cast<Structure&>(*this); }
    const Structure& derived() const { return static_cast<const Structure&>(*this); }

    // Merges x's run with the states of its touched columns (ascending) into
    // the rewrite, keeping the new run only if some arc changes; copies the
    // states that make an arc appear or disappear to `toggling` and returns
    // their number.
    template <class State>
    std::size_t plan_row(VertexId x, std::span<const State> states, PackedArcs packing,
                         Rewrite& rewrite, State* toggling) const {
        auto& self = derived();
        const auto& header = self.headers[x];
        const std::span<const VertexId> base = self.base_row(header);
        const std::span<const Entry> run = self.delta.run(self.slot(header));
        UninitialisedTailArray<Entry>& entries = rewrite.entries;
        const std::uint64_t begin = entries.size();
        auto base_position = base.begin();
        std::size_t i = 0;
        std::size_t toggled = 0;
        bool changed = false;
        std::int64_t new_arcs = self.run_insertions(header);
        for (const State& state : states) {
            const std::uint64_t arc = packed_arc(state);
            const VertexId w = packing.column(arc);
            const bool insert = PackedArcs::insert(arc);
            const Payload payload = arc_payload(state);
            while (i < run.size() && run[i].neighbor < w) entries.push_back(run[i++]);
            base_position = std::lower_bound(base_position, base.end(), w);
            const bool base_has = base_position != base.end() && *base_position == w;
            const Payload base_payload =
                base_has
                    ? self.payloads.at(header.base_offset +
                                       static_cast<std::uint64_t>(base_position - base.begin()))
                    : Payload{};
            bool present = base_has;
            Payload current = base_payload;
            if (i < run.size() && run[i].neighbor == w) {
                present = run[i].insert;
                current = run[i].payload;
                new_arcs -= present && !base_has;
                ++i;
            }
            if (present != insert) toggling[toggled++] = state;
            changed = changed || present != insert || (insert && !(current == payload));
            if (insert != base_has || (insert && !(base_payload == payload))) {
                entries.push_back({w, insert, payload});
                new_arcs += insert && !base_has;
            }
        }
        if (!changed) {
            entries.resize(begin);
            return 0;
        }
        entries.append(run.subspan(i));
        rewrite.rows.push_back(
            {x, begin, entries.size() - begin, static_cast<std::uint32_t>(new_arcs)});
        return toggled;
    }
};

// Plans a directed graph's in-rows for the arcs (packed, sorted by source then
// target) whose presence the out-rows' plan changes; consumes the arcs.
template <class In>
RunRewrite plan_in_rows(const In& in, std::vector<std::uint64_t>&& arcs, PackedArcs packing) {
    for (std::uint64_t& arc : arcs) arc = packing.transposed(arc);
    // Already ordered by source within each target: a stable sort by target
    // alone orders by target, then source.
    stable_sort_by_bits(arcs, packing.bits + 1, 2 * packing.bits + 1);
    RunRewrite rewrite = in.plan_rows(arcs, packing);
    std::vector<std::uint64_t>().swap(arcs);
    return rewrite;
}

// Writes planned rewrites of a graph's structures (in is null for an
// undirected graph): room for all of them first, so that a failed allocation
// leaves every row as it was.
template <class Out, class In>
void commit_rewrites(Out& out, typename Out::Rewrite&& out_rewrite, In* in,
                     RunRewrite&& in_rewrite) {
    out.reserve(out_rewrite);
    if (in != nullptr) in->reserve(in_rewrite);
    out.commit(std::move(out_rewrite));
    if (in != nullptr) in->commit(std::move(in_rewrite));
}

}  // namespace quillmarsh
