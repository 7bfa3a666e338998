// The k-core repair after one edge insertion: order-based core maintenance
// (Zhang et al., "A fast order-based approach for core maintenance", ICDE
// 2017) over the kept peeling order.
//
// The inserted edge {a, b} can raise only vertices of core K = the core of
// its earlier endpoint u, by one each, and only at or after u in level K.
// The kept order is a peeling order, so every vertex has at most its core
// number of neighbours after it (its remaining degree). Only when the new
// edge pushes u past K is level K scanned from u, in order, visiting only
// vertices that a candidate points to: a vertex is a candidate when its
// candidate neighbours before it (its candidate degree) plus its remaining
// degree exceed K. A vertex that falls short while candidates point to it
// stays, and the candidates conceptually move past it, which may in turn
// evict candidates; an evicted vertex is placed right after the vertex whose
// failure evicted it. Survivors rise to K + 1 and move, in order, to the
// front of level K + 1. Every count is kept true to the order the moves
// produce. Cost: the rows of the candidates, and of the vertices of level K
// after u that candidates point to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "analytics/kcore/batch_view.hpp"
#include "analytics/kcore/kept_order.hpp"
#include "analytics/kcore/vertex_record.hpp"

namespace quillmarsh::kcore {

// What one insertion walk keeps besides the vertices' records; kept from
// walk to walk so that a stream of batches allocates nothing once grown.
struct InsertionScratch {
    // An arc of the walk, from a candidate to a later neighbour in level K:
    // an eviction or a failing vertex reaches the walk's vertices among its
    // neighbours through them rather than through its row.
    struct Arc {
        VertexId from;
        VertexId to;
        std::uint32_t next_in;  // the next arc into `to`, or no_arc
    };
    static constexpr std::uint32_t no_arc = 0xFFFFFFFFu;
    // Per candidate, what rising would change: its neighbours of core above
    // K (itself for a self-loop), and the range of next_level_neighbors
    // holding those of core K + 1, which gain it if it rises.
    struct RiseCounts {
        std::uint32_t above;
        std::uint32_t next_level_first;
        std::uint32_t next_level_end;
    };
    // Evicted vertices placed after `after`, from evicted[first] up to the
    // next run's first.
    struct EvictedRun {
        VertexId after;
        std::size_t first;
    };

    std::vector<std::pair<std::uint64_t, VertexId>> heap;  // (label, vertex), earliest on top
    std::vector<Arc> arcs;
    std::vector<VertexId> candidates;     // in order, some evicted later
    std::vector<RiseCounts> rise_counts;  // by place in candidates
    std::vector<VertexId> next_level_neighbors;
    std::vector<VertexId> evicted;
    std::vector<EvictedRun> evicted_runs;
    std::vector<VertexId> recheck;  // candidates that may now fall short
};

// One walk over level K from the earlier endpoint of an inserted edge.
template <class Order, class Graph>
class InsertionWalk {
  public:
    InsertionWalk(InsertionScratch& scratch, VertexRecords& records,
                  std::vector<std::uint32_t>& core, Order& order, const RowView<Graph>& view,
                  bool cores_swept, std::uint32_t k, std::uint32_t stamp)
        : scratch_(scratch),
          records_(records),
          core_(core),
          order_(order),
          view_(view),
          cores_swept_(cores_swept),
          k_(k),
          stamp_(stamp) {}

    void run(VertexId u) {
        scratch_.candidates.clear();
        scratch_.rise_counts.clear();
        scratch_.evicted.clear();
        scratch_.evicted_runs.clear();
        scratch_.heap.clear();
        scratch_.arcs.clear();
        search(u);
        reorder_level();
        recount_risen();
    }

  private:
    using Arc = InsertionScratch::Arc;
    static constexpr std::uint32_t no_arc = InsertionScratch::no_arc;
    static constexpr std::uint8_t queued = 0;
    static constexpr std::uint8_t candidate = 1;
    static constexpr std::uint8_t passed = 2;  // visited, stays in level K

