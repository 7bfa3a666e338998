// Pending changes of one adjacency structure: one sorted run per vertex inside a
// single shared pool.
//
// A run that fills up is relocated to the end of the pool with doubled capacity;
// the stretch it leaves behind is garbage until the pool is compacted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/update_batch.hpp"

namespace quillmarsh {

struct DeltaEntry {
    VertexId neighbor;
    bool insert;
};

struct DeltaSlot {
    static constexpr std::uint64_t no_run = ~std::uint64_t{0};

    std::uint64_t offset = no_run;
    std::uint64_t count = 0;
    std::uint64_t capacity = 0;
};

struct DeltaLog {
    std::vector<DeltaSlot> slots;
    std::vector<DeltaEntry> pool;
    std::uint64_t live = 0;

    std::span<const DeltaEntry> run(std::uint64_t x) const {
        if (x >= slots.size() || slots[x].count == 0) return {};
        return {pool.data() + slots[x].offset, slots[x].count};
    }

    // Fraction of the pool that belongs to no run.
    double waste() const {
        return 1.0 - static_cast<double>(live) / static_cast<double>(pool.size());
    }

    // Makes room for one more entry in x's run, relocating it when it is full.
    // Entry positions within the run are unchanged.
    void ensure_room(VertexId x) {
        DeltaSlot& slot = slots[x];
        if (slot.count + 1 <= slot.capacity) return;
        const std::uint64_t capacity = std::max(2 * slot.capacity, slot.count + 1);
        const std::uint64_t offset = pool.size();
        pool.resize(offset + capacity);
        if (slot.count != 0) {
            std::copy_n(pool.begin() + slot.offset, slot.count, pool.begin() + offset);
        }
        slot.offset = offset;
        slot.capacity = capacity;
    }

    // Inserts entry at position of x's run; the run must have room.
    void insert_at(VertexId x, std::uint64_t position, DeltaEntry entry) noexcept {
        DeltaSlot& slot = slots[x];
        auto begin = pool.begin() + slot.offset;
        std::copy_backward(begin + position, begin + slot.count, begin + slot.count + 1);
        begin[position] = entry;
        ++slot.count;
        ++live;
    }

    void erase_at(VertexId x, std::uint64_t position) noexcept {
        DeltaSlot& slot = slots[x];
        auto begin = pool.begin() + slot.offset;
        std::copy(begin + position + 1, begin + slot.count, begin + position);
        --slot.count;
        --live;
    }

    // Pool entries that replacing x's run by one of count entries appends: none
    // while the run's stretch has room, else a stretch of doubled capacity.
    std::uint64_t growth_for_run(VertexId x, std::uint64_t count) const {
        const DeltaSlot& slot = slots[x];
        return count <= slot.capacity ? 0 : std::max(2 * slot.capacity, count);
    }

    // Replaces x's run by entries (strictly ascending); the pool must have
    // capacity for growth_for_run(x, entries.size()) more entries.
    void replace_run(VertexId x, std::span<const DeltaEntry> entries) noexcept {
        DeltaSlot& slot = slots[x];
        const std::uint64_t growth = growth_for_run(x, entries.size());
        if (growth != 0) {
            slot.offset = pool.size();
            slot.capacity = growth;
            pool.resize(pool.size() + growth);
        }
        std::copy(entries.begin(), entries.end(), pool.begin() + slot.offset);
        live = live - slot.count + entries.size();
        slot.count = entries.size();
    }

    // Drops x's run; its pool stretch becomes garbage.
    void clear_run(VertexId x) noexcept {
        live -= slots[x].count;
        slots[x] = DeltaSlot{};
    }

    // Moves every run to the front of a pool sized exactly for the live entries.
    void compact_pool() {
        if (live == 0) {
            std::vector<DeltaEntry>().swap(pool);
            std::fill(slots.begin(), slots.end(), DeltaSlot{});
            return;
        }
        std::vector<DeltaEntry> packed;
        packed.reserve(live);
        for (DeltaSlot& slot : slots) {
            if (slot.count == 0) {
                slot = DeltaSlot{};
                continue;
            }
            const std::uint64_t offset = packed.size();
            packed.insert(packed.end(), pool.begin() + slot.offset,
                          pool.begin() + slot.offset + slot.count);
            slot.offset = offset;
            slot.capacity = slot.count;
        }
        pool.swap(packed);
    }
};

}  // namespace quillmarsh
