// Ordered batches of edge insertions and deletions for the unweighted graph.
//
// A batch is a plain container: it checks nothing, merges nothing and never
// reorders its records. Whoever applies it decides what each record means,
// strictly in array order; timestamps are carried for the caller and never read.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmarsh {

using VertexId = std::uint32_t;

struct EdgeUpdate {
    VertexId u;
    VertexId v;
    bool insert;
    std::uint64_t timestamp;
};

class UpdateBatch {
  public:
    void add(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
        updates_.push_back({u, v, true, timestamp});
    }
    void remove(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
        updates_.push_back({u, v, false, timestamp});
    }
    // Room for this many records in all, for callers that know the count.
    void reserve(std::size_t records) { updates_.reserve(records); }
    const std::vector<EdgeUpdate>& updates() const { return updates_; }
    bool empty() const { return updates_.empty(); }

  private:
    std::vector<EdgeUpdate> updates_;
};

}  // namespace quillmarsh