    // Orders the heap by label, earliest on top.
    struct ByOrder {
        bool operator()(const std::pair<std::uint64_t, VertexId>& x,
                        const std::pair<std::uint64_t, VertexId>& y) const {
            return x.first > y.first;
        }
    };

    void visit(VertexId x) {
        records_[x].walk.mark = stamp_;
        records_[x].walk.state = queued;
        records_[x].visit.candidate_degree = 0;
        records_[x].visit.first_in = no_arc;
        scratch_.heap.emplace_back(records_[x].place.label, x);
        std::push_heap(scratch_.heap.begin(), scratch_.heap.end(), ByOrder{});
    }

    // Takes the walk's vertices off the heap in order, each found a
    // candidate or passed, until no candidate is left: every vertex still
    // queued then has no candidate before it and would be passed unchanged.
    void search(VertexId u) {
        visit(u);
        while (!scratch_.heap.empty()) {
            std::pop_heap(scratch_.heap.begin(), scratch_.heap.end(), ByOrder{});
            const VertexId w = scratch_.heap.back().second;
            scratch_.heap.pop_back();
            // The next vertex to leave the heap is most often the one now on
            // top: start loading its record and row header for its turn
            // (without it, with the cache cold, the repair takes 12% more CPU
            // time on Barabási–Albert batches of 1,000 records, 2% more on the
            // demo's window).
            if (!scratch_.heap.empty()) {
                const VertexId next = scratch_.heap.front().second;
                __builtin_prefetch(&records_[next]);
                view_.graph.prefetch_out_row(next);
            }
            if (records_[w].visit.candidate_degree + records_[w].counts.remaining_degree > k_) {
                take_candidate(w);
            } else {
                pass(w);
                if (live_ == 0) break;
            }
        }
    }

    // w becomes a candidate: its row is scanned for its later neighbours in
    // level K, which the walk visits, and for what rising would change.
    void take_candidate(VertexId w) {
        // The walk's constants as locals: the scan's stores to records
        // could otherwise alias them, and each neighbour would reload them.
        VertexRecords& records = records_;
        const std::vector<std::uint32_t>& core = core_;
        const std::uint32_t k = k_;
        const std::uint32_t stamp = stamp_;
        const bool cores_swept = cores_swept_;
        records[w].walk.state = candidate;
        ++live_;
        prefetch_order_links(records, w);
        scratch_.candidates.push_back(w);
        records[w].visit.first_out = static_cast<std::uint32_t>(scratch_.arcs.size());
        const std::span<const VertexId> row = view_.row(w);
        // What the scan reads of each neighbour is requested for the whole
        // row at once, as its branches on each would otherwise leave them
        // loading one after another: the core number where the batch swept
        // the array (the sweep's lines may have left the nearest caches
        // while the graph's write ran), else the neighbour's record. Without
        // it, with the cache cold, the repair takes 10% more CPU time on
        // Barabási–Albert batches of 1,000 records.
        if (cores_swept) {
            for (const VertexId x : row) __builtin_prefetch(&core[x]);
        } else {
            for (const VertexId x : row) __builtin_prefetch(&records[x]);
        }
        // w has exactly its remaining degree of neighbours after it (the
        // count is untouched while it waits): once all are met, the rest of
        // a long row needs no lookups. Its neighbours of higher core are all
        // among them, so the scan also finds what its count needs should it
        // rise.
        std::uint32_t unmet = records[w].counts.remaining_degree;
        const std::uint64_t w_label = records[w].place.label;
        InsertionScratch::RiseCounts rise{0, next_level_end_, 0};
        // Room for every neighbour in next_level_neighbors, which is then
        // written without a test: neighbours below, above and in level K
        // come mixed, and only the last take a branch.
        std::vector<VertexId>& gains = scratch_.next_level_neighbors;
        if (gains.size() < next_level_end_ + row.size()) {
            gains.resize(std::max<std::size_t>(next_level_end_ + row.size(), 2 * gains.size()));
        }
        VertexId* gain = gains.data() + next_level_end_;
        for (const VertexId x : row) {
            if (unmet == 0) break;
            // Core numbers from the dense array once the batch has loaded it
            // whole: only the neighbours in level K need their record then.
            // Otherwise one record read per neighbour, loading since the
            // row's copy: on a level as large as the graph, nearly every
            // neighbour is in it.
            const std::uint32_t c = cores_swept ? core[x] : records[x].counts.core;
            const std::uint32_t above = c > k;
            unmet -= above;
            rise.above += above;
            *gain = x;
            gain += c == k + 1;
            if (c != k || records[x].place.label < w_label) continue;
            --unmet;
            // A self-loop, met only here as w is in level K.
            if (x == w) {
                ++rise.above;
                continue;
            }
            if (records[x].walk.mark != stamp) visit(x);
            ++records[x].visit.candidate_degree;
            scratch_.arcs.push_back({w, x, records[x].visit.first_in});
            records[x].visit.first_in = static_cast<std::uint32_t>(scratch_.arcs.size() - 1);
        }
        records[w].visit.end_out = static_cast<std::uint32_t>(scratch_.arcs.size());
        next_level_end_ = static_cast<std::uint32_t>(gain - gains.data());
        rise.next_level_end = next_level_end_;
        scratch_.rise_counts.push_back(rise);
    }

