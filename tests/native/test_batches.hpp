// Tiny graphs and batches written as lists of records, for the native tests.
#pragma once

#include <cstdint>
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

}  // namespace quillmarsh::test_support
