// What the k-core repairs read and write of one vertex, together in one cache
// line of its own. With the cache cold (other work runs between batches), a
// vertex the repair moves costs one miss rather than one per array; walks
// that need only core numbers read the analytic's denser array of them.
#pragma once

#include <cstdint>

#include "analytics/components_forest.hpp"
#include "analytics/support/pass_stamp.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh::kcore {

inline constexpr VertexId no_vertex = 0xFFFFFFFFu;

// Its place in its level of the kept peeling order.
struct OrderPlace {
    std::uint64_t label = 0;  // rises along each level
    VertexId prev = no_vertex;
    VertexId next = no_vertex;
};

// The counts the kept order keeps true.
struct CoreCounts {
    std::uint32_t core = 0;  // equals the analytic's core number while the order is kept
    // Neighbours at or after it in the order (itself for a self-loop), at
    // most its core number: deg+ of order-based core maintenance.
    std::uint32_t remaining_degree = 0;
    // Neighbours with a core number at least its own (itself for a
    // self-loop): it keeps its core k only while k of them remain (the
    // max-core degree of the traversal algorithms).
    std::uint32_t max_core_degree = 0;
};

// Where its changed edges of the batch start among the batch view's pending
// entries, and how many of them, and of those insertions, are not settled.
struct PendingRange {
    std::uint32_t first = 0;
    std::uint32_t left = 0;
    std::uint32_t insertions_left = 0;
};

// An insertion walk's counts and arcs at a visited vertex.
struct InsertionVisit {
    // Its candidate neighbours before it (deg* of order-based maintenance).
    std::uint32_t candidate_degree = 0;
    // Its arcs in (a list through the walk's arcs) and out (a range).
    std::uint32_t first_in = 0;
    std::uint32_t first_out = 0;
    std::uint32_t end_out = 0;
};

// The repair walk that last visited it, and its state in that walk.
struct WalkStamp {
    std::uint32_t mark = 0;
    std::uint8_t state = 0;
};

struct alignas(64) VertexRecord {
    OrderPlace place;
    CoreCounts counts;
    PendingRange pending;
    InsertionVisit visit;
    WalkStamp walk;
};
static_assert(sizeof(VertexRecord) == 64, "one cache line per vertex");

using VertexRecords = ScatteredVertexArray<VertexRecord>;

// A fresh stamp for WalkStamp::mark, so that no walk clears its marks.
inline std::uint32_t next_walk_stamp(PassStamp& stamps, VertexRecords& records) {
    return stamps.next([&] {
        for (VertexRecord& record : records) record.walk.mark = 0;
    });
}

}  // namespace quillmarsh::kcore
