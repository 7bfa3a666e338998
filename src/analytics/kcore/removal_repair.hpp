// The k-core repair after one edge removal.
//
// The removed edge {u, v} can lower only vertices of core r = the smaller
// endpoint core that reach such an endpoint through vertices of core r, by
// one each. A vertex falls once fewer than r of its neighbours have core r or
// more (its max-core degree, kept in CoreCounts rather than counted at each
// removal); its fall is then passed on to its neighbours of core r, spreading
// only from fallen vertices (as in the traversal algorithms of Sariyüce et
// al., "Streaming algorithms for k-core decomposition", VLDB 2013). The
// fallen vertices move, in the order they fell, to the end of level r - 1 of
// the kept order. Cost: the rows of the fallen vertices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "analytics/kcore/batch_view.hpp"
#include "analytics/kcore/kept_order.hpp"
#include "analytics/kcore/vertex_record.hpp"

namespace quillmarsh::kcore {

class RemovalRepair {
  public:
    // After the removal of {u, v}, which the view already shows removed.
    template <class Order, class Graph>
    void lower(VertexId u, VertexId v, VertexRecords& records, std::vector<std::uint32_t>& core,
               Order& order, const RowView<Graph>& view, PassStamp& stamps) {
        --records[Order::precedes(records, v, u) ? v : u].counts.remaining_degree;
        const std::uint32_t r = std::min(records[u].counts.core, records[v].counts.core);
        if (u == v) {
            --records[u].counts.max_core_degree;
        } else {
            records[u].counts.max_core_degree -= records[v].counts.core >= records[u].counts.core;
            records[v].counts.max_core_degree -= records[u].counts.core >= records[v].counts.core;
        }
        if (r == 0) return;
        const std::uint32_t stamp = next_walk_stamp(stamps, records);
        constexpr std::uint8_t fallen = 1;
        fallen_.clear();
        const auto fall_if_short = [&](VertexId x) {
            if (records[x].counts.max_core_degree >= r ||
                (records[x].walk.mark == stamp && records[x].walk.state == fallen)) {
                return;
            }
            records[x].walk.mark = stamp;
            records[x].walk.state = fallen;
            fallen_.push_back(x);
            prefetch_order_links(records, x);
        };
        for (const VertexId x : {u, v}) {
            if (records[x].counts.core == r) fall_if_short(x);
        }
        // Core numbers drop when a fallen vertex is taken from the queue:
        // its neighbours of core r lose it then, and its own count is made
        // anew for core r - 1 (neighbours still queued end there too). At
        // the end of level r - 1 it has after it the neighbours that still
        // have core r or more then: those that keep it and those that fall
        // after it. A neighbour of core r before it in the order loses it
        // from behind (one that falls later has its count made anew).
        for (std::size_t head = 0; head < fallen_.size(); ++head) {
            const VertexId x = fallen_[head];
            core[x] = records[x].counts.core = r - 1;
            std::uint32_t max_core_degree = 0;
            std::uint32_t remaining = 0;
            // Counted without a branch: the neighbours' cores come mixed.
            // x itself (a self-loop), now of core r - 1, is after x.
            for (const VertexId y : view.row(x)) {
                const std::uint32_t c = core[y];
                max_core_degree += c + 1 >= r;
                remaining += (c >= r) | (y == x);
                if (c != r) continue;
                if (records[y].place.label < records[x].place.label) {
                    --records[y].counts.remaining_degree;
                }
                --records[y].counts.max_core_degree;
                fall_if_short(y);
            }
            records[x].counts.max_core_degree = max_core_degree;
            records[x].counts.remaining_degree = remaining;
        }
        for (const VertexId x : fallen_) {
            order.unlink(records, r, x);
            order.push_back(records, r - 1, x);
        }
    }

  private:
    std::vector<VertexId> fallen_;  // in the order they fell
};

}  // namespace quillmarsh::kcore
