// Pending changes of one adjacency structure: one sorted run per vertex inside a
// single shared pool. An entry may carry a payload beside its neighbour (the
// weight an insertion sets); the unweighted graph's entries carry none.
//
// A run that fills up is relocated to the end of the pool with doubled capacity;
// the stretch it leaves behind is garbage until the pool is compacted. The log
// records every stretch it hands out, in pool order, with the vertex it went
// to, so that compaction slides the live runs toward the front of the pool in
// one pass over the stretches, never over the whole vertex set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/growth.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

// The payload of rows that carry nothing beside their neighbour ids: it takes
// no room and every two are equal.
struct NoPayload {
    friend constexpr bool operator==(NoPayload, NoPayload) { return true; }
};

template <class Payload>
struct BasicDeltaEntry {
    VertexId neighbor;
    bool insert;
    [[no_unique_address]] Payload payload{};  // meaningful in an insertion only
};

using DeltaEntry = BasicDeltaEntry<NoPayload>;
static_assert(sizeof(DeltaEntry) == 8);

// Where one vertex's run sits in the pool. A run never holds more entries than
// the vertex count, so 32-bit counts suffice: a graph of 2^32 vertices cannot
// hold its per-vertex arrays in memory.
struct RunSlot {
    static constexpr std::uint64_t no_run = ~std::uint64_t{0};

    std::uint64_t offset = no_run;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

template <class Payload>
struct BasicDeltaLog {
    using Entry = BasicDeltaEntry<Payload>;

    UninitialisedTailArray<Entry> pool;
    std::uint64_t live = 0;
    // Pool entries inside the stretches that runs hold, used or not; the rest
    // of the pool is garbage.
    std::uint64_t reserved = 0;
    // The stretches of the pool, one after another from its start: each
    // vertex's current stretch and the garbage ones it left.
    struct Stretch {
        VertexId owner;
        std::uint32_t capacity;
    };
    std::vector<Stretch> stretches;

    std::span<const Entry> run(const RunSlot& slot) const {
        if (slot.count == 0) return {};
        return {pool.data() + slot.offset, slot.count};
    }

    // Fraction of the pool that belongs to no run.
    double waste() const {
        return 1.0 - static_cast<double>(live) / static_cast<double>(pool.size());
    }

    // Fraction of the pool in stretches that no run holds: what compaction
    // reclaims when it leaves each run its room.
    double garbage() const {
        return 1.0 - static_cast<double>(reserved) / static_cast<double>(pool.size());
    }

