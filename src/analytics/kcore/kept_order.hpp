// The kept peeling order of a graph: one doubly linked list per core number
// (a level), vertices carrying labels that rise along each level, so that
// precedes(x, y) is two comparisons.
//
// Maintains: per vertex (in its VertexRecord) its place in its level and the
// counts CoreCounts names; the order is a peeling order, every vertex having
// at most its core number of neighbours at or after it.
// Preconditions: the records and the levels change only through this order
// and the repairs that keep its counts true.
// Cost: unlinking and linking a vertex is constant; a crowded gap relabels a
// run of vertices around it, doubled until it has room (the whole level only
// when even that is too crowded). Building it from a peel is linear in the
// vertices, then spread_room() scans at most the graph's arcs once more.
// 8 bytes per level besides the records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "analytics/kcore/bucket_peel.hpp"
#include "analytics/kcore/vertex_record.hpp"

namespace quillmarsh::kcore {

// Starts loading the records of x's neighbours in its level of the kept
// order, which moving x rewrites: a repair that finds x to move has them
// loading while it scans x's row (without it the repair takes 2% more CPU
// time on the demo's window over Math Overflow, the cache cold).
inline void prefetch_order_links(const VertexRecords& records, VertexId x) {
    if (records[x].place.prev != no_vertex) __builtin_prefetch(&records[records[x].place.prev], 1);
    if (records[x].place.next != no_vertex) __builtin_prefetch(&records[records[x].place.next], 1);
}

// Tuning gives label_step, the spacing of labels, and spread_steps, the steps
// a unit of room takes at most when the order is built.
template <class Tuning>
class KeptOrder {
  public:
    static bool precedes(const VertexRecords& records, VertexId x, VertexId y) {
        return records[x].counts.core < records[y].counts.core ||
               (records[x].counts.core == records[y].counts.core &&
                records[x].place.label < records[y].place.label);
    }

    // Takes the order, and the core numbers and counts, of a peel of the
    // whole graph, then spreads its room.
    template <class Graph>
    void build(VertexRecords& records, const Graph& graph, const PeelOrder& peeled,
               const std::vector<std::uint32_t>& core) {
        level_head_.clear();
        level_tail_.clear();
        records.assign(graph.vertex_count(), VertexRecord{});
        for (std::size_t i = 0; i < peeled.order.size(); ++i)
            append_peeled(records, peeled, i, core);
        spread_room(records, graph);
    }

    // Moves the vertices of a peel, in its order, to the ends of the levels
    // of the core numbers it gave them, with the counts it found: right when
    // every neighbour of theirs is among them, as each then has at most its
    // core number of neighbours after it.
    void move_to_level_ends(VertexRecords& records, const PeelOrder& peeled,
                            const std::vector<std::uint32_t>& core) {
        for (std::size_t i = 0; i < peeled.order.size(); ++i) {
            const VertexId x = peeled.order[i];
            unlink(records, records[x].counts.core, x);
            append_peeled(records, peeled, i, core);
        }
    }

    void unlink(VertexRecords& records, std::uint32_t k, VertexId x) {
        const VertexId p = records[x].place.prev;
        const VertexId q = records[x].place.next;
        (p == no_vertex ? level_head_[k] : records[p].place.next) = q;
        (q == no_vertex ? level_tail_[k] : records[q].place.prev) = p;
    }

    void push_back(VertexRecords& records, std::uint32_t k, VertexId x) {
        ensure_level(k);
        const VertexId tail = level_tail_[k];
        if (tail != no_vertex && records[tail].place.label > ~std::uint64_t{0} - 2 * label_step) {
            relabel(records, k);
        }
        records[x].place.label =
            tail == no_vertex ? label_origin : records[level_tail_[k]].place.label + label_step;
        link_between(records, k, level_tail_[k], x, no_vertex);
    }

    void push_front(VertexRecords& records, std::uint32_t k, VertexId x) {
        ensure_level(k);
        const VertexId head = level_head_[k];
        if (head != no_vertex && records[head].place.label < 2 * label_step) relabel(records, k);
        records[x].place.label =
            head == no_vertex ? label_origin : records[level_head_[k]].place.label - label_step;
        link_between(records, k, no_vertex, x, level_head_[k]);
    }

    // Places run, in order, right after anchor in level k.
    void insert_after(VertexRecords& records, std::uint32_t k, VertexId anchor,
                      std::span<const VertexId> run) {
        const std::uint64_t count = run.size();
        if (count == 0) return;
        const auto gap = [&] {
            const VertexId q = records[anchor].place.next;
            const std::uint64_t top = q == no_vertex
                                          ? records[anchor].place.label + (count + 1) * label_step
                                          : records[q].place.label;
            return (top - records[anchor].place.label) / (count + 1);
        };
        if (records[anchor].place.next == no_vertex
                ? records[anchor].place.label > ~std::uint64_t{0} - (count + 2) * label_step
                : gap() == 0) {
            make_room(records, k, anchor, count);
        }
        const std::uint64_t step = gap();
        VertexId p = anchor;
        for (const VertexId x : run) {
            records[x].place.label = records[p].place.label + step;
            link_between(records, k, p, x, records[p].place.next);
            p = x;
        }
    }

