// Core numbers of every vertex of one graph, kept current across update batches.
//
// A vertex's degree is the number of its out-neighbours still in the peeled set
// (on an undirected graph, its ordinary degree; a self-loop counts 1), and
// peeling a vertex lowers the degree of its out-neighbours. Vertices are peeled
// in order of current degree, which gives the standard k-core decomposition.
//
// Undirected graphs, changed only through this analytic: a batch is reduced to
// the edges whose state it changes, and each one is repaired on its own. An
// edge between vertices of core numbers r <= s can move only vertices of core
// r, each by one. Insertions use order-based core maintenance (Zhang et al.,
// "A fast order-based approach for core maintenance", ICDE 2017) over a kept
// peeling order; removals lower the vertices left with fewer than r
// neighbours of core r or more, spreading only from lowered vertices (as in
// the traversal algorithms of Sariyüce et al., VLDB 2013), and move them to
// the end of level r - 1 of the order. The analytic also keeps a labelling of
// the connected components with their sizes and arc counts, and a spanning
// forest of them, which yields
// last_repaired_vertices: the vertices of the components, before and after
// the batch, that hold an endpoint of a record (the set the flood below
// marks). A batch whose changed edges would cost more to repair one by one
// than those components' vertices and arcs (Tuning::edge_repair_cost per
// edge) re-peels the components instead, with the flood's numbers, and puts
// them back into the kept order in the order of that peel.
//
// Whenever the graph's write count is not the one this analytic's last batch
// left (the graph changed by another path, with or without a new version), the
// kept state no longer describes the graph, and the batch is repaired by the
// flood-and-peel below, as are all later batches until recompute(): it
// re-peels the components, before and after the batch, that hold an endpoint
// of a record. Directed graphs: every non-empty batch is followed by a full
// recompute.
//
// Cost: a local repair costs, per changed edge, the rows of the vertices it
// visits: for an insertion, the vertices of the endpoint's level after it in
// the order that candidates point to; for a removal, the lowered vertices and
// their neighbours. Add, for a removed edge of the forest, walks up the
// forest from the neighbours of the endpoint it cut off, which end at the
// first that lies outside that endpoint's subtree; failing that, a lookup per
// neighbour of its smaller endpoint for a common neighbour and then a search
// from both endpoints that stops at the smaller side or where the two sides
// meet, then walks up the forest from the path found; for an insertion
// joining two components, a relabelling of the smaller one.
// Crowded gaps in the order relabel a run of vertices around the gap,
// doubled until it has room. A re-peeled batch costs about one and a half
// peels of the components it touches. A peel is linear in the peeled
// vertices, their arcs and the largest degree among them; re-peeled and
// flood-and-peel batches also allocate one byte per vertex. The first local
// batch after construction or recompute() labels the components and builds
// the order, about the cost of a recompute, then spreads the order's room
// (spread_room below) in at most one more scan of the arcs. A batch with a
// record per 128 vertices or more first loads the whole array of core
// numbers (Tuning::core_sweep_per_record). Per-vertex
// arrays of 84 bytes and 24 bytes per component label are kept; those of
// 128 KiB or more take whole 2 MiB pages.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <vector>

#include "analytics/weak_component_count.hpp"
#include "graph/growth.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

// Constants of the local repair. Tests pass their own to reach its rarer
// paths: a tiny label step crowds the order's gaps at once, an edge cost of
// zero repairs every batch edge by edge.
struct KCoreRepairTuning {
    // Spacing of the kept order's labels.
    static constexpr std::uint64_t label_step = std::uint64_t{1} << 24;
    // What repairing one changed edge on its own is taken to cost, in
    // vertices and arcs of the touched components: a batch whose changed
    // edges would cost more than those components re-peels them instead.
    // Measured on a sliding window over a real stream, with the cache cold:
    // a changed edge cost about as much as re-peeling 45 vertices and arcs.
    static constexpr std::uint64_t edge_repair_cost = 48;
    // Steps a unit of room takes at most when the order is built.
    static constexpr std::uint32_t spread_steps = 64;
    // Core numbers per record of a batch up to which the batch loads them
    // all before its repair (8 lines of them per record).
    static constexpr std::uint64_t core_sweep_per_record = 128;
};

template <class Graph, class Tuning = KCoreRepairTuning>
class BasicIncrementalKCore {
  public:
    explicit BasicIncrementalKCore(Graph& graph) : graph_(graph) { recompute(); }

    void recompute() {
        const std::uint64_t n = graph_.vertex_count();
        std::vector<std::uint8_t> selected(n, 1);
        std::vector<VertexId> members(n);
        std::iota(members.begin(), members.end(), VertexId{0});
        core_.assign(n, 0);
        peel(selected, members);
        in_step_ = true;
        step_writes_ = graph_.writes();
        labelled_ = false;
    }

    void apply(const UpdateBatch& batch) {
        if (batch.empty()) {
            last_repaired_vertices_ = 0;
            return;
        }
        if (graph_.directed()) {
            graph_.apply(batch);
            recompute();
            return;
        }
        if (!repairs_locally()) {
            apply_by_flood(batch);
            return;
        }
        // Should the graph or the repair fail part way, the kept state no
        // longer describes the graph: later batches flood until recompute().
        in_step_ = false;
        apply_locally(batch);
        in_step_ = true;
        step_writes_ = graph_.writes();
    }