    // w falls short and stays in level K. If candidates point to it, they
    // now lie after it, and those that then fall short are evicted.
    void pass(VertexId w) {
        records_[w].walk.state = passed;
        if (records_[w].visit.candidate_degree == 0) return;
        records_[w].counts.remaining_degree += records_[w].visit.candidate_degree;
        records_[w].visit.candidate_degree = 0;
        scratch_.evicted_runs.push_back({w, scratch_.evicted.size()});
        scratch_.recheck.clear();
        // The candidates among w's walk neighbours, all before w, now lie
        // after it.
        for (std::uint32_t a = records_[w].visit.first_in; a != no_arc;
             a = scratch_.arcs[a].next_in) {
            const VertexId y = scratch_.arcs[a].from;
            if (records_[y].walk.state != candidate) continue;
            --records_[y].counts.remaining_degree;
            scratch_.recheck.push_back(y);
        }
        while (!scratch_.recheck.empty()) {
            const VertexId y = scratch_.recheck.back();
            scratch_.recheck.pop_back();
            if (records_[y].walk.state == candidate &&
                records_[y].visit.candidate_degree + records_[y].counts.remaining_degree <= k_) {
                evict(y);
            }
        }
    }

    // x leaves the candidates, placed right before them: every candidate
    // neighbour before it now lies after it, and it stops counting for its
    // neighbours at once, so later evictions see it gone.
    void evict(VertexId x) {
        records_[x].walk.state = passed;
        --live_;
        records_[x].counts.remaining_degree += records_[x].visit.candidate_degree;
        records_[x].visit.candidate_degree = 0;
        scratch_.evicted.push_back(x);
        for (std::uint32_t a = records_[x].visit.first_in; a != no_arc;
             a = scratch_.arcs[a].next_in) {
            const VertexId y = scratch_.arcs[a].from;  // before x
            if (records_[y].walk.state != candidate) continue;
            --records_[y].counts.remaining_degree;
            scratch_.recheck.push_back(y);
        }
        for (std::uint32_t a = records_[x].visit.first_out; a != records_[x].visit.end_out; ++a) {
            const VertexId y = scratch_.arcs[a].to;  // after x
            if (records_[y].walk.state == candidate) {
                --records_[y].visit.candidate_degree;
                scratch_.recheck.push_back(y);
            } else if (records_[y].walk.state == queued) {
                --records_[y].visit.candidate_degree;
            }
        }
    }