    // Throws std::logic_error unless each level lists exactly the vertices
    // of its core number with rising labels, and every vertex has as many
    // later neighbours and neighbours of core at least its own as counted,
    // the first at most its core number.
    template <class Graph>
    void check_invariants(const VertexRecords& records, const Graph& graph,
                          const std::vector<std::uint32_t>& core) const {
        const std::uint64_t n = graph.vertex_count();
        std::uint64_t listed = 0;
        for (std::uint64_t k = 0; k < level_head_.size(); ++k) {
            VertexId prev = no_vertex;
            for (VertexId x = level_head_[k]; x != no_vertex; x = records[x].place.next) {
                if (core[x] != k || records[x].counts.core != k) {
                    throw std::logic_error("a vertex listed under another core");
                }
                if (records[x].place.prev != prev) throw std::logic_error("order links disagree");
                if (prev != no_vertex && records[prev].place.label >= records[x].place.label) {
                    throw std::logic_error("order labels do not rise along a level");
                }
                if (++listed > n) throw std::logic_error("an order level loops");
                prev = x;
            }
            if (level_tail_[k] != prev) throw std::logic_error("a level's tail is not its end");
        }
        if (listed != n) throw std::logic_error("the order does not list every vertex once");
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            std::uint32_t later = 0;
            graph.for_each_out_neighbor(
                x, [&](VertexId y) { later += y == x || precedes(records, x, y); });
            if (later != records[x].counts.remaining_degree) {
                throw std::logic_error("a later-neighbour count is off");
            }
            std::uint32_t at_least_own = 0;
            graph.for_each_out_neighbor(x, [&](VertexId y) { at_least_own += core[y] >= core[x]; });
            if (at_least_own != records[x].counts.max_core_degree) {
                throw std::logic_error("a count of neighbours of core at least its own is off");
            }
            if (later > core[x]) throw std::logic_error("the order is not a peeling order");
        }
    }

  private:
    static constexpr std::uint64_t label_step = Tuning::label_step;
    static constexpr std::uint64_t label_origin = std::uint64_t{1} << 62;
    static constexpr std::uint64_t min_label_gap = std::max<std::uint64_t>(label_step >> 12, 1);

    // Appends the i-th vertex of a peel to the end of its level.
    void append_peeled(VertexRecords& records, const PeelOrder& peeled, std::size_t i,
                       const std::vector<std::uint32_t>& core) {
        const VertexId x = peeled.order[i];
        records[x].counts.core = core[x];
        records[x].counts.remaining_degree = peeled.remaining_degree[i];
        records[x].counts.max_core_degree = peeled.max_core_degree[i];
        push_back(records, core[x], x);
    }

    void ensure_level(std::uint32_t k) {
        if (level_head_.size() <= k) {
            level_head_.resize(std::uint64_t{k} + 1, no_vertex);
            level_tail_.resize(std::uint64_t{k} + 1, no_vertex);
        }
    }

    void link_between(VertexRecords& records, std::uint32_t k, VertexId p, VertexId x, VertexId q) {
        records[x].place.prev = p;
        records[x].place.next = q;
        (p == no_vertex ? level_head_[k] : records[p].place.next) = x;
        (q == no_vertex ? level_tail_[k] : records[q].place.prev) = x;
    }

    // Leaves room for `count` labels right after anchor in level k. The
    // labels of a run of vertices around anchor, grown by doubling until its
    // label span allows gaps of at least min_label_gap, are spread evenly,
    // the first keeping its own; only when even the whole level is too
    // crowded is the whole level relabelled. A level can hold a million
    // vertices, so relabelling it at every crowded gap would cost far more
    // than the repair that crowded it.
    void make_room(VertexRecords& records, std::uint32_t k, VertexId anchor, std::uint64_t count) {
        VertexId first = anchor;
        VertexId last = anchor;
        std::uint64_t members = 1;  // vertices of the run first..last
        for (std::uint64_t grow = 1;; grow *= 2) {
            for (std::uint64_t i = 0; i < grow && records[first].place.prev != no_vertex;
                 ++i, ++members) {
                first = records[first].place.prev;
            }
            for (std::uint64_t i = 0; i < grow && records[last].place.next != no_vertex;
                 ++i, ++members) {
                last = records[last].place.next;
            }
            const std::uint64_t low = records[first].place.label;
            const std::uint64_t slots = members + count;  // labels after first, one spare
            const VertexId beyond = records[last].place.next;
            std::uint64_t high = 0;
            if (beyond != no_vertex) {
                high = records[beyond].place.label;
            } else if (low <= ~std::uint64_t{0} - (slots + 1) * label_step) {
                high = low + (slots + 1) * label_step;  // the tail: room to spare
            }
            if (high > low && (high - low) / slots >= min_label_gap) {
                const std::uint64_t step = (high - low) / slots;
                std::uint64_t label = low;
                for (VertexId x = first;; x = records[x].place.next) {
                    records[x].place.label = label;
                    label += x == anchor ? step * (count + 1) : step;
                    if (x == last) return;
                }
            }
            if (records[first].place.prev == no_vertex && beyond == no_vertex) {
                relabel(records, k, count + 1);
                return;
            }
        }
    }

