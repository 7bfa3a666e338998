// The state each arc of a batch ends in: the last record that names an arc
// decides it, whatever the records before it said.
//
// Holds: arc states packed into 64 bits (PackedArcs), optionally with the
//   payload an insertion sets (PackedArcState), and final_arc_states, which
//   turns a batch's records into one state per arc, sorted by row then column.
// Cost: linear in the records (a radix sort), or a comparison sort where an
//   arc and a record's index do not fit in 64 bits together.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "graph/delta_log.hpp"
#include "graph/radix_sort.hpp"

namespace quillmarsh {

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

// An arc state with a payload: packed as PackedArcs packs it, with the payload
// an insertion sets.
template <class Payload>
struct PackedArcState {
    std::uint64_t arc;
    Payload payload;
};

inline std::uint64_t packed_arc(std::uint64_t arc) {
    return arc;
}
inline NoPayload arc_payload(std::uint64_t) {
    return {};
}
template <class Payload>
std::uint64_t packed_arc(const PackedArcState<Payload>& state) {
    return state.arc;
}
template <class Payload>
Payload arc_payload(const PackedArcState<Payload>& state) {
    return state.payload;
}

// Sorts packed arc states stably by arc, the insert bit aside.
inline void sort_by_arc(std::vector<std::uint64_t>& arcs, PackedArcs packing) {
    stable_sort_by_bits(arcs, 1, 2 * packing.bits + 1);
}

// The same for states with payloads. When an arc and a state's index fit in
// 64 bits together, the arcs are radix sorted with their indexes beside them,
// in time linear in the batch; otherwise by comparison.
template <class Payload>
void sort_by_arc(std::vector<PackedArcState<Payload>>& states, PackedArcs packing) {
    const unsigned arc_bits = 2 * packing.bits;
    const auto index_bits = static_cast<unsigned>(std::bit_width(states.size()));
    if (arc_bits + index_bits > 64) {
        std::stable_sort(states.begin(), states.end(),
                         [](const auto& a, const auto& b) { return (a.arc >> 1) < (b.arc >> 1); });
        return;
    }
    std::vector<std::uint64_t> keys(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        keys[i] = ((states[i].arc >> 1) << index_bits) | i;
    }
    stable_sort_by_bits(keys, index_bits, index_bits + arc_bits);
    std::vector<PackedArcState<Payload>> sorted(states.size());
    const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
    for (std::size_t i = 0; i < keys.size(); ++i) sorted[i] = states[keys[i] & index_mask];
    states.swap(sorted);
}

// The arcs the records name, each with the state its last record gives it,
// packed and sorted by row then column. A record names the arc u→v and, on an
// undirected graph, its mirror v→u too, at the same place in the order; a
// self-loop is one arc. state(record, row, column) packs one arc's state
// (a uint64_t, or a PackedArcState with the record's payload).
template <class State, class Record, class MakeState>
std::vector<State> final_arc_states(const std::vector<Record>& records, bool directed,
                                    PackedArcs packing, MakeState&& state) {
    std::vector<State> states;
    states.reserve(directed ? records.size() : 2 * records.size());
    for (const Record& record : records) {
        states.push_back(state(record, record.u, record.v));
        if (!directed && record.u != record.v) states.push_back(state(record, record.v, record.u));
    }
    sort_by_arc(states, packing);
    // Of equal arcs, the last holds the latest record's state.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i + 1 < states.size() &&
            (packed_arc(states[i]) >> 1) == (packed_arc(states[i + 1]) >> 1)) {
            continue;
        }
        states[kept++] = states[i];
    }
    states.resize(kept);
    return states;
}

}  // namespace quillmarsh
