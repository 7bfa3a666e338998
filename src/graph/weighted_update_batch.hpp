// Ordered batches of weighted edge changes for the weighted graph.
//
// The weighted twin of UpdateBatch: a plain container that checks, merges and
// reorders nothing. `add` and `update` append the same record (set the edge's
// weight); `remove` appends a record with weight 0. Whoever applies the batch
// decides what each record means, strictly in array order; timestamps are
// carried for the caller and never read.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/update_batch.hpp"

namespace quillmarsh {

struct WeightedEdgeUpdate {
    VertexId u;
    VertexId v;
    std::uint64_t weight;
    bool insert;
    std::uint64_t timestamp;
};

class WeightedUpdateBatch {
  public:
    void add(VertexId u, VertexId v, std::uint64_t weight, std::uint64_t timestamp = 0) {
        updates_.push_back({u, v, weight, true, timestamp});
    }
    void update(VertexId u, VertexId v, std::uint64_t weight, std::uint64_t timestamp = 0) {
        add(u, v, weight, timestamp);
    }
    void remove(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
        updates_.push_back({u, v, 0, false, timestamp});
    }
    const std::vector<WeightedEdgeUpdate>& updates() const { return updates_; }
    bool empty() const { return updates_.empty(); }

  private:
    std::vector<WeightedEdgeUpdate> updates_;
};

}  // namespace quillmarsh
