// A set of 64-bit edge keys for one batch at a time.
//
// Holds: open addressing with linear probing, emptied in constant time by a
// generation stamp per slot.
// Cost: O(1) expected per operation at a load of at most one half; reset is
// O(1) except when the table grows or, once in 2^32 batches, the stamps wrap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "analytics/support/pass_stamp.hpp"

namespace quillmarsh {

// Open-addressing set of 64-bit edge keys, emptied in constant time: a slot is
// occupied exactly when its stamp equals the current generation, so starting a
// new batch only bumps the generation. Keys are never removed; a batch of m
// updates adds at most m keys to at least 2m + 1 slots, keeping the load at or
// below one half.
struct EdgeKeySet {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> stamps;
    std::uint64_t mask = 0;
    PassStamp generation;  // a stamp per batch: a slot is occupied in the batch of its stamp

    void reset(std::uint64_t updates) {
        std::uint64_t capacity = 8;
        while (capacity < 2 * updates + 1) capacity *= 2;
        if (keys.size() < capacity) {
            keys.assign(capacity, 0);
            stamps.assign(capacity, 0);
            mask = capacity - 1;
            generation.reset();
        }
        generation.next([&] { std::fill(stamps.begin(), stamps.end(), 0); });
    }

    bool contains(std::uint64_t key) const {
        for (std::uint64_t slot = hash(key) & mask; stamps[slot] == generation.last();
             slot = (slot + 1) & mask) {
            if (keys[slot] == key) return true;
        }
        return false;
    }

    void add_key(std::uint64_t key) {
        std::uint64_t slot = hash(key) & mask;
        while (stamps[slot] == generation.last()) {
            if (keys[slot] == key) return;
            slot = (slot + 1) & mask;
        }
        keys[slot] = key;
        stamps[slot] = generation.last();
    }

    // SplitMix64 finaliser: neighbouring edge keys land in unrelated slots.
    static std::uint64_t hash(std::uint64_t key) {
        std::uint64_t z = key + 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

}  // namespace quillmarsh
