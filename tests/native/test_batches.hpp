// Tiny graphs and batches written as lists of records, for the native tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh::test_support {

struct Record {
    VertexId u;
    VertexId v;
    bool insert;
};

inline UpdateBatch make_batch(const std::vector<Record>& records) {
    UpdateBatch batch;
    for (const Record& r : records) {
        if (r.insert) {
            batch.add(r.u, r.v);
        } else {
            batch.remove(r.u, r.v);
        }
    }
    return batch;
}

inline DynamicGraph make_graph(std::uint64_t n, bool directed, const std::vector<Record>& edges) {
    DynamicGraph graph(n, directed);
    graph.apply(make_batch(edges));
    return graph;
}

// Mixed records on ids 0 to max_id: about three insertions to two removals,
// and one self-loop in self_loop_one_in records.
template <class Rng>
UpdateBatch random_batch(Rng& rng, VertexId max_id, std::size_t records,
                         unsigned self_loop_one_in) {
    UpdateBatch batch;
    std::uniform_int_distribution<VertexId> pick(0, max_id);
    for (std::size_t i = 0; i < records; ++i) {
        const VertexId u = pick(rng);
        const VertexId v = rng() % self_loop_one_in == 0 ? u : pick(rng);
        if (rng() % 5 < 3) {
            batch.add(u, v);
        } else {
            batch.remove(u, v);
        }
    }
    return batch;
}

}  // namespace quillmarsh::test_support