    // Spreads the labels of level k evenly, spacing allowing for `spacing`
    // more vertices in every gap.
    void relabel(VertexRecords& records, std::uint32_t k, std::uint64_t spacing = 1) {
        const std::uint64_t step = label_step * spacing;
        std::uint64_t label = label_origin;
        for (VertexId x = level_head_[k]; x != no_vertex; x = records[x].place.next) {
            records[x].place.label = label;
            label += step;
        }
    }

    // A vertex's room is its core number less its remaining degree. An
    // insertion search ends at the first vertex with room it reaches, but a
    // peel leaves most of the room at the end of each level, where the last
    // vertices peeled had few neighbours left: searches then crossed most of
    // a level (on a Barabási–Albert graph, three to four times as many
    // vertices in the first batches). Each unit of room is carried back
    // towards a point drawn at random in the level before it. A step moves
    // the vertex holding it back past its latest earlier neighbour in the
    // level (as far as its second latest), which then has one more later
    // neighbour to spare, while the mover has one fewer: the order stays a
    // peeling order. A unit stops at its point, at a vertex with no earlier
    // neighbour in the level, or after Tuning::spread_steps steps; all walks
    // together scan at most as many arcs as the graph has.
    template <class Graph>
    void spread_room(VertexRecords& records, const Graph& graph) {
        std::uint64_t budget = 0;
        for (std::uint64_t x = 0; x < records.size(); ++x) {
            budget += graph.out_degree(static_cast<VertexId>(x));
        }
        std::uint64_t draw = 0x9E3779B97F4A7C15u;
        std::vector<VertexId> holders;
        for (std::uint32_t k = 1; k < level_head_.size(); ++k) {
            holders.clear();
            for (VertexId x = level_head_[k]; x != no_vertex; x = records[x].place.next) {
                if (records[x].counts.remaining_degree < k) holders.push_back(x);
            }
            for (const VertexId holder : holders) {
                while (records[holder].counts.remaining_degree < k) {
                    draw = draw * 6364136223846793005u + 1442695040888963407u;
                    const std::uint64_t low = records[level_head_[k]].place.label;
                    const std::uint64_t point =
                        low + (draw >> 11) % (records[holder].place.label - low + 1);
                    VertexId at = holder;
                    for (std::uint32_t step = 0; step < Tuning::spread_steps; ++step) {
                        if (records[at].place.label <= point || budget < graph.out_degree(at))
                            break;
                        budget -= graph.out_degree(at);
                        const VertexId latest = move_before_latest(records, graph, k, at);
                        if (latest == no_vertex) break;
                        at = latest;
                    }
                    // A unit that did not move ends the holder's walks.
                    if (at == holder) break;
                }
            }
        }
    }

    // One step of spread_room(): moves at back past its latest earlier
    // neighbour in level k, which it returns (no_vertex, with nothing moved,
    // if it has none).
    template <class Graph>
    VertexId move_before_latest(VertexRecords& records, const Graph& graph, std::uint32_t k,
                                VertexId at) {
        VertexId latest = no_vertex;
        VertexId second = no_vertex;
        const std::uint64_t label = records[at].place.label;
        graph.for_each_out_neighbor(at, [&](VertexId y) {
            if (records[y].counts.core != k || records[y].place.label >= label) return;
            if (latest == no_vertex || records[y].place.label > records[latest].place.label) {
                second = latest;
                latest = y;
            } else if (second == no_vertex ||
                       records[y].place.label > records[second].place.label) {
                second = y;
            }
        });
        if (latest == no_vertex) return no_vertex;
        unlink(records, k, at);
        if (second == no_vertex) {
            push_front(records, k, at);
        } else {
            insert_after(records, k, second, std::span<const VertexId>(&at, 1));
        }
        ++records[at].counts.remaining_degree;
        --records[latest].counts.remaining_degree;
        return latest;
    }

    std::vector<VertexId> level_head_;
    std::vector<VertexId> level_tail_;
};

}  // namespace quillmarsh::kcore
