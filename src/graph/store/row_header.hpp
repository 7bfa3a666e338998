// A vertex's row header, and where the state of its run of pending changes
// lives: in the header (RunsInHeader) or in a table that only rows with a run
// use (RunsInTable).
//
// Holds: RowHeader and CompactRowHeader; the two run placements, each a value
//   type with one interface, which the adjacency structure takes as a
//   parameter instead of branching on where a run lives.
// Cost: RunsInHeader, 32-byte headers, a row's run found with its base row;
//   RunsInTable, 16-byte headers and one more load to find a run, for graphs
//   whose memory counts more than the speed of a change (the weighted graph).
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "graph/delta_log.hpp"
#include "graph/growth.hpp"
#include "graph/invariant_check.hpp"
#include "graph/store/batched_search.hpp"

namespace quillmarsh {

// Everything one vertex's row needs to be found: 32 bytes, two to a cache line.
struct RowHeader {
    std::uint64_t base_offset : 62 = 0;  // first neighbour of the base row in the arena
    // Whether the row is on the list of rows changed since the last merge, so
    // that the list names each row once and never needs sorting.
    std::uint64_t listed : 1 = 0;
    // Whether the vertex is on the list of rows placed in the arena, which
    // then names it once.
    std::uint64_t placed : 1 = 0;
    std::uint32_t base_length = 0;
    // Entries of the run that add an arc absent from the base row (the others
    // delete an arc or change its payload).
    std::uint32_t run_insertions = 0;
    RunSlot run;
};

// A row header whose run state sits in the run table: 16 bytes, four to a
// cache line.
struct CompactRowHeader {
    static constexpr std::uint32_t no_run = ~std::uint32_t{0};

    std::uint64_t base_offset : 62 = 0;  // first neighbour of the base row in the arena
    std::uint64_t listed : 1 = 0;        // as in RowHeader
    std::uint64_t placed : 1 = 0;        // as in RowHeader
    std::uint32_t base_length = 0;
    std::uint32_t run = no_run;  // the row's state in the run table, or no_run
};
static_assert(sizeof(CompactRowHeader) == 16);

// Runs whose state sits in each row's header: every row has a state, so there
// is nothing to take, reserve or give back.
struct RunsInHeader {
    using Header = RowHeader;
    // Pool compaction leaves each run the room its stretch had.
    static constexpr bool keeps_room = true;

    const RunSlot& slot(const Header& header) const { return header.run; }
    std::uint32_t insertions(const Header& header) const { return header.run_insertions; }
    // The run and insertion count of a row with a state.
    RunSlot& mutable_slot(Header& header) noexcept { return header.run; }
    std::uint32_t& mutable_insertions(Header& header) noexcept { return header.run_insertions; }
    // The run of a row, or `none` for a row without a state.
    RunSlot& slot_or(Header& header, RunSlot&) noexcept { return header.run; }

    void reserve(std::uint64_t) {}
    void ensure(Header&, VertexId) {}
    void take(Header&, VertexId) noexcept {}
    template <class Log>
    void release(Header& header, Log& delta) noexcept {
        delta.clear_run(header.run);
        header.run_insertions = 0;
    }
    // Forgets every row's run (the pool is dropped whole).
    void forget(Header& header) noexcept {
        header.run = RunSlot{};
        header.run_insertions = 0;
    }
    void release_all() noexcept {}
    bool none_in_use() const { return true; }
    void prefetch(const Header&) const {}
    std::uint64_t memory_bytes() const { return 0; }
    void check(const Header&, std::uint64_t, std::uint64_t&) const {}
    void check_states(std::uint64_t) const {}
};

// Runs whose state sits in a table beside compact headers, taken by a row
// when it gains a run and chained on a free list when it loses it.
struct RunsInTable {
    using Header = CompactRowHeader;
    static constexpr std::uint32_t no_run = CompactRowHeader::no_run;
    // Pool compaction shrinks every run to its entries.
    static constexpr bool keeps_room = false;

    // The run of pending changes of one row.
    struct State {
        RunSlot slot;
        std::uint32_t insertions = 0;  // as RowHeader::run_insertions
        VertexId owner = 0;            // the row; in a free state, the next free state
    };

    // States of the rows with a run, and a chain of free ones.
    std::vector<State> states;
    std::uint32_t free_states = no_run;
    std::uint64_t in_use = 0;

    const RunSlot& slot(const Header& header) const {
        static constexpr RunSlot none{};
        return header.run == no_run ? none : states[header.run].slot;
    }
    std::uint32_t insertions(const Header& header) const {
        return header.run == no_run ? 0 : states[header.run].insertions;
    }
    RunSlot& mutable_slot(Header& header) noexcept { return states[header.run].slot; }
    std::uint32_t& mutable_insertions(Header& header) noexcept {
        return states[header.run].insertions;
    }
    RunSlot& slot_or(Header& header, RunSlot& none) noexcept {
        return header.run == no_run ? none : states[header.run].slot;
    }

    // Room for n more states, so that taking them allocates nothing.
    void reserve(std::uint64_t n) {
        if (states.size() + n >= no_run) throw std::bad_alloc();
        reserve_geometric(states, states.size() + n);
    }

    // Gives row x a state (empty) if it has none; may allocate.
    void ensure(Header& header, VertexId x) {
        if (header.run != no_run) return;
        reserve(1);
        take(header, x);
    }

    // Gives row x a state (empty) if it has none, from a free one or from
    // reserved room.
    void take(Header& header, VertexId x) noexcept {
        if (header.run != no_run) return;
        ++in_use;
        if (free_states != no_run) {
            header.run = free_states;
            free_states = states[free_states].owner;
            states[header.run] = State{{}, 0, x};
        } else {
            header.run = static_cast<std::uint32_t>(states.size());
            states.push_back(State{{}, 0, x});
        }
    }

    // Drops the row's run, if it has one; its pool stretch becomes garbage.
    template <class Log>
    void release(Header& header, Log& delta) noexcept {
        if (header.run == no_run) return;
        State& state = states[header.run];
        delta.clear_run(state.slot);
        state.insertions = 0;
        state.owner = free_states;
        free_states = header.run;
        header.run = no_run;
        --in_use;
    }
    void forget(Header& header) noexcept { header.run = no_run; }

    // Gives the table back once no row has a run.
    void release_all() noexcept {
        std::vector<State>().swap(states);
        free_states = no_run;
        in_use = 0;
    }
    bool none_in_use() const { return in_use == 0; }
    // Whether the table holds no state: given back, or never taken.
    bool empty() const { return states.empty(); }

    void prefetch(const Header& header) const {
        if (header.run != no_run) prefetch_line(&states[header.run]);
    }
    std::uint64_t memory_bytes() const { return states.capacity() * sizeof(State); }

    // Checks row x's state, counting it in `held`.
    void check(const Header& header, std::uint64_t x, std::uint64_t& held) const {
        if (header.run == no_run) return;
        require(header.run < states.size() && states[header.run].owner == x,
                "run state of another row");
        ++held;
    }
    // Checks that the rows' states (held of them) and the free chain account
    // for the table.
    void check_states(std::uint64_t held) const {
        std::uint64_t free = 0;
        for (std::uint32_t i = free_states; i != no_run; i = states[i].owner) {
            require(i < states.size() && ++free <= states.size(), "free run states broken");
        }
        require(held + free == states.size() && held == in_use, "run states lost");
    }
};

}  // namespace quillmarsh
