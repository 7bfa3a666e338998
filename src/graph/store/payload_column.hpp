// The payloads of a structure's base rows, in an array beside the row arena.
//
// Holds: PayloadColumn<Payload>, at the arena's indexes; the weight column,
//   which narrows its values to 32 bits while every weight fits; the empty
//   column of rows without payloads.
// Preconditions: make_room_for(payload) before a write that must not
//   allocate brings in a payload.
// Cost: the weight column costs 4 bytes per arc until a weight needs more,
//   then 8; widening copies the column once.
#pragma once

#include <cstdint>
#include <utility>

#include "graph/delta_log.hpp"
#include "graph/growth.hpp"

namespace quillmarsh {

// The payloads of the arena's arcs, at the arena's indexes.
template <class Payload>
struct PayloadColumn {
    LargeArray<Payload> values;

    Payload at(std::uint64_t i) const { return values[i]; }
    void set(std::uint64_t i, const Payload& payload) { values[i] = payload; }
    void push_back(const Payload& payload) { values.push_back(payload); }
    void reserve(std::uint64_t n) { reserve_with_headroom(values, n); }
    void reserve_exact(std::uint64_t n) { values.reserve(n); }
    void resize(std::uint64_t n) { values.resize(n); }
    void swap(PayloadColumn& other) noexcept { values.swap(other.values); }
    std::uint64_t capacity_bytes() const { return values.capacity() * sizeof(Payload); }
    // An empty column that can take whatever this one holds.
    PayloadColumn empty_alike() const { return {}; }
    // Makes the column able to take payload; called where room is reserved.
    void make_room_for(const Payload&) {}
};

// Edge weights: 64-bit values, but most graphs' weights fit in 32 bits, and
// the column is the largest array of a weighted graph. It holds 32-bit values
// until a weight that needs more is about to enter the structure (the
// structure calls make_room_for where it reserves room for a change, so no
// write that must not fail allocates), and 64-bit values from then on.
template <>
struct PayloadColumn<std::uint64_t> {
    static constexpr std::uint64_t narrow_max = ~std::uint32_t{0};

    LargeArray<std::uint32_t> narrow;
    LargeArray<std::uint64_t> wide;
    bool is_wide = false;

    std::uint64_t at(std::uint64_t i) const { return is_wide ? wide[i] : narrow[i]; }
    void set(std::uint64_t i, std::uint64_t weight) {
        with_values([&](auto& values) { values[i] = narrowed(values, weight); });
    }
    void push_back(std::uint64_t weight) {
        with_values([&](auto& values) { values.push_back(narrowed(values, weight)); });
    }
    void reserve(std::uint64_t n) {
        with_values([&](auto& values) { reserve_with_headroom(values, n); });
    }
    void reserve_exact(std::uint64_t n) {
        with_values([&](auto& values) { values.reserve(n); });
    }
    void resize(std::uint64_t n) {
        with_values([&](auto& values) { values.resize(n); });
    }
    void swap(PayloadColumn& other) noexcept {
        narrow.swap(other.narrow);
        wide.swap(other.wide);
        std::swap(is_wide, other.is_wide);
    }
    std::uint64_t capacity_bytes() const {
        return narrow.capacity() * sizeof(std::uint32_t) + wide.capacity() * sizeof(std::uint64_t);
    }
    PayloadColumn empty_alike() const {
        PayloadColumn column;
        column.is_wide = is_wide;
        return column;
    }
    void make_room_for(std::uint64_t weight) {
        if (is_wide || weight <= narrow_max) return;
        LargeArray<std::uint64_t> widened;
        widened.reserve(narrow.capacity());
        widened.assign(narrow.begin(), narrow.end());
        wide.swap(widened);
        LargeArray<std::uint32_t>().swap(narrow);
        is_wide = true;
    }

  private:
    // Runs f on the array in use.
    template <class F>
    void with_values(F f) {
        if (is_wide) {
            f(wide);
        } else {
            f(narrow);
        }
    }
    // A weight as the array in use holds it (make_room_for saw to it that
    // it fits).
    template <class Values>
    static typename Values::value_type narrowed(const Values&, std::uint64_t weight) {
        return static_cast<typename Values::value_type>(weight);
    }
};

// Rows without payloads store nothing beside the arena.
template <>
struct PayloadColumn<NoPayload> {
    NoPayload at(std::uint64_t) const { return {}; }
    void set(std::uint64_t, NoPayload) {}
    void push_back(NoPayload) {}
    void reserve(std::uint64_t) {}
    void reserve_exact(std::uint64_t) {}
    void resize(std::uint64_t) {}
    void swap(PayloadColumn&) noexcept {}
    std::uint64_t capacity_bytes() const { return 0; }
    PayloadColumn empty_alike() const { return {}; }
    void make_room_for(NoPayload) {}
};

}  // namespace quillmarsh
