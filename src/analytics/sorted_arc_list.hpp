// A graph's arcs as one array in ascending (tail, head) order, kept beside the
// graph for an analytic that reads most of them at once.
//
// Maintains: every arc tail -> head with tail != head of a directed graph, or
// every edge {tail, head} with tail < head of an undirected one, sorted, as the
// graph held them after the write it was last told of.
// Preconditions: the list speaks for the graph only while the graph's write
// count stands where the owner last saw it; the owner tells it each batch it
// writes (note) and asks current() before trusting it.
// Cost: 8 bytes per arc. A noted batch costs O(1) per record; the records wait
// until the next pass, which settles them by a radix sort (linear) and merges
// them in as it reads the list, in place. Building from the graph reads every
// row once. Ids of noted records must be below 2^31, or the list is dropped.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/final_edge_states.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

class SortedArcList {
  public:
    // An arc as one sortable key: the tail in the high half.
    static constexpr std::uint64_t key(VertexId tail, VertexId head) {
        return std::uint64_t{tail} << 32 | head;
    }
    static constexpr VertexId tail(std::uint64_t key) { return static_cast<VertexId>(key >> 32); }
    static constexpr VertexId head(std::uint64_t key) { return static_cast<VertexId>(key); }

    // Whether the list holds the graph's arcs as of the write count `writes`.
    bool current(std::uint64_t writes) const { return built_ && writes_ == writes; }

    // Reads every row of the graph afresh.
    template <class Graph>
    void build(const Graph& graph) {
        keys_.clear();
        pending_.clear();
        largest_id_ = 0;
        directed_ = graph.directed();
        const std::uint64_t n = graph.vertex_count();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto tail = static_cast<VertexId>(i);
            graph.for_each_out_neighbor(tail, [&](VertexId head) {
                if (directed_ ? head != tail : head > tail) keys_.push_back(key(tail, head));
            });
        }
        built_ = true;
        writes_ = graph.writes();
    }

    // Takes note of a batch the graph has just applied, which moved its write
    // count from `writes_before` to `writes_after`. A list that was not
    // current before the batch stays out of date. Records wait for the next
    // pass; when more of them wait than the list holds arcs, the list is
    // dropped instead, since building it anew then costs no more.
    void note(const UpdateBatch& batch, std::uint64_t writes_before, std::uint64_t writes_after) {
        if (!current(writes_before) ||
            pending_.size() + batch.updates().size() > keys_.size() + 4096) {
            drop();
            return;
        }
        for (const EdgeUpdate& update : batch.updates()) {
            if (update.u == update.v) continue;
            // The waiting records are settled with ids packed in 31 bits.
            if (std::max(update.u, update.v) > max_packed_id) {
                drop();
                return;
            }
            const bool swap = !directed_ && update.u > update.v;
            pending_.push_back(swap ? EdgeUpdate{update.v, update.u, update.insert, 0} : update);
            largest_id_ = std::max({largest_id_, update.u, update.v});
        }
        writes_ = writes_after;
    }

    // Calls visit(key) for every arc of the list in ascending order, bringing
    // the waiting records in on the way: the last record of an arc says
    // whether the graph holds it. The list is rewritten in place as it is
    // read; an arc that an insertion would overwrite before it is read waits
    // in a short queue (as long as the insertions' lead over the removals).
    template <class Visit>
    void for_each(Visit&& visit) {
        settle_pending();
        const std::size_t old_size = keys_.size();
        std::size_t read = 0;
        std::size_t write = 0;
        std::size_t change = 0;
        carried_.clear();
        std::size_t carried_first = 0;
        const auto emit = [&](std::uint64_t arc) {
            if (write >= old_size) {
                keys_.push_back(arc);
            } else {
                if (write == read) carried_.push_back(keys_[read++]);
                keys_[write] = arc;
            }
            ++write;
            visit(arc);
        };
        for (;;) {
            if (carried_first == carried_.size()) {
                carried_.clear();
                carried_first = 0;
                // No arc waits: copy down the arcs before the next change.
                const std::uint64_t next_change =
                    change < changes_.size() ? changes_[change].arc : ~std::uint64_t{0};
                for (; read < old_size && keys_[read] < next_change; ++read, ++write) {
                    keys_[write] = keys_[read];
                    visit(keys_[write]);
                }
            }
            const bool has_old = carried_first < carried_.size() || read < old_size;
            if (!has_old && change == changes_.size()) break;
            const std::uint64_t old = carried_first < carried_.size() ? carried_[carried_first]
                                      : has_old                       ? keys_[read]
                                                                      : 0;
            const auto take_old = [&] {
                if (carried_first < carried_.size()) {
                    ++carried_first;
                } else {
                    ++read;
                }
            };
            if (change == changes_.size() || (has_old && old < changes_[change].arc)) {
                take_old();
                emit(old);
            } else if (has_old && old == changes_[change].arc) {
                take_old();
                if (changes_[change++].insert) emit(old);
            } else {
                if (changes_[change].insert) emit(changes_[change].arc);
                ++change;
            }
        }
        keys_.resize(write);
    }

  private:
    static constexpr VertexId max_packed_id = (VertexId{1} << 31) - 1;

    // An arc named by waiting records, and whether the last of them inserts it.
    struct Change {
        std::uint64_t arc;
        bool insert;
    };

    // The waiting records as one change per arc, in arc order.
    void settle_pending() {
        changes_.clear();
        if (pending_.empty()) return;
        const PackedArcs packing{
            static_cast<unsigned>(std::bit_width(std::max(largest_id_, VertexId{1})))};
        const auto states = final_arc_states<std::uint64_t>(
            pending_, true, packing, [&](const EdgeUpdate& record, VertexId row, VertexId column) {
                return packing.pack(row, column, record.insert);
            });
        for (const std::uint64_t state : states) {
            changes_.push_back(
                Change{key(packing.row(state), packing.column(state)), PackedArcs::insert(state)});
        }
        pending_.clear();
        largest_id_ = 0;
    }

    void drop() {
        built_ = false;
        keys_.clear();
        pending_.clear();
        largest_id_ = 0;
    }

    std::vector<std::uint64_t> keys_;
    // Records noted since the last pass, each undirected one with its smaller
    // end first.
    std::vector<EdgeUpdate> pending_;
    VertexId largest_id_ = 0;
    std::vector<Change> changes_;         // for_each's settled records, kept for their room
    std::vector<std::uint64_t> carried_;  // for_each's queue, kept for its room
    bool built_ = false;
    bool directed_ = false;
    std::uint64_t writes_ = 0;
};

}  // namespace quillmarsh