    // Makes room for one more entry in x's run, relocating it when it is full.
    // Entry positions within the run are unchanged, and so is every query.
    void ensure_room(VertexId x, RunSlot& slot) {
        if (slot.count + std::uint64_t{1} <= slot.capacity) return;
        const std::uint64_t capacity = std::max<std::uint64_t>(2 * std::uint64_t{slot.capacity},
                                                               slot.count + std::uint64_t{1});
        // Most relocations find room on the stretch list: only a full list
        // calls out to grow.
        if (stretches.size() == stretches.capacity()) {
            reserve_geometric(stretches, stretches.size() + 1);
        }
        const std::uint64_t offset = pool.size();
        pool.resize(offset + capacity);
        stretches.push_back({x, static_cast<std::uint32_t>(capacity)});
        if (slot.count != 0) {
            std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(slot.offset), slot.count,
                        pool.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        reserved += capacity - slot.capacity;
        slot.offset = offset;
        slot.capacity = static_cast<std::uint32_t>(capacity);
    }

    // Inserts entry at position of a run that has room.
    void insert_at(RunSlot& slot, std::uint64_t position, Entry entry) noexcept {
        const auto begin = pool.begin() + static_cast<std::ptrdiff_t>(slot.offset);
        std::copy_backward(begin + static_cast<std::ptrdiff_t>(position), begin + slot.count,
                           begin + slot.count + 1);
        begin[static_cast<std::ptrdiff_t>(position)] = entry;
        ++slot.count;
        ++live;
    }

    void erase_at(RunSlot& slot, std::uint64_t position) noexcept {
        const auto begin = pool.begin() + static_cast<std::ptrdiff_t>(slot.offset);
        std::copy(begin + static_cast<std::ptrdiff_t>(position) + 1, begin + slot.count,
                  begin + static_cast<std::ptrdiff_t>(position));
        --slot.count;
        --live;
    }

    // Pool entries that replacing a run by one of count entries appends: none
    // while the run's stretch has room, else a stretch of doubled capacity.
    static std::uint64_t growth_for_run(const RunSlot& slot, std::uint64_t count) {
        return count <= slot.capacity
                   ? 0
                   : std::max<std::uint64_t>(2 * std::uint64_t{slot.capacity}, count);
    }

    // Replaces x's run by entries (strictly ascending); the pool must have
    // capacity for growth_for_run(slot, entries.size()) more entries and the
    // stretch list for one more stretch.
    void replace_run(VertexId x, RunSlot& slot, std::span<const Entry> entries) noexcept {
        const std::uint64_t growth = growth_for_run(slot, entries.size());
        if (growth != 0) {
            reserved += growth - slot.capacity;
            stretches.push_back({x, static_cast<std::uint32_t>(growth)});
            slot.offset = pool.size();
            slot.capacity = static_cast<std::uint32_t>(growth);
            pool.resize(pool.size() + growth);
        }
        std::copy(entries.begin(), entries.end(),
                  pool.begin() + static_cast<std::ptrdiff_t>(slot.offset));
        live = live - slot.count + entries.size();
        slot.count = static_cast<std::uint32_t>(entries.size());
    }

    // Drops a run; its pool stretch becomes garbage.
    void clear_run(RunSlot& slot) noexcept {
        live -= slot.count;
        reserved -= slot.capacity;
        slot = RunSlot{};
    }

    // Calls f(x) for every vertex x with a run, in pool order; slot_of(x) is
    // x's slot.
    template <class SlotOf, class F>
    void for_each_run_owner(SlotOf&& slot_of, F&& f) const {
        std::uint64_t offset = 0;
        for (const Stretch& stretch : stretches) {
            const RunSlot& slot = slot_of(stretch.owner);
            if (slot.offset == offset && slot.count != 0) f(stretch.owner);
            offset += stretch.capacity;
        }
    }

    // Slides every run, in pool order, to the front of the pool, each with room
    // for its entries only or, with keep_room, with the room its stretch had,
    // and drops the garbage between them; slot_of(x) is x's slot; on_empty(x)
    // drops the run of a vertex whose run is empty. Keeping the room spares
    // the runs a relocation at their next change, each of which would leave
    // garbage behind at once. One pass over the stretches and the pool, never
    // over the vertex set, and no new pool: the pool keeps its capacity for
    // the runs that outgrow their stretch later, unless nothing is left in it.
    template <class SlotOf, class OnEmpty>
    void compact_pool(SlotOf&& slot_of, OnEmpty&& on_empty, bool keep_room = false) {
        constexpr std::size_t slots_ahead = 16;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < stretches.size(); ++i) {
            if (i + slots_ahead < stretches.size()) {
                __builtin_prefetch(&slot_of(stretches[i + slots_ahead].owner));
            }
            const Stretch stretch = stretches[i];
            RunSlot& slot = slot_of(stretch.owner);
            // Only the owner's current stretch is live: its run starts there.
            // Runs already moved sit below from, so no later stretch matches them.
            if (slot.capacity != 0 && slot.offset == from) {
                if (slot.count == 0) {
                    on_empty(stretch.owner);
                } else {
                    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(from), slot.count,
                                pool.begin() + static_cast<std::ptrdiff_t>(to));
                    slot.offset = to;
                    if (!keep_room) slot.capacity = slot.count;
                    stretches[kept++] = {stretch.owner, slot.capacity};
                    to += slot.capacity;
                }
            }
            from += stretch.capacity;
        }
        stretches.resize(kept);
        pool.resize(to);
        reserved = to;
        if (to == 0) {
            UninitialisedTailArray<Entry>().swap(pool);
            std::vector<Stretch>().swap(stretches);
        }
    }
};

using DeltaLog = BasicDeltaLog<NoPayload>;

}  // namespace quillmarsh