    // Rewrites level K: evicted vertices after the vertices whose failure
    // evicted them, survivors (the candidates left, with their counts) to
    // the front of level K + 1 in their order.
    void reorder_level() {
        for (const VertexId x : scratch_.evicted) order_.unlink(records_, k_, x);
        std::size_t risen = 0;
        for (std::size_t i = 0; i < scratch_.candidates.size(); ++i) {
            const VertexId x = scratch_.candidates[i];
            if (records_[x].walk.state != candidate) continue;
            order_.unlink(records_, k_, x);
            scratch_.rise_counts[risen] = scratch_.rise_counts[i];
            scratch_.candidates[risen++] = x;
        }
        scratch_.candidates.resize(risen);
        const std::span<const VertexId> evicted = scratch_.evicted;
        for (std::size_t g = 0; g < scratch_.evicted_runs.size(); ++g) {
            const std::size_t end = g + 1 < scratch_.evicted_runs.size()
                                        ? scratch_.evicted_runs[g + 1].first
                                        : scratch_.evicted.size();
            const std::size_t first = scratch_.evicted_runs[g].first;
            order_.insert_after(records_, k_, scratch_.evicted_runs[g].after,
                                evicted.subspan(first, end - first));
        }
        for (auto x = scratch_.candidates.rbegin(); x != scratch_.candidates.rend(); ++x) {
            core_[*x] = records_[*x].counts.core = k_ + 1;
            order_.push_front(records_, k_ + 1, *x);
        }
    }

    // Neighbours of core K + 1 gain each risen vertex, whose own max-core
    // degree is made anew: its neighbours of higher core, found by its scan,
    // and the risen ones, each joined to it by an arc of the walk.
    void recount_risen() {
        for (std::size_t i = 0; i < scratch_.candidates.size(); ++i) {
            const VertexId x = scratch_.candidates[i];
            const InsertionScratch::RiseCounts& rise = scratch_.rise_counts[i];
            std::uint32_t max_core_degree = rise.above;
            for (std::uint32_t a = records_[x].visit.first_out; a != records_[x].visit.end_out;
                 ++a) {
                max_core_degree += records_[scratch_.arcs[a].to].walk.state == candidate;
            }
            for (std::uint32_t a = records_[x].visit.first_in; a != no_arc;
                 a = scratch_.arcs[a].next_in) {
                max_core_degree += records_[scratch_.arcs[a].from].walk.state == candidate;
            }
            for (std::uint32_t g = rise.next_level_first; g < rise.next_level_end; ++g) {
                ++records_[scratch_.next_level_neighbors[g]].counts.max_core_degree;
            }
            records_[x].counts.max_core_degree = max_core_degree;
        }
    }

    InsertionScratch& scratch_;
    VertexRecords& records_;
    std::vector<std::uint32_t>& core_;
    Order& order_;
    const RowView<Graph>& view_;
    const bool cores_swept_;
    const std::uint32_t k_;
    const std::uint32_t stamp_;
    std::size_t live_ = 0;              // candidates left
    std::uint32_t next_level_end_ = 0;  // next_level_neighbors is filled up to here
};

class InsertionRepair {
  public:
    // After the insertion of {a, b}, which the view already shows inserted.
    // cores_swept says that the batch loaded the whole core array.
    template <class Order, class Graph>
    void raise(VertexId a, VertexId b, VertexRecords& records, std::vector<std::uint32_t>& core,
               Order& order, const RowView<Graph>& view, PassStamp& stamps, bool cores_swept) {
        if (a == b) {
            ++records[a].counts.max_core_degree;
        } else {
            records[a].counts.max_core_degree += records[b].counts.core >= records[a].counts.core;
            records[b].counts.max_core_degree += records[a].counts.core >= records[b].counts.core;
        }
        const VertexId u = Order::precedes(records, b, a) ? b : a;
        const std::uint32_t k = records[u].counts.core;
        if (++records[u].counts.remaining_degree <= k) return;
        InsertionWalk<Order, Graph>(scratch_, records, core, order, view, cores_swept, k,
                                    next_walk_stamp(stamps, records))
            .run(u);
    }

  private:
    InsertionScratch scratch_;
};

}  // namespace quillmarsh::kcore