    // Repairs by flood-and-peel: marks the components, before and after the
    // batch, that hold an endpoint of a record, and re-peels exactly those.
    // Used whenever the graph changed by another path; afterwards every batch
    // takes this path until recompute().
    void apply_by_flood(const UpdateBatch& batch) {
        in_step_ = false;
        labelled_ = false;
        if (batch.empty()) {
            last_repaired_vertices_ = 0;
            return;
        }
        // Components holding an endpoint before the batch cover every piece a
        // removal splits off; those after it cover the vertices the batch creates.
        std::vector<std::uint8_t> selected(graph_.vertex_count(), 0);
        std::vector<VertexId> members;
        flood_endpoints(batch, selected, members);
        graph_.apply(batch);
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() < n) core_.resize(n, 0);
        selected.resize(n, 0);
        flood_endpoints(batch, selected, members);
        peel(selected, members);
    }

    const std::vector<std::uint32_t>& core() const { return core_; }
    std::uint64_t last_repaired_vertices() const { return last_repaired_vertices_; }

    // Whether the next batch is repaired locally: the graph is undirected and
    // has changed only through this analytic since construction or recompute().
    bool repairs_locally() const {
        return in_step_ && !graph_.directed() && graph_.writes() == step_writes_;
    }

    // Throws std::logic_error unless there is one core number per vertex and, on
    // an undirected graph changed only through this analytic, every core number
    // k is the h-index of the neighbours' core numbers: at least k neighbours
    // have core k or more, and at most k have core k + 1 or more (a self-loop
    // counts as a neighbour with the vertex's own core number). While batches
    // are repaired locally, the kept component labels must also match the graph.
    void check_invariants() const {
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() != n) throw std::logic_error("core size differs from the vertex count");
        if (graph_.directed()) return;
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto u = static_cast<VertexId>(x);
            const std::uint64_t k = core_[u];
            std::uint64_t at_least_k = 0;
            std::uint64_t above_k = 0;
            graph_.for_each_out_neighbor(u, [&](VertexId w) {
                at_least_k += core_[w] >= k;
                above_k += core_[w] > k;
            });
            if (at_least_k < k) throw std::logic_error("core number above its support");
            if (above_k > k) throw std::logic_error("core number below its support");
        }
        if (repairs_locally() && labelled_) check_kept_state();
    }

  private:
    // The records the repairs read at scattered vertices and their
    // component labels, in large pages from a sixteenth of one: a batch
    // touches a few hundred of them across the whole array, and with 4 KiB
    // pages each would also miss the address translation cache once other
    // work has run.
    template <class T>
    using VertexArray = LargeArray<T, LargeArrayAllocator<T>::page / 16>;

    // A changed edge of the batch seen from endpoint x; until settled, the
    // view keeps its state from before the batch.
    struct Pending {
        VertexId x;
        VertexId other;
        std::uint32_t slot;  // where pending_slot_ finds it
        bool insert;
        bool settled;
    };
    struct Change {
        VertexId u;
        VertexId v;
        bool insert;
    };
    struct PeelOrder {
        std::vector<VertexId> order;
        std::vector<std::uint32_t> later;   // by place in order
        std::vector<std::uint32_t> steady;  // by place in order, as Node::steady
    };
    // What the repairs read and write of one vertex, together in one cache
    // line of its own: its place in the kept order and its links there, a
    // copy of its core number, its pending changes of the batch, and the
    // scratch of the walk that last stamped it. With the cache cold (other
    // work runs between batches), a vertex the repair moves costs one miss
    // rather than one per array. Walks that need only core numbers read the
    // denser core_.
    struct alignas(64) Node {
        std::uint64_t label = 0;    // rises along each level of the kept order
        std::uint32_t core = 0;     // equals core_ while the order is kept
        std::uint32_t later = 0;    // neighbours at or after it in the order
        std::uint32_t mark = 0;     // stamp of the walk that visited it
        std::uint32_t support = 0;  // a walk's count for it
        // Neighbours with a core number at least its own (itself for a
        // self-loop): it keeps its core k only while k of them remain.
        std::uint32_t steady = 0;
        // Its neighbours before and after it in its level of the kept order.
        VertexId prev = 0xFFFFFFFFu;
        VertexId next = 0xFFFFFFFFu;
        // Where its entries of pending_ start, and how many are not settled.
        std::uint32_t pending_first = 0;
        std::uint32_t pending_left = 0;
        std::uint32_t pending_insertions = 0;  // of those not settled
        // The insertion walk's arcs in (a list through WalkArc::next_in) and
        // out (a range) of it.
        std::uint32_t first_in = 0;
        std::uint32_t first_out = 0;
        std::uint32_t end_out = 0;
        std::uint8_t state = 0;  // a walk's state for it
    };
    static_assert(sizeof(Node) == 64);

    // ---- Flood-and-peel --------------------------------------------------

    // Marks the component of every endpoint of the batch that exists in the
    // graph and is not marked yet.
    void flood_endpoints(const UpdateBatch& batch, std::vector<std::uint8_t>& selected,
                         std::vector<VertexId>& members) const {
        for (const EdgeUpdate& update : batch.updates()) {
            flood(update.u, selected, members);
            flood(update.v, selected, members);
        }
    }

    // Breadth-first walk from x over unmarked vertices; the tail of members
    // doubles as the walk's queue.
    void flood(VertexId x, std::vector<std::uint8_t>& selected,
               std::vector<VertexId>& members) const {
        if (x >= graph_.vertex_count() || x >= selected.size() || selected[x]) return;
        std::size_t head = members.size();
        selected[x] = 1;
        members.push_back(x);
        while (head < members.size()) {
            graph_.for_each_out_neighbor(members[head++], [&](VertexId y) {
                if (y < selected.size() && !selected[y]) {
                    selected[y] = 1;
                    members.push_back(y);
                }
            });
        }
    }

    // Sets the core number of every member (the vertices whose selected flag is
    // set) by bucket peeling: members sit in one array ordered by current
    // degree, and a vertex whose degree falls moves to the front of its bucket,
    // which then starts one slot later. Vertices outside the selection keep
    // their core numbers and their arcs are ignored.
    // When kept is given, it receives the members in the order they were
    // peeled, each with its number of neighbours at or after it in that order
    // and of those of core at least its own.
    // closed says that every neighbour of a member is a member (a union of
    // whole components), so degrees are out-degrees.
    void peel(const std::vector<std::uint8_t>& selected, const std::vector<VertexId>& members,
              PeelOrder* kept = nullptr, bool closed = false) {
        // Two loops, so that a plain peel pays nothing for the counts.
        if (kept != nullptr) {
            peel_members<true>(selected, members, *kept, closed);
        } else {
            PeelOrder unused;
            peel_members<false>(selected, members, unused, closed);
        }
    }

    template <bool keep>
    void peel_members(const std::vector<std::uint8_t>& selected,
                      const std::vector<VertexId>& members, PeelOrder& kept, bool closed) {
        last_repaired_vertices_ = members.size();
        if (members.empty()) return;
        const auto is_selected = [&](VertexId x) { return x < selected.size() && selected[x]; };

        // Per-vertex scratch is read only at members, each written first, so a
        // peel of a small component never touches the rest of the arrays.
        const std::uint64_t n = graph_.vertex_count();
        auto degree = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        auto position = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        // With every neighbour selected, a degree is the out-degree: no walk
        // needed.
        closed = closed || members.size() == n;
        std::uint32_t max_degree = 0;
        for (VertexId v : members) {
            std::uint32_t d = 0;
            if (closed) {
                d = static_cast<std::uint32_t>(graph_.out_degree(v));
            } else {
                graph_.for_each_out_neighbor(v, [&](VertexId x) { d += is_selected(x); });
            }
            degree[v] = d;
            max_degree = std::max(max_degree, d);
        }

        // bucket_start[d]: index in order of the first unpeeled member of degree d.
        std::vector<std::uint32_t> bucket_start(std::uint64_t{max_degree} + 2, 0);
        for (VertexId v : members) ++bucket_start[degree[v] + 1];
        std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
        std::vector<VertexId> order(members.size());
        {
            std::vector<std::uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
            for (VertexId v : members) {
                position[v] = next[degree[v]]++;
                order[position[v]] = v;
            }
        }

        if constexpr (keep) {
            kept.later.resize(order.size());
            kept.steady.resize(order.size());
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            const VertexId v = order[i];
            const std::uint32_t level = degree[v];
            core_[v] = level;
            std::uint32_t later = 0;  // v itself (a self-loop) and unpeeled members
            // Peeled neighbours of v's own core number; unpeeled ones end at
            // level or above.
            std::uint32_t level_before = 0;
            graph_.for_each_out_neighbor(v, [&](VertexId x) {
                if (!closed && !is_selected(x)) return;
                if constexpr (keep) {
                    later += position[x] >= i;
                    level_before += position[x] < i && core_[x] == level;
                }
                // Peeled vertices and v itself have degree at most level.
                if (degree[x] <= level) return;
                const std::uint32_t d = degree[x];
                const std::uint32_t first = bucket_start[d];
                const VertexId front = order[first];
                order[position[x]] = front;
                position[front] = position[x];
                order[first] = x;
                position[x] = first;
                ++bucket_start[d];
                --degree[x];
            });
            if constexpr (keep) {
                kept.later[i] = later;
                kept.steady[i] = later + level_before;
            }
        }
        if constexpr (keep) kept.order = std::move(order);
    }

    // ---- Local repair ------------------------------------------------------

    void apply_locally(const UpdateBatch& batch) {
        const std::uint64_t before = graph_.vertex_count();
        // The scans read the core numbers of the neighbours of every vertex
        // the batch moves, scattered over the whole array; with the cache
        // cold (other work runs between batches) each would be a miss of its
        // own. Where the array has at most a few lines per record, one sweep
        // that loads all of it costs less.
        cores_swept_ = core_.size() <= Tuning::core_sweep_per_record * batch.updates().size();
        if (cores_swept_) {
            for (std::size_t i = 0; i < core_.size(); i += 64 / sizeof(core_[0])) {
                __builtin_prefetch(&core_[i]);
            }
        }
        if (!labelled_) label_components();
        std::uint64_t touched_arcs = 0;
        last_repaired_vertices_ = flooded_vertex_count(batch, before, touched_arcs);
        // The searches after removals may scan, all together, about as many
        // vertices and arcs as relabelling every touched component would;
        // beyond that the labels are left alone and rebuilt once at the end
        // of the batch.
        search_budget_ = last_repaired_vertices_ + touched_arcs + 64;
        labels_stale_ = false;
        graph_.apply_reporting(batch, effective_);
        grow_to(graph_.vertex_count());
        const std::vector<Change>& changes = changed_edges(batch);
        if (changes.size() * Tuning::edge_repair_cost > last_repaired_vertices_ + touched_arcs) {
            repeel_touched_components(batch);
            return;
        }
        group_pending(changes);
        // Insertions first: on a sliding window over a real stream, a vertex
        // that one change of the batch moves and another moves back is then
        // rarer than with removals first, and the repair does less work.
        // Each repair starts loading the rows of the next change's endpoints,
        // which that change most often scans first (the graph's write read
        // their headers): with the cache cold, their misses then overlap this
        // change's work instead of opening the next one.
        const auto prefetch_rows = [&](std::size_t i) {
            if (i >= changes.size()) return;
            graph_.prefetch_out_row_contents(changes[i].u);
            graph_.prefetch_out_row_contents(changes[i].v);
        };
        for (std::uint32_t i = 0; i < changes.size(); ++i) {
            if (!changes[i].insert) continue;
            prefetch_rows(i + 1);
            settle(changes[i], i);
            join_components(changes[i].u, changes[i].v);
            raise_after_insertion(changes[i].u, changes[i].v);
        }
        for (std::uint32_t i = 0; i < changes.size(); ++i) {
            if (changes[i].insert) continue;
            prefetch_rows(i + 1);
            settle(changes[i], i);
            remove_from_components(changes[i].u, changes[i].v);
            lower_after_removal(changes[i].u, changes[i].v);
        }
        if (labels_stale_) relabel_touched_components(batch);
    }

    // For a batch that changes much of the components it touches: labels
    // those components afresh, re-peels them (the flood-and-peel's numbers,
    // as the same vertices are re-peeled), and moves them in the kept order
    // to the ends of their new levels in the order of the peel. Their
    // neighbours are all among them, so every vertex still has at most its
    // core number of neighbours after it.
    void repeel_touched_components(const UpdateBatch& batch) {
        const std::uint64_t repaired = last_repaired_vertices_;
        relabel_touched_components(batch);  // queue_: their vertices
        std::vector<std::uint8_t> selected(graph_.vertex_count(), 0);
        for (const VertexId x : queue_) selected[x] = 1;
        const std::vector<VertexId> members = queue_;
        PeelOrder peeled;
        peel(selected, members, &peeled, true);
        last_repaired_vertices_ = repaired;
        for (std::size_t i = 0; i < peeled.order.size(); ++i) {
            const VertexId x = peeled.order[i];
            unlink(node_[x].core, x);
            node_[x].core = core_[x];
            node_[x].later = peeled.later[i];
            node_[x].steady = peeled.steady[i];
            push_back(core_[x], x);
        }
    }

    // The number of vertices the flood-and-peel would mark: the before-batch
    // components of the endpoints that exist (a component no endpoint touches
    // keeps its arcs, so it neither splits nor merges), plus every vertex the
    // batch creates by naming it (reachable only through the batch's own
    // insertions, so all of them endpoints); vertices created only to reach a
    // higher id stay unmarked.
    // Adds the arcs of those components to arcs.
    // A label counts once per batch: Component::count_stamp holds the last batch
    // that counted it.
    std::uint64_t flooded_vertex_count(const UpdateBatch& batch, std::uint64_t before,
                                       std::uint64_t& arcs) {
        if (++count_stamp_ == 0) {
            for (Component& component : components_) component.count_stamp = 0;
            count_stamp_ = 1;
        }
        std::vector<VertexId> created;
        std::uint64_t count = 0;
        for (const EdgeUpdate& update : batch.updates()) {
            for (const VertexId x : {update.u, update.v}) {
                if (x >= before) {
                    created.push_back(x);
                } else if (Component& c = components_[forest_[x].label];
                           c.count_stamp != count_stamp_) {
                    c.count_stamp = count_stamp_;
                    count += c.size;
                    arcs += c.arcs;
                }
            }
        }
        std::sort(created.begin(), created.end());
        return count + static_cast<std::uint64_t>(std::unique(created.begin(), created.end()) -
                                                  created.begin());
    }

    // The edges whose state the batch changed, each once as (smaller end,
    // larger end) in the order of their first records, with the state after
    // the batch, from the records the graph found effective (effective_):
    // each of those toggled its edge, so an edge changed when it has an odd
    // number of them, and the last says how it ended. Records find their
    // edges in a hash table of twice their number, in time linear in the
    // batch rather than a sort's.
    const std::vector<Change>& changed_edges(const UpdateBatch& batch) {
        const std::vector<EdgeUpdate>& records = batch.updates();
        const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, 2 * records.size()));
        const int shift = 64 - std::countr_zero(slots);
        edge_slots_.assign(slots, EdgeSlot{});
        first_slots_.clear();
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (!effective_[i]) continue;
            const VertexId a = std::min(records[i].u, records[i].v);
            const VertexId b = std::max(records[i].u, records[i].v);
            const std::uint64_t key = (std::uint64_t{a} << 32) | b;
            std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> shift);
            while (edge_slots_[at].toggles != 0 && edge_slots_[at].key != key) {
                at = (at + 1) & (slots - 1);
            }
            EdgeSlot& slot = edge_slots_[at];
            if (slot.toggles++ == 0) {
                slot.key = key;
                first_slots_.push_back(static_cast<std::uint32_t>(at));
            }
            slot.last = static_cast<std::uint32_t>(i);
        }
        changes_.clear();
        for (const std::uint32_t at : first_slots_) {
            const EdgeSlot& slot = edge_slots_[at];
            if (slot.toggles % 2 == 0) continue;
            changes_.push_back({static_cast<VertexId>(slot.key >> 32),
                                static_cast<VertexId>(slot.key), records[slot.last].insert});
        }
        return changes_;
    }

    // Until its own turn, each changed edge keeps its state from before the
    // batch in the view the repairs read (for_each_neighbor). Its entries go
    // to pending_ grouped by endpoint, each group placed by its count (a
    // counting sort over the endpoints) and then sorted by neighbour, so a
    // row walk meets them in step; pending_slot_ holds, per change, where its
    // entries from u and from v went. Node::support, free between walks,
    // counts the entries placed in each group.
    void group_pending(const std::vector<Change>& changes) {
        const auto each_entry = [&](auto&& f) {
            for (std::uint32_t i = 0; i < changes.size(); ++i) {
                const Change& change = changes[i];
                f(Pending{change.u, change.v, 2 * i, change.insert, false});
                if (change.u != change.v) {
                    f(Pending{change.v, change.u, 2 * i + 1, change.insert, false});
                }
            }
        };
        each_entry([&](const Pending& p) {
            ++node_[p.x].pending_left;
            node_[p.x].pending_insertions += p.insert;
        });
        const std::uint32_t stamp = next_walk();
        std::uint32_t placed = 0;
        walked_.clear();  // the endpoints, each once
        pending_.resize(2 * changes.size());
        pending_slot_.resize(2 * changes.size());
        each_entry([&](const Pending& p) {
            Node& node = node_[p.x];
            if (node.mark != stamp) {
                node.mark = stamp;
                node.pending_first = placed;
                node.support = 0;
                placed += node.pending_left;
                walked_.push_back(p.x);
            }
            pending_[node.pending_first + node.support++] = p;
        });
        pending_.resize(placed);
        const auto by_neighbor = [](const Pending& a, const Pending& b) {
            return a.other < b.other;
        };
        for (const VertexId x : walked_) {
            const auto first = pending_.begin() + node_[x].pending_first;
            const auto last = first + node_[x].pending_left;
            if (last - first > 1) std::sort(first, last, by_neighbor);
            for (auto p = first; p != last; ++p) {
                pending_slot_[p->slot] = static_cast<std::uint32_t>(p - pending_.begin());
            }
        }
    }

    void grow_to(std::uint64_t n) {
        const std::uint64_t old = core_.size();
        if (old >= n) return;
        core_.resize(n, 0);
        node_.resize(n);
        forest_.resize(n);
        for (std::uint64_t x = old; x < n; ++x) {
            forest_[x].label = new_label(1, 0);
            push_back(0, static_cast<VertexId>(x));
        }
    }

    // The changed edge, the index-th of the batch, takes its state from
    // after the batch in the view.
    void settle(const Change& change, std::uint32_t index) {
        for (std::uint32_t side = 0; side < (change.u == change.v ? 1u : 2u); ++side) {
            Pending& entry = pending_[pending_slot_[2 * index + side]];
            entry.settled = true;
            --node_[entry.x].pending_left;
            node_[entry.x].pending_insertions -= entry.insert;
        }
    }

    // Calls f for each neighbour of x in the view: the graph after the batch,
    // with every changed edge not yet repaired in its state before the batch.
    template <class F>
    void for_each_neighbor(VertexId x, F&& f) const {
        if (node_[x].pending_left == 0) {
            graph_.for_each_out_neighbor(x, f);
            return;
        }
        const Pending* const first = pending_.data() + node_[x].pending_first;
        const Pending* last = first;
        while (last != pending_.data() + pending_.size() && last->x == x) ++last;
        if (node_[x].pending_insertions == 0) {
            // Nothing of the row to hide.
            graph_.for_each_out_neighbor(x, f);
        } else {
            // The edges to hide are insertions the batch made, so each is in
            // the row; both ascend, and the next one to hide is the only
            // neighbour compared.
            const auto hidden = [&](const Pending* p) {
                while (p != last && !(p->insert && !p->settled)) ++p;
                return p;
            };
            const Pending* next = hidden(first);
            graph_.for_each_out_neighbor(x, [&](VertexId y) {
                if (next != last && y == next->other) {
                    next = hidden(next + 1);
                    return;
                }
                f(y);
            });
        }
        for (const Pending* p = first; p != last; ++p) {
            if (!p->insert && !p->settled) f(p->other);
        }
    }

    // Copies x's row in the view to row_, in the order for_each_neighbor
    // gives it, and returns the copy; row_ only grows. The graph's copy of
    // the row takes no branch per neighbour, and then the batch's few
    // changes at x are put back in their state before the batch.
    std::span<const VertexId> view_row(VertexId x) {
        // At most the graph's row and x's removed edges not yet settled, and
        // one more id the graph's copy may write past its end.
        const std::size_t most = graph_.out_degree(x) + node_[x].pending_left + 1;
        if (row_.size() < most) row_.resize(std::max(most, 2 * row_.size()));
        VertexId* const row = row_.data();
        VertexId* end = row + graph_.copy_out_row(x, row);
        if (node_[x].pending_left == 0) return {row, end};
        const Pending* const first = pending_.data() + node_[x].pending_first;
        const Pending* last = first;
        while (last != pending_.data() + pending_.size() && last->x == x) ++last;
        // Insertions to hide are in the row, both ascending: the stretches
        // between them close up, each moved once, rather than the whole
        // tail once per hidden insertion (a vertex the batch joins to many
        // others has many).
        VertexId* kept = row;  // the copy's end so far; from while nothing is hidden
        VertexId* from = row;
        for (const Pending* p = first; p != last; ++p) {
            if (!p->insert || p->settled) continue;
            VertexId* const at = std::lower_bound(from, end, p->other);
            kept = kept == from ? at : std::copy(from, at, kept);
            from = at + 1;
        }
        if (kept != from) end = std::copy(from, end, kept);
        for (const Pending* p = first; p != last; ++p) {
            if (!p->insert && !p->settled) *end++ = p->other;
        }
        return {row, end};
    }

    // Starts loading what an insertion walk reads of x before its row.
    void prefetch_vertex(VertexId x) const {
        __builtin_prefetch(&node_[x]);
        graph_.prefetch_out_row(x);
    }

    // Starts loading the records of x's neighbours in its level of the kept
    // order, which moving x rewrites: a vertex found to move has them
    // loading while its row is scanned.
    void prefetch_order_links(VertexId x) const {
        if (node_[x].prev != no_vertex) __builtin_prefetch(&node_[node_[x].prev], 1);
        if (node_[x].next != no_vertex) __builtin_prefetch(&node_[node_[x].next], 1);
    }

    // A fresh stamp for Node::mark; on wrap-around every old mark is cleared.
    std::uint32_t next_walk() {
        if (++walk_ == 0) {
            for (Node& node : node_) node.mark = 0;
            walk_ = 1;
        }
        return walk_;
    }

    // Whether x comes before y in the kept order (x before itself: no).
    bool precedes(VertexId x, VertexId y) const {
        return node_[x].core < node_[y].core ||
               (node_[x].core == node_[y].core && node_[x].label < node_[y].label);
    }

    // The removed edge {u, v} can lower only vertices of core r = the smaller
    // endpoint core that reach such an endpoint through vertices of core r, by
    // one each. A vertex falls once fewer than r of its neighbours have core r
    // or more, which Node::steady counts (the "max-core degree" of the
    // traversal algorithm, kept instead of counted at each removal); its fall
    // is then passed on to its neighbours of core r. The fallen vertices
    // move, in the order they fell, to the end of level r - 1.
    void lower_after_removal(VertexId u, VertexId v) {
        --node_[precedes(v, u) ? v : u].later;
        const std::uint32_t r = std::min(node_[u].core, node_[v].core);
        if (u == v) {
            --node_[u].steady;
        } else {
            node_[u].steady -= node_[v].core >= node_[u].core;
            node_[v].steady -= node_[u].core >= node_[v].core;
        }
        if (r == 0) return;
        const std::uint32_t stamp = next_walk();
        constexpr std::uint8_t fallen = 1;
        queue_.clear();
        const auto fall_if_short = [&](VertexId x) {
            if (node_[x].steady >= r || (node_[x].mark == stamp && node_[x].state == fallen)) {
                return;
            }
            node_[x].mark = stamp;
            node_[x].state = fallen;
            queue_.push_back(x);
            prefetch_order_links(x);
        };
        for (const VertexId x : {u, v}) {
            if (node_[x].core == r) fall_if_short(x);
        }
        // Core numbers drop when a fallen vertex is taken from the queue:
        // its neighbours of core r lose it then, and its own count is made
        // anew for core r - 1 (neighbours still queued end there too). At
        // the end of level r - 1 it has after it the neighbours that still
        // have core r or more then: those that keep it and those that fall
        // after it. A neighbour of core r before it in the order loses it
        // from behind (one that falls later has its count made anew).
        for (std::size_t head = 0; head < queue_.size(); ++head) {
            const VertexId x = queue_[head];
            core_[x] = node_[x].core = r - 1;
            std::uint32_t steady = 0;
            std::uint32_t later = 0;
            // Counted without a branch: the neighbours' cores come mixed.
            // x itself (a self-loop), now of core r - 1, is after x.
            for (const VertexId y : view_row(x)) {
                const std::uint32_t c = core_[y];
                steady += c + 1 >= r;
                later += (c >= r) | (y == x);
                if (c != r) continue;
                if (node_[y].label < node_[x].label) --node_[y].later;
                --node_[y].steady;
                fall_if_short(y);
            }
            node_[x].steady = steady;
            node_[x].later = later;
        }
        for (const VertexId x : queue_) {
            unlink(r, x);
            push_back(r - 1, x);
        }
    }

    // The inserted edge {u, v} can raise only vertices of core K = the core
    // of its earlier endpoint, by one each, and only at or after that
    // endpoint in level K. Order-based core maintenance (Zhang et al., "A
    // fast order-based approach for core maintenance", ICDE 2017): the kept
    // order is a peeling order, so every vertex has at most its core number
    // of neighbours after it (Node::later). Only when the new edge
    // pushes the earlier endpoint past K is level K scanned from there, in
    // order, visiting only vertices that a candidate points to: a vertex is a
    // candidate when its candidate neighbours before it plus all neighbours
    // after it exceed K. A vertex that falls short while candidates point to
    // it stays, and the candidates conceptually move past it, which may in
    // turn evict candidates; an evicted vertex is placed right after the
    // vertex whose failure evicted it. Survivors rise to K + 1 and move, in
    // order, to the front of level K + 1. Every counter is kept true to the
    // order the moves produce.
    void raise_after_insertion(VertexId a, VertexId b) {
        if (a == b) {
            ++node_[a].steady;
        } else {
            node_[a].steady += node_[b].core >= node_[a].core;
            node_[b].steady += node_[a].core >= node_[b].core;
        }
        const VertexId u = precedes(b, a) ? b : a;
        const std::uint32_t k = node_[u].core;
        if (++node_[u].later <= k) return;

        constexpr std::uint8_t queued = 0;
        constexpr std::uint8_t candidate = 1;
        constexpr std::uint8_t passed = 2;  // visited, stays in level k
        const std::uint32_t stamp = next_walk();
        // Node::support counts each visited vertex's candidate neighbours
        // before it.
        walked_.clear();              // candidates in order, some evicted later
        lifts_.clear();               // what each of them would change by rising
        std::uint32_t gains_end = 0;  // gains_ is filled up to here
        evicted_.clear();             // evicted vertices, grouped after their anchors
        anchors_.clear();             // (anchor, index of its first evicted vertex)
        heap_.clear();
        const auto by_order = [](const std::pair<std::uint64_t, VertexId>& x,
                                 const std::pair<std::uint64_t, VertexId>& y) {
            return x.first > y.first;
        };
        // The arcs from each candidate to its later neighbours in level k,
        // kept as the walk finds them: an eviction or a failing vertex then
        // reaches the walk's vertices among its neighbours without its row.
        walk_arcs_.clear();
        const auto visit = [&](VertexId x) {
            node_[x].mark = stamp;
            node_[x].state = queued;
            node_[x].support = 0;
            node_[x].first_in = no_arc;
            heap_.emplace_back(node_[x].label, x);
            std::push_heap(heap_.begin(), heap_.end(), by_order);
        };
        // Candidates left; once none is, every vertex still queued has no
        // candidate before it and would be passed without a change.
        std::size_t live = 0;
        // x leaves the candidates, placed right before them: every candidate
        // neighbour before it now lies after it, and it stops counting for
        // its neighbours at once, so later evictions see it gone. Candidates
        // that may now fall short wait in queue_.
        const auto evict = [&](VertexId x) {
            node_[x].state = passed;
            --live;
            node_[x].later += node_[x].support;
            node_[x].support = 0;
            evicted_.push_back(x);
            for (std::uint32_t a = node_[x].first_in; a != no_arc; a = walk_arcs_[a].next_in) {
                const VertexId y = walk_arcs_[a].from;  // before x
                if (node_[y].state != candidate) continue;
                --node_[y].later;
                queue_.push_back(y);
            }
            for (std::uint32_t a = node_[x].first_out; a != node_[x].end_out; ++a) {
                const VertexId y = walk_arcs_[a].to;  // after x
                if (node_[y].state == candidate) {
                    --node_[y].support;
                    queue_.push_back(y);
                } else if (node_[y].state == queued) {
                    --node_[y].support;
                }
            }
        };
        visit(u);
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), by_order);
            const VertexId w = heap_.back().second;
            heap_.pop_back();
            // The next vertex to leave the heap is most often the one now on
            // top: start loading what its turn reads.
            if (!heap_.empty()) prefetch_vertex(heap_.front().second);
            if (node_[w].support + node_[w].later > k) {
                node_[w].state = candidate;
                ++live;
                prefetch_order_links(w);
                walked_.push_back(w);
                node_[w].first_out = static_cast<std::uint32_t>(walk_arcs_.size());
                const std::span<const VertexId> row = view_row(w);
                // What the scan reads of each neighbour is requested for the
                // whole row at once, as its branches on each would otherwise
                // leave them loading one after another: the core number where
                // the batch swept the array (the sweep's lines may have left
                // the nearest caches while the graph's write ran), else the
                // neighbour's record.
                if (cores_swept_) {
                    for (const VertexId x : row) __builtin_prefetch(&core_[x]);
                } else {
                    for (const VertexId x : row) __builtin_prefetch(&node_[x]);
                }
                // w has exactly node_[w].later neighbours after it (its
                // count is untouched while it waits): once all are met, the
                // rest of a long row needs no lookups.
                // Its neighbours of higher core are all among them, so the
                // scan also finds what w's count needs should it rise.
                std::uint32_t unmet = node_[w].later;
                const std::uint64_t w_label = node_[w].label;
                Lift lift{0, gains_end, 0};
                // Room for every neighbour in gains_, which is then written
                // without a test: neighbours below, above and in level k come
                // mixed, and only the last take a branch.
                if (gains_.size() < gains_end + row.size()) {
                    gains_.resize(std::max<std::size_t>(gains_end + row.size(), 2 * gains_.size()));
                }
                VertexId* gain = gains_.data() + gains_end;
                for (const VertexId x : row) {
                    if (unmet == 0) break;
                    // Core numbers from the dense array once the batch has
                    // loaded it whole: only the neighbours in level k need
                    // their record then. Otherwise one record read per
                    // neighbour, loading since the row's copy: on a level as
                    // large as the graph, nearly every neighbour is in it.
                    const std::uint32_t c = cores_swept_ ? core_[x] : node_[x].core;
                    const std::uint32_t above = c > k;
                    unmet -= above;
                    lift.above += above;
                    *gain = x;
                    gain += c == k + 1;
                    if (c != k || node_[x].label < w_label) continue;
                    --unmet;
                    // A self-loop, met only here as w is in level k.
                    if (x == w) {
                        ++lift.above;
                        continue;
                    }
                    if (node_[x].mark != stamp) visit(x);
                    ++node_[x].support;
                    walk_arcs_.push_back({w, x, node_[x].first_in});
                    node_[x].first_in = static_cast<std::uint32_t>(walk_arcs_.size() - 1);
                }
                node_[w].end_out = static_cast<std::uint32_t>(walk_arcs_.size());
                gains_end = static_cast<std::uint32_t>(gain - gains_.data());
                lift.gains_end = gains_end;
                lifts_.push_back(lift);
                continue;
            }
            node_[w].state = passed;
            if (node_[w].support == 0) continue;
            node_[w].later += node_[w].support;
            node_[w].support = 0;
            anchors_.emplace_back(w, evicted_.size());
            queue_.clear();
            // The candidates among w's walk neighbours, all before w, now lie
            // after it.
            for (std::uint32_t a = node_[w].first_in; a != no_arc; a = walk_arcs_[a].next_in) {
                const VertexId y = walk_arcs_[a].from;
                if (node_[y].state != candidate) continue;
                --node_[y].later;
                queue_.push_back(y);
            }
            while (!queue_.empty()) {
                const VertexId y = queue_.back();
                queue_.pop_back();
                if (node_[y].state == candidate && node_[y].support + node_[y].later <= k) evict(y);
            }
            if (live == 0) break;
        }

        // Rewrite level k: evicted vertices after their anchors, survivors to
        // the front of level k + 1 in their order.
        for (const VertexId x : evicted_) unlink(k, x);
        std::size_t risen = 0;
        for (std::size_t i = 0; i < walked_.size(); ++i) {
            const VertexId x = walked_[i];
            if (node_[x].state != candidate) continue;
            unlink(k, x);
            lifts_[risen] = lifts_[i];
            walked_[risen++] = x;
        }
        walked_.resize(risen);
        for (std::size_t g = 0; g < anchors_.size(); ++g) {
            const std::size_t end =
                g + 1 < anchors_.size() ? anchors_[g + 1].second : evicted_.size();
            insert_after(k, anchors_[g].first, anchors_[g].second, end);
        }
        for (auto x = walked_.rbegin(); x != walked_.rend(); ++x) {
            core_[*x] = node_[*x].core = k + 1;
            push_front(k + 1, *x);
        }
        // Neighbours of core k + 1 gain each risen vertex, whose own count
        // is made anew: its neighbours of higher core, found by its scan, and
        // the risen ones, each joined to it by an arc of the walk.
        for (std::size_t i = 0; i < risen; ++i) {
            const VertexId x = walked_[i];
            std::uint32_t steady = lifts_[i].above;
            for (std::uint32_t a = node_[x].first_out; a != node_[x].end_out; ++a) {
                steady += node_[walk_arcs_[a].to].state == candidate;
            }
            for (std::uint32_t a = node_[x].first_in; a != no_arc; a = walk_arcs_[a].next_in) {
                steady += node_[walk_arcs_[a].from].state == candidate;
            }
            for (std::uint32_t g = lifts_[i].gains_first; g < lifts_[i].gains_end; ++g) {
                ++node_[gains_[g]].steady;
            }
            node_[x].steady = steady;
        }
    }

    // ---- The kept order: one list per core number ------------------------------

    static constexpr VertexId no_vertex = 0xFFFFFFFFu;
    static constexpr std::uint64_t label_step = Tuning::label_step;
    static constexpr std::uint64_t label_origin = std::uint64_t{1} << 62;
    static constexpr std::uint64_t min_label_gap = std::max<std::uint64_t>(label_step >> 12, 1);

    void ensure_level(std::uint32_t k) {
        if (level_head_.size() <= k) {
            level_head_.resize(std::uint64_t{k} + 1, no_vertex);
            level_tail_.resize(std::uint64_t{k} + 1, no_vertex);
        }
    }

    void unlink(std::uint32_t k, VertexId x) {
        const VertexId p = node_[x].prev;
        const VertexId q = node_[x].next;
        (p == no_vertex ? level_head_[k] : node_[p].next) = q;
        (q == no_vertex ? level_tail_[k] : node_[q].prev) = p;
    }

    void link_between(std::uint32_t k, VertexId p, VertexId x, VertexId q) {
        node_[x].prev = p;
        node_[x].next = q;
        (p == no_vertex ? level_head_[k] : node_[p].next) = x;
        (q == no_vertex ? level_tail_[k] : node_[q].prev) = x;
    }

    void push_back(std::uint32_t k, VertexId x) {
        ensure_level(k);
        const VertexId tail = level_tail_[k];
        if (tail != no_vertex && node_[tail].label > ~std::uint64_t{0} - 2 * label_step) {
            relabel(k);
        }
        node_[x].label =
            tail == no_vertex ? label_origin : node_[level_tail_[k]].label + label_step;
        link_between(k, level_tail_[k], x, no_vertex);
    }

    void push_front(std::uint32_t k, VertexId x) {
        ensure_level(k);
        const VertexId head = level_head_[k];
        if (head != no_vertex && node_[head].label < 2 * label_step) relabel(k);
        node_[x].label =
            head == no_vertex ? label_origin : node_[level_head_[k]].label - label_step;
        link_between(k, no_vertex, x, level_head_[k]);
    }

    // Places evicted_[first, end) in order right after anchor, in level k.
    void insert_after(std::uint32_t k, VertexId anchor, std::size_t first, std::size_t end) {
        const std::uint64_t count = end - first;
        if (count == 0) return;
        const auto gap = [&] {
            const VertexId q = node_[anchor].next;
            const std::uint64_t top =
                q == no_vertex ? node_[anchor].label + (count + 1) * label_step : node_[q].label;
            return (top - node_[anchor].label) / (count + 1);
        };
        if (node_[anchor].next == no_vertex
                ? node_[anchor].label > ~std::uint64_t{0} - (count + 2) * label_step
                : gap() == 0) {
            make_room(k, anchor, count);
        }
        const std::uint64_t step = gap();
        VertexId p = anchor;
        for (std::size_t i = first; i < end; ++i) {
            const VertexId x = evicted_[i];
            node_[x].label = node_[p].label + step;
            link_between(k, p, x, node_[p].next);
            p = x;
        }
    }

    // Leaves room for `count` labels right after anchor in level k. The
    // labels of a run of vertices around anchor, grown by doubling until its
    // label span allows gaps of at least min_label_gap, are spread evenly,
    // the first keeping its own; only when even the whole level is too
    // crowded is the whole level relabelled. A level can hold a million
    // vertices, so relabelling it at every crowded gap would cost far more
    // than the repair that crowded it.
    void make_room(std::uint32_t k, VertexId anchor, std::uint64_t count) {
        VertexId first = anchor;
        VertexId last = anchor;
        std::uint64_t members = 1;  // vertices of the run first..last
        for (std::uint64_t grow = 1;; grow *= 2) {
            for (std::uint64_t i = 0; i < grow && node_[first].prev != no_vertex; ++i, ++members) {
                first = node_[first].prev;
            }
            for (std::uint64_t i = 0; i < grow && node_[last].next != no_vertex; ++i, ++members) {
                last = node_[last].next;
            }
            const std::uint64_t low = node_[first].label;
            const std::uint64_t slots = members + count;  // labels after first, one spare
            const VertexId beyond = node_[last].next;
            std::uint64_t high = 0;
            if (beyond != no_vertex) {
                high = node_[beyond].label;
            } else if (low <= ~std::uint64_t{0} - (slots + 1) * label_step) {
                high = low + (slots + 1) * label_step;  // the tail: room to spare
            }
            if (high > low && (high - low) / slots >= min_label_gap) {
                const std::uint64_t step = (high - low) / slots;
                std::uint64_t label = low;
                for (VertexId x = first;; x = node_[x].next) {
                    node_[x].label = label;
                    label += x == anchor ? step * (count + 1) : step;
                    if (x == last) return;
                }
            }
            if (node_[first].prev == no_vertex && beyond == no_vertex) {
                relabel(k, count + 1);
                return;
            }
        }
    }

    // Spreads the labels of level k evenly, spacing allowing for `spacing`
    // more vertices in every gap.
    void relabel(std::uint32_t k, std::uint64_t spacing = 1) {
        const std::uint64_t step = label_step * spacing;
        std::uint64_t label = label_origin;
        for (VertexId x = level_head_[k]; x != no_vertex; x = node_[x].next) {
            node_[x].label = label;
            label += step;
        }
    }

    // Takes the kept order from a peel of the whole graph (the core numbers
    // it gives are the ones kept) and counts every vertex's later neighbours.
    void build_order() {
        const std::uint64_t n = graph_.vertex_count();
        std::vector<std::uint8_t> selected(n, 1);
        std::vector<VertexId> members(n);
        std::iota(members.begin(), members.end(), VertexId{0});
        PeelOrder peeled;
        peel(selected, members, &peeled);
        level_head_.clear();
        level_tail_.clear();
        node_.assign(n, Node{});
        for (std::size_t i = 0; i < peeled.order.size(); ++i) {
            const VertexId x = peeled.order[i];
            node_[x].core = core_[x];
            node_[x].later = peeled.later[i];
            node_[x].steady = peeled.steady[i];
            push_back(core_[x], x);
        }
        spread_room();
    }

    // A vertex's room is its core number less its later neighbours. An
    // insertion search ends at the first vertex with room it reaches, but a
    // peel leaves most of the room at the end of each level, where the last
    // vertices peeled had few neighbours left: searches then crossed most of
    // a level. Each unit of room is carried back towards a point drawn at
    // random in the level before it. A step moves the vertex holding it back
    // past its latest earlier neighbour in the level (as far as its second
    // latest), which then has one more later neighbour to spare, while the
    // mover has one fewer: the order stays a peeling order. A unit stops at
    // its point, at a vertex with no earlier neighbour in the level, or after
    // Tuning::spread_steps steps; all walks together scan at most as many
    // arcs as the graph has.
    void spread_room() {
        std::uint64_t budget = 0;
        for (std::uint64_t x = 0; x < node_.size(); ++x) {
            budget += graph_.out_degree(static_cast<VertexId>(x));
        }
        std::uint64_t draw = 0x9E3779B97F4A7C15u;
        std::vector<VertexId> holders;
        for (std::uint32_t k = 1; k < level_head_.size(); ++k) {
            holders.clear();
            for (VertexId x = level_head_[k]; x != no_vertex; x = node_[x].next) {
                if (node_[x].later < k) holders.push_back(x);
            }
            for (const VertexId holder : holders) {
                while (node_[holder].later < k) {
                    draw = draw * 6364136223846793005u + 1442695040888963407u;
                    const std::uint64_t low = node_[level_head_[k]].label;
                    const std::uint64_t point =
                        low + (draw >> 11) % (node_[holder].label - low + 1);
                    VertexId at = holder;
                    for (std::uint32_t step = 0; step < Tuning::spread_steps; ++step) {
                        if (node_[at].label <= point || budget < graph_.out_degree(at)) break;
                        budget -= graph_.out_degree(at);
                        VertexId latest = no_vertex;
                        VertexId second = no_vertex;
                        const std::uint64_t label = node_[at].label;
                        graph_.for_each_out_neighbor(at, [&](VertexId y) {
                            if (node_[y].core != k || node_[y].label >= label) return;
                            if (latest == no_vertex || node_[y].label > node_[latest].label) {
                                second = latest;
                                latest = y;
                            } else if (second == no_vertex ||
                                       node_[y].label > node_[second].label) {
                                second = y;
                            }
                        });
                        if (latest == no_vertex) break;
                        unlink(k, at);
                        if (second == no_vertex) {
                            push_front(k, at);
                        } else {
                            evicted_.assign(1, at);
                            insert_after(k, second, 0, 1);
                        }
                        ++node_[at].later;
                        --node_[latest].later;
                        at = latest;
                    }
                    // A unit that did not move ends the holder's walks.
                    if (at == holder) break;
                }
            }
        }
    }

    // ---- Component labels with sizes -----------------------------------------

    VertexId new_label(std::uint64_t size, std::uint64_t arcs) {
        if (!free_labels_.empty()) {
            const VertexId label = free_labels_.back();
            free_labels_.pop_back();
            components_[label].size = size;
            components_[label].arcs = arcs;
            return label;
        }
        components_.push_back({size, arcs, 0});
        return static_cast<VertexId>(components_.size() - 1);
    }

    void label_components() {
        const std::uint64_t n = graph_.vertex_count();
        components_.clear();
        free_labels_.clear();
        node_.assign(n, Node{});
        forest_.assign(n, ForestEntry{});
        walk_ = 0;
        search_ = 0;
        std::vector<std::uint8_t> seen(n, 0);
        std::vector<VertexId> queue;
        for (std::uint64_t s = 0; s < n; ++s) {
            if (seen[s]) continue;
            const auto start = static_cast<VertexId>(s);
            queue.assign(1, start);
            seen[start] = 1;
            std::uint64_t arcs = 0;
            for (std::size_t head = 0; head < queue.size(); ++head) {
                graph_.for_each_out_neighbor(queue[head], [&](VertexId y) {
                    ++arcs;
                    if (!seen[y]) {
                        seen[y] = 1;
                        forest_[y].parent = queue[head];
                        queue.push_back(y);
                    }
                });
            }
            const VertexId label = new_label(queue.size(), arcs);
            for (const VertexId x : queue) forest_[x].label = label;
        }
        build_order();
        labelled_ = true;
    }

    // After the removal of {u, v}. The components keep a spanning forest
    // (ForestEntry::parent), so only the removal of a forest edge {child, parent} can
    // split one. Then a neighbour of the child outside its subtree, or a
    // common neighbour, or else a search from both
    // endpoints at once, one vertex at a time from the side that will have
    // scanned fewer arcs, finds a path between them: the component holds,
    // and the path's first edge leaving child's subtree joins that subtree
    // again. A side running out first is the piece that split off, and it
    // takes a new label. The search's work is at most about twice the arcs
    // of the smaller side.
    void remove_from_components(VertexId u, VertexId v) {
        if (labels_stale_) return;
        components_[forest_[u].label].arcs -= u == v ? 1 : 2;
        if (u == v) return;
        VertexId child = v;
        if (forest_[u].parent == v) {
            child = u;
        } else if (forest_[v].parent != u) {
            return;
        }
        const VertexId above = child == u ? v : u;
        forest_[child].parent = no_vertex;
        if (hang_from_outside_neighbor(child, above)) return;
        const VertexId common = common_neighbor(child, above);
        if (common != no_vertex) {
            path_.assign({child, common, above});
            rejoin(child);
            return;
        }
        next_search();
        const std::uint32_t mark[2] = {search_ - 1, search_};
        std::vector<VertexId>* side[2] = {&walked_, &queue_};
        // Per side, the index of the vertex that reached each one.
        std::vector<std::uint32_t>* reached_from[2] = {&reached_from_[0], &reached_from_[1]};
        std::size_t head[2] = {0, 0};
        std::uint64_t arcs[2] = {0, 0};
        walked_.assign(1, child);
        queue_.assign(1, above);
        reached_from_[0].assign(1, 0);
        reached_from_[1].assign(1, 0);
        forest_[child].side_mark = mark[0];
        forest_[above].side_mark = mark[1];
        forest_[child].search_slot = 0;
        forest_[above].search_slot = 0;
        const auto spent = [&] { return walked_.size() + queue_.size() + arcs[0] + arcs[1]; };
        for (;;) {
            for (int s = 0; s < 2; ++s) {
                if (head[s] == side[s]->size()) {
                    search_budget_ -= std::min<std::uint64_t>(search_budget_, spent());
                    split_off(*side[s], forest_[u].label, arcs[s]);
                    return;
                }
            }
            if (search_budget_ < spent()) {
                labels_stale_ = true;
                return;
            }
            // The side whose next vertex keeps its arc count lower goes on, so
            // a hub endpoint is scanned only if the other side grows as large;
            // reaching the hub itself is enough to meet.
            const auto cost = [&](int t) {
                return arcs[t] + graph_.out_degree((*side[t])[head[t]]);
            };
            const int s = cost(0) <= cost(1) ? 0 : 1;
            const std::uint32_t at = static_cast<std::uint32_t>(head[s]++);
            const VertexId x = (*side[s])[at];
            VertexId met = no_vertex;
            for_each_neighbor(x, [&](VertexId y) {
                ++arcs[s];
                if (met != no_vertex || forest_[y].side_mark == mark[s]) return;
                if (forest_[y].side_mark == mark[1 - s]) {
                    met = y;
                    return;
                }
                forest_[y].side_mark = mark[s];
                forest_[y].search_slot = static_cast<std::uint32_t>(side[s]->size());
                side[s]->push_back(y);
                reached_from[s]->push_back(at);
            });
            if (met != no_vertex) {
                search_budget_ -= std::min<std::uint64_t>(search_budget_, spent());
                // child ... x (or met) on side 0, then met (or x) ... above.
                const auto trace = [&](int t, std::uint32_t i) {
                    for (;;) {
                        path_.push_back((*side[t])[i]);
                        if (i == 0) return;
                        i = (*reached_from[t])[i];
                    }
                };
                path_.clear();
                trace(0, s == 0 ? at : forest_[met].search_slot);
                std::reverse(path_.begin(), path_.end());
                trace(1, s == 1 ? at : forest_[met].search_slot);
                rejoin(child);
                return;
            }
        }
    }

    // Child, just cut from above, hangs again from a neighbour outside its
    // subtree if it has one: such a neighbour's walk up the forest ends at
    // the component's root rather than at child. The forest is shallow
    // (breadth-first where it was built or joined), so these walks are short;
    // each vertex walked is stamped inside or outside, so later walks stop
    // where an earlier one passed. Most often the first neighbour tried
    // lies outside, and a child left without neighbours walks nothing.
    // Returns false, with the forest unchanged, when no neighbour qualifies
    // or the walks exceed the batch's search budget.
    bool hang_from_outside_neighbor(VertexId child, VertexId above) {
        const std::uint32_t inside = next_search() - 1;
        const std::uint32_t outside = inside + 1;
        forest_[child].side_mark = inside;
        // Stamps every vertex of the walk from x with the side where it ends.
        const auto side_of = [&](VertexId x) {
            path_.clear();
            std::uint32_t side = 0;
            for (VertexId y = x;; y = forest_[y].parent) {
                if (forest_[y].side_mark == inside || forest_[y].side_mark == outside) {
                    side = forest_[y].side_mark;
                    break;
                }
                if (search_budget_ == 0) return std::uint32_t{0};
                --search_budget_;
                path_.push_back(y);
                if (forest_[y].parent == no_vertex) {
                    side = outside;  // a root other than child
                    break;
                }
            }
            for (const VertexId y : path_) forest_[y].side_mark = side;
            return side;
        };
        VertexId found = no_vertex;
        for_each_neighbor(child, [&](VertexId w) {
            if (found != no_vertex || w == child || w == above) return;
            if (side_of(w) == outside) found = w;
        });
        if (found == no_vertex) return false;
        forest_[child].parent = found;
        return true;
    }

    // Two fresh stamps for ForestEntry::side_mark, the second returned; on wrap-around
    // every old stamp is cleared.
    std::uint32_t next_search() {
        search_ += 2;
        if (search_ < 2) {
            for (ForestEntry& entry : forest_) entry.side_mark = 0;
            search_ = 2;
        }
        return search_;
    }

    // path_ runs from child, now the root of its subtree, to a vertex outside
    // it, over edges of the view. An edge of it that leaves the subtree
    // hangs the subtree from there again, rerooted at that edge's end in it.
    // Membership is read by walking up parent links; those walks count
    // against the batch's search budget.
    void rejoin(VertexId child) {
        const auto root_of = [&](VertexId x) {
            while (forest_[x].parent != no_vertex) {
                x = forest_[x].parent;
                if (search_budget_ == 0) return no_vertex;
                --search_budget_;
            }
            return x;
        };
        // path_[inside] lies in the subtree, path_[outside] does not; halve
        // the stretch between them until they are neighbours on the path.
        std::size_t inside = 0;
        std::size_t outside = path_.size() - 1;
        while (outside - inside > 1) {
            const std::size_t middle = (inside + outside) / 2;
            const VertexId root = root_of(path_[middle]);
            if (root == no_vertex) {
                labels_stale_ = true;
                return;
            }
            (root == child ? inside : outside) = middle;
        }
        // Reverse the links from path_[inside] up to child.
        VertexId below = path_[outside];
        for (VertexId x = path_[inside]; x != no_vertex;) {
            const VertexId up = forest_[x].parent;
            forest_[x].parent = below;
            below = x;
            x = up;
        }
    }

    // A neighbour that u and v share in the view, or no_vertex: most
    // removed edges of real graphs close a triangle, and this costs a lookup
    // in the larger row per neighbour of the smaller.
    VertexId common_neighbor(VertexId u, VertexId v) {
        const VertexId low = graph_.out_degree(u) <= graph_.out_degree(v) ? u : v;
        const VertexId high = low == u ? v : u;
        VertexId found = no_vertex;
        std::uint64_t scanned = 0;
        for_each_neighbor(low, [&](VertexId w) {
            if (found != no_vertex || w == low || w == high) return;
            ++scanned;
            if (adjacent_in_view(high, w)) found = w;
        });
        search_budget_ -= std::min(search_budget_, scanned);
        return found;
    }

    // Whether the view holds the edge {x, y}: the graph's state, unless the
    // edge is a change of the batch not settled yet.
    bool adjacent_in_view(VertexId x, VertexId y) const {
        const bool present = graph_.has_edge(x, y);
        if (node_[x].pending_left == 0) return present;
        const auto first = pending_.begin() + node_[x].pending_first;
        const auto entry =
            std::lower_bound(first, pending_.end(), y,
                             [&](const Pending& p, VertexId z) { return p.x == x && p.other < z; });
        const bool pending =
            entry != pending_.end() && entry->x == x && entry->other == y && !entry->settled;
        return present != pending;
    }

    // Gives every component of the graph that holds an endpoint of the batch
    // a new label with its size, freeing the labels its vertices had. Those
    // labels belonged to touched components only: every piece of a touched
    // component holds an endpoint, so no untouched vertex keeps one of them.
    void relabel_touched_components(const UpdateBatch& batch) {
        const std::uint32_t stamp = next_walk();
        queue_.clear();
        walked_.clear();  // where each component starts in queue_
        std::vector<std::uint64_t> arcs;
        for (const EdgeUpdate& update : batch.updates()) {
            for (const VertexId x : {update.u, update.v}) {
                if (node_[x].mark == stamp) continue;
                node_[x].mark = stamp;
                walked_.push_back(static_cast<VertexId>(queue_.size()));
                queue_.push_back(x);
                forest_[x].parent = no_vertex;
                arcs.push_back(0);
                for (std::size_t head = walked_.back(); head < queue_.size(); ++head) {
                    graph_.for_each_out_neighbor(queue_[head], [&](VertexId y) {
                        ++arcs.back();
                        if (node_[y].mark == stamp) return;
                        node_[y].mark = stamp;
                        forest_[y].parent = queue_[head];
                        queue_.push_back(y);
                    });
                }
            }
        }
        // A live label has a size of at least one: setting it to zero frees
        // it once.
        for (const VertexId x : queue_) {
            if (components_[forest_[x].label].size == 0) continue;
            components_[forest_[x].label].size = 0;
            components_[forest_[x].label].arcs = 0;
            free_labels_.push_back(forest_[x].label);
        }
        walked_.push_back(static_cast<VertexId>(queue_.size()));
        for (std::size_t c = 0; c + 1 < walked_.size(); ++c) {
            const VertexId label = new_label(walked_[c + 1] - walked_[c], arcs[c]);
            for (std::size_t i = walked_[c]; i < walked_[c + 1]; ++i)
                forest_[queue_[i]].label = label;
        }
    }

    // The piece's search scanned every arc of its vertices.
    void split_off(const std::vector<VertexId>& piece, VertexId from, std::uint64_t arcs) {
        components_[from].size -= piece.size();
        components_[from].arcs -= arcs;
        const VertexId label = new_label(piece.size(), arcs);
        for (const VertexId x : piece) forest_[x].label = label;
    }

    // After the insertion of {u, v}: the smaller of two different components
    // takes the other's label, walked within its own label.
    void join_components(VertexId u, VertexId v) {
        if (labels_stale_) return;
        VertexId keep = forest_[u].label;
        VertexId gone = forest_[v].label;
        components_[keep].arcs += u == v ? 1 : 2;
        if (keep == gone) return;
        VertexId start = v;
        VertexId into = u;
        if (components_[keep].size < components_[gone].size) {
            std::swap(keep, gone);
            std::swap(start, into);
        }
        // The walk of the smaller side also hangs its tree from the new edge.
        queue_.assign(1, start);
        forest_[start].label = keep;
        forest_[start].parent = into;
        for (std::size_t head = 0; head < queue_.size(); ++head) {
            for_each_neighbor(queue_[head], [&](VertexId y) {
                if (forest_[y].label == gone) {
                    forest_[y].label = keep;
                    forest_[y].parent = queue_[head];
                    queue_.push_back(y);
                }
            });
        }
        components_[keep].size += components_[gone].size;
        components_[keep].arcs += components_[gone].arcs;
        components_[gone].size = 0;
        components_[gone].arcs = 0;
        free_labels_.push_back(gone);
    }

    // Every arc joins one label, each label's size and arc count are those of
    // its vertices, and there are as many live labels as components.
    void check_kept_state() const {
        const std::uint64_t n = graph_.vertex_count();
        if (forest_.size() != n) throw std::logic_error("labels differ in length from the graph");
        std::vector<std::uint64_t> count(components_.size(), 0);
        std::vector<std::uint64_t> arcs(components_.size(), 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            ++count[forest_[x].label];
            graph_.for_each_out_neighbor(x, [&](VertexId y) {
                ++arcs[forest_[x].label];
                if (forest_[x].label != forest_[y].label) {
                    throw std::logic_error("an arc joins two component labels");
                }
            });
        }
        std::uint64_t live = 0;
        for (std::size_t l = 0; l < count.size(); ++l) {
            if (count[l] != components_[l].size) {
                throw std::logic_error("a component size differs from its label count");
            }
            if (arcs[l] != components_[l].arcs) {
                throw std::logic_error("a component's arc count differs from its rows");
            }
            live += count[l] != 0;
        }
        if (live != weak_component_count(graph_)) {
            throw std::logic_error("a label joins separate components");
        }
        // The forest: every link an edge within a label, one root per live
        // label, no cycle.
        std::vector<std::uint64_t> roots(components_.size(), 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            const VertexId p = forest_[x].parent;
            if (p == no_vertex) {
                ++roots[forest_[x].label];
                continue;
            }
            if (forest_[p].label != forest_[x].label || !graph_.has_edge(x, p)) {
                throw std::logic_error("a forest link is not an edge of its component");
            }
            std::uint64_t steps = 0;
            for (VertexId y = x; forest_[y].parent != no_vertex; y = forest_[y].parent) {
                if (++steps > n) throw std::logic_error("the forest links loop");
            }
        }
        for (std::size_t l = 0; l < count.size(); ++l) {
            if (count[l] != 0 && roots[l] != 1) {
                throw std::logic_error("a component's forest has no single root");
            }
        }

        // The kept order: each level lists exactly the vertices of its core
        // number with rising labels, and every vertex has as many later
        // neighbours as counted, at most its core number.
        std::uint64_t listed = 0;
        for (std::uint64_t k = 0; k < level_head_.size(); ++k) {
            VertexId prev = no_vertex;
            for (VertexId x = level_head_[k]; x != no_vertex; x = node_[x].next) {
                if (core_[x] != k || node_[x].core != k) {
                    throw std::logic_error("a vertex listed under another core");
                }
                if (node_[x].prev != prev) throw std::logic_error("order links disagree");
                if (prev != no_vertex && node_[prev].label >= node_[x].label) {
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
            graph_.for_each_out_neighbor(x, [&](VertexId y) { later += y == x || precedes(x, y); });
            if (later != node_[x].later) throw std::logic_error("a later-neighbour count is off");
            std::uint32_t steady = 0;
            graph_.for_each_out_neighbor(x, [&](VertexId y) { steady += core_[y] >= core_[x]; });
            if (steady != node_[x].steady) {
                throw std::logic_error("a count of neighbours of core at least its own is off");
            }
            if (later > core_[x]) throw std::logic_error("the order is not a peeling order");
        }
    }

    Graph& graph_;
    std::vector<std::uint32_t> core_;
    std::uint64_t last_repaired_vertices_ = 0;

    // Local repair holds while the graph's write count is the one step_writes_
    // records (set by construction, recompute() and each local batch).
    bool in_step_ = false;
    std::uint64_t step_writes_ = 0;

    // Component labels, sizes and arc counts, built by the first local batch.
    bool labelled_ = false;
    // Per label, read together where a batch touches the label.
    struct Component {
        std::uint64_t size = 0;
        std::uint64_t arcs = 0;         // the arcs of its vertices' rows
        std::uint32_t count_stamp = 0;  // the last batch that counted it
    };
    VertexArray<Component> components_;
    std::vector<VertexId> free_labels_;
    std::uint32_t count_stamp_ = 0;
    // Per vertex, its component label and its link in a spanning forest of
    // the components, with the scratch of the searches over that forest, in
    // one record: a step up the forest reads a link and a stamp, and with
    // the cache cold one record costs one miss where separate arrays cost
    // two or three.
    struct ForestEntry {
        VertexId label = 0;
        // A neighbour of the vertex (no_vertex at a root); following the
        // links from any vertex reaches the one root of its component.
        VertexId parent = no_vertex;
        std::uint32_t side_mark = 0;    // stamp of the search side that reached it
        std::uint32_t search_slot = 0;  // its index on its search side
    };
    VertexArray<ForestEntry> forest_;

    // Scratch kept from batch to batch, one entry per vertex; Node::mark and
    // ForestEntry::side_mark hold stamps, so nothing is cleared between walks.
    // The batch's changed edges from both ends, grouped by endpoint (Node
    // finds a vertex's group).
    std::vector<Pending> pending_;
    // The batch's records matched to their edges (changed_edges): a slot
    // with no toggles is free.
    struct EdgeSlot {
        std::uint64_t key = 0;   // (smaller end << 32) | larger end
        std::uint32_t last = 0;  // the edge's last effective record
        std::uint32_t toggles = 0;
    };
    std::vector<EdgeSlot> edge_slots_;
    std::vector<std::uint32_t> first_slots_;  // slots in the order of their first records
    std::vector<Change> changes_;
    std::vector<std::uint8_t> effective_;  // per record of the batch, from the graph
    std::vector<std::uint32_t> pending_slot_;
    std::vector<std::uint32_t> reached_from_[2];
    std::vector<VertexId> path_;
    std::vector<VertexId> row_;
    std::uint32_t walk_ = 0;
    std::uint32_t search_ = 0;
    std::uint64_t search_budget_ = 0;
    bool labels_stale_ = false;
    bool cores_swept_ = false;  // the batch loaded the whole core array
    std::vector<VertexId> walked_;
    std::vector<VertexId> queue_;
    std::vector<VertexId> evicted_;
    std::vector<std::pair<VertexId, std::size_t>> anchors_;
    std::vector<std::pair<std::uint64_t, VertexId>> heap_;
    // The insertion walk's arcs, candidate to later neighbour (Node finds a
    // vertex's arcs).
    struct WalkArc {
        VertexId from;
        VertexId to;
        std::uint32_t next_in;
    };
    static constexpr std::uint32_t no_arc = 0xFFFFFFFFu;
    std::vector<WalkArc> walk_arcs_;
    // Per candidate of the insertion walk: its neighbours of core above the
    // walk's level (itself for a self-loop), and the range of gains_ holding
    // those one level above.
    struct Lift {
        std::uint32_t above;
        std::uint32_t gains_first;
        std::uint32_t gains_end;
    };
    std::vector<Lift> lifts_;
    std::vector<VertexId> gains_;

    // The kept order, a peeling order of the graph: one doubly linked list
    // per core number (level), labels rising along each list, and for every
    // vertex the number of its neighbours at or after it (itself for a
    // self-loop), never more than its core number; Node links the lists.
    std::vector<VertexId> level_head_;
    std::vector<VertexId> level_tail_;
    VertexArray<Node> node_;
};

}  // namespace quillmarsh
