// The number of triangles of one graph, adjusted per edge update.
//
// Maintains: the number of triangles. A triangle is three distinct vertices;
// self-loops never count. Undirected: each set of three pairwise adjacent
// vertices counts once. Directed: each ordered triple (a, b, c) with arcs
// a->b, a->c and b->c counts once (transitive triangles), so a directed 3-cycle
// counts 0 and three vertices joined both ways count 6.
// Preconditions: the graph outlives the counter and changes only through the
// counter's apply; a change made any other way leaves the count stale, and a
// fresh counter gives the current one.
// Cost: one update costs O(min(d_u, d_v) log max(d_u, d_v)), scanning the
// smaller neighbour list and searching the larger. The initial count does the
// same once per arc on a directed graph; on an undirected graph it lists each
// triangle once along degree-ordered edges, O(m sqrt(m)) at worst, with a copy
// of the forward edges (2 bytes per arc) or, where hubs make that walk long,
// of the rows renumbered by degree (4 bytes per arc, 28 per vertex).
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ranges>
#include <stdexcept>
#include <vector>

#include "analytics/support/degree_order.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

// The two ways the fresh count of an undirected graph can take (the counter
// chooses one per graph, count_undirected_from_scratch), on their own: each is
// given the graph's out-degrees (out_degrees).
namespace triangle_walks {

template <class Graph>
std::vector<std::uint64_t> out_degrees(const Graph& graph) {
    std::vector<std::uint64_t> degree(graph.vertex_count());
    for (std::uint64_t v = 0; v < degree.size(); ++v) {
        degree[v] = graph.out_degree(static_cast<VertexId>(v));
    }
    return degree;
}

// Whether the edge from-to points forward: from is of smaller (degree, id).
inline bool points_to(const std::vector<std::uint64_t>& degree, VertexId from, VertexId to) {
    return degree[from] < degree[to] || (degree[from] == degree[to] && from < to);
}

// Vertices whose forward lists estimate the scans of the two walks.
constexpr std::uint64_t sampled_vertices = 4096;

// Each vertex's degree, and in offsets[v + 1] how many of its neighbours
// it points to.
struct ForwardCounts {
    std::vector<std::uint64_t> degree;
    std::vector<std::uint64_t> offsets;

    bool points_to(VertexId from, VertexId to) const {
        return triangle_walks::points_to(degree, from, to);
    }
};

template <class Graph>
ForwardCounts forward_counts(const Graph& graph, std::vector<std::uint64_t> degree) {
    const std::uint64_t n = degree.size();
    ForwardCounts counts{std::move(degree), std::vector<std::uint64_t>(n + 1, 0)};
    for (std::uint64_t v = 0; v < n; ++v) {
        const auto from = static_cast<VertexId>(v);
        graph.for_each_out_neighbor(
            from, [&](VertexId to) { counts.offsets[v + 1] += counts.points_to(from, to); });
    }
    return counts;
}

template <class Graph>
std::uint64_t count_forward(const Graph& graph, ForwardCounts counts) {
    const std::uint64_t n = counts.degree.size();
    std::vector<std::uint64_t>& offsets = counts.offsets;
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    std::vector<VertexId> forward(offsets[n]);
    for (std::uint64_t v = 0; v < n; ++v) {
        const auto from = static_cast<VertexId>(v);
        std::uint64_t next = offsets[v];
        graph.for_each_out_neighbor(from, [&](VertexId to) {
            if (counts.points_to(from, to)) forward[next++] = to;
        });
    }

    std::vector<std::uint8_t> marked(n, 0);
    std::uint64_t count = 0;
    for (std::uint64_t v = 0; v < n; ++v) {
        const auto first = forward.begin() + static_cast<std::ptrdiff_t>(offsets[v]);
        const auto last = forward.begin() + static_cast<std::ptrdiff_t>(offsets[v + 1]);
        for (auto w = first; w != last; ++w) marked[*w] = 1;
        for (auto w = first; w != last; ++w) {
            for (std::uint64_t i = offsets[*w]; i < offsets[*w + 1]; ++i)
                count += marked[forward[i]];
        }
        for (auto w = first; w != last; ++w) marked[*w] = 0;
    }
    return count;
}

// The first way: each vertex's forward list copied out, and every forward
// neighbour's list scanned against the vertex's marks.
template <class Graph>
std::uint64_t count_by_forward_lists(const Graph& graph, std::vector<std::uint64_t> degree) {
    return count_forward(graph, forward_counts(graph, std::move(degree)));
}

// What setting up the ranked count costs per arc, in scanned entries
// (measured: copying an arc there costs about eight scans).
constexpr double ranked_setup_scans = 8.0;

// Every row without self-loops, its neighbours replaced by ranks and the
// rows stored in rank order: the row of rank r is ranks[offsets[r],
// offsets[r + 1]), ascending, its forward part from forward_begin[r].
struct RankedRows {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> forward_begin;
    std::vector<VertexId> ranks;
};

// Moves the rows together over the place each self-loop left unused at
// the end of its row; fill[r] is where row r ends.
inline void close_up(RankedRows& rows, const std::vector<std::uint64_t>& fill) {
    std::uint64_t next = 0;
    for (std::uint64_t r = 0; r < fill.size(); ++r) {
        const std::uint64_t begin = rows.offsets[r];
        rows.offsets[r] = next;
        rows.forward_begin[r] -= begin - next;
        std::copy(rows.ranks.begin() + static_cast<std::ptrdiff_t>(begin),
                  rows.ranks.begin() + static_cast<std::ptrdiff_t>(fill[r]),
                  rows.ranks.begin() + static_cast<std::ptrdiff_t>(next));
        next += fill[r] - begin;
    }
    rows.offsets.back() = next;
    rows.ranks.resize(next);
}

// Ranks by the vertices' degrees, given in degree: a self-loop counts in
// the degree that ranks its vertex, which only changes which order the
// walk follows.
template <class Graph>
RankedRows ranked_rows(const Graph& graph, std::vector<std::uint64_t> degree) {
    const std::uint64_t n = degree.size();
    RankedRows rows;
    std::vector<VertexId> rank(n);
    std::vector<VertexId> vertex_of_rank(n);
    rows.offsets.assign(n + 1, 0);
    // Equal degrees keep ascending ids.
    const std::uint64_t max_degree =
        degree.empty() ? 0 : *std::max_element(degree.begin(), degree.end());
    order_by_degree<std::uint64_t>(
        std::views::iota(std::uint64_t{0}, n), max_degree,
        [&](std::uint64_t v) { return degree[v]; },
        [&](std::uint64_t v, std::uint64_t r) {
            rank[v] = static_cast<VertexId>(r);
            vertex_of_rank[r] = static_cast<VertexId>(v);
            rows.offsets[r + 1] = degree[v];
        });
    std::partial_sum(rows.offsets.begin(), rows.offsets.end(), rows.offsets.begin());
    rows.ranks.resize(rows.offsets[n]);
    rows.forward_begin.resize(n);
    // Rows of the vertices in rank order each append their own rank to
    // their neighbours' rows, so every row fills in ascending rank; when
    // rank r's turn comes, its row holds exactly its back part.
    std::vector<std::uint64_t> fill(rows.offsets.begin(), rows.offsets.end() - 1);
    std::uint64_t self_loops = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
        const VertexId v = vertex_of_rank[r];
        rows.forward_begin[r] = fill[r];
        graph.for_each_out_neighbor(v, [&](VertexId w) {
            if (w != v) {
                rows.ranks[fill[rank[w]]++] = static_cast<VertexId>(r);
            } else {
                ++self_loops;
            }
        });
    }
    if (self_loops != 0) close_up(rows, fill);
    return rows;
}

constexpr std::ptrdiff_t prefetch_distance = 8;

// Vertices are ranked by (degree, id), and each row is copied with its
// neighbours replaced by their ranks, ascending: first the ranks below the
// row's own (its back part), then those above (its forward part). A
// triangle a < b < c (by rank) is found once, at its middle vertex b: c is
// in b's forward part, a in b's back part, and c in a's forward part. No
// vertex has more than sqrt(2m) forward neighbours, which keeps the work
// around hubs small. Hubs take the highest ranks, so the forward parts
// scanned most often sit together at the end of the copy.
template <class Graph>
std::uint64_t count_by_ranked_rows(const Graph& graph, std::vector<std::uint64_t> degree) {
    const std::uint64_t n = degree.size();
    RankedRows rows = ranked_rows(graph, std::move(degree));
    // cursor[a] is the position of the next forward neighbour of a: the
    // middle vertices b are taken in ascending rank, and a meets them in
    // the order of its forward part, so when b is reached a's cursor sits
    // on b, and a's forward neighbours above b follow it.
    std::vector<std::uint64_t>& cursor = rows.forward_begin;
    const VertexId* ranks = rows.ranks.data();
    std::vector<std::uint8_t> marked(n, 0);
    std::uint64_t count = 0;
    for (std::uint64_t b = 0; b < n; ++b) {
        const VertexId* back = ranks + rows.offsets[b];
        const VertexId* forward = ranks + cursor[b];
        const VertexId* end = ranks + rows.offsets[b + 1];
        if (forward == end) {
            for (const VertexId* a = back; a != forward; ++a) ++cursor[*a];
            continue;
        }
        for (const VertexId* c = forward; c != end; ++c) marked[*c] = 1;
        for (const VertexId* a = back; a != forward; ++a) {
            // The rows of the next back neighbours are far apart in the
            // copy: start loading them early.
            if (forward - a > prefetch_distance) {
                __builtin_prefetch(ranks + cursor[a[prefetch_distance]]);
            }
            const std::uint64_t first = ++cursor[*a];
            const std::uint64_t last = rows.offsets[*a + 1];
            for (std::uint64_t i = first; i < last; ++i) count += marked[ranks[i]];
        }
        for (const VertexId* c = forward; c != end; ++c) marked[*c] = 0;
    }
    return count;
}

}  // namespace triangle_walks

template <class Graph>
class BasicIncrementalTriangleCount {
  public:
    explicit BasicIncrementalTriangleCount(Graph& graph)
        : graph_(&graph), count_(count_from_scratch()) {}

    // Counts each record against the graph as it stands just before it, then
    // applies it; the batch counts as one version of the graph. The count moves
    // only once its record is in (when the next record comes, or the batch
    // ends), so a record that fails leaves both unchanged.
    void apply(const UpdateBatch& batch) {
        bool inserted = false;
        std::uint64_t closed = 0;
        const auto count_last_record = [&] {
            if (inserted) {
                count_ += closed;
            } else {
                count_ -= std::min(count_, closed);
            }
        };
        graph_->apply_each(batch, [&](const EdgeUpdate& update) {
            count_last_record();
            const bool changes =
                update.u != update.v && update.insert != graph_->has_edge(update.u, update.v);
            inserted = update.insert;
            closed = changes ? triangles_through(update.u, update.v) : 0;
        });
        count_last_record();
    }

    std::uint64_t value() const { return count_; }

    // Out-neighbours shared by x and y, other than x and y themselves.
    std::uint64_t common_neighbor_count(VertexId x, VertexId y) const {
        return shared(x, Side::out, y, Side::out);
    }

    // The count from scratch the plain way, the oracle of the faster fresh
    // count: on an undirected graph, common neighbours summed over every edge
    // p-q with p < q and divided by 3, since each triangle is met once from
    // each of its edges; on a directed graph, the fresh count itself.
    std::uint64_t count_edge_by_edge() const {
        if (graph_->directed()) return count_transitive_from_scratch();
        std::uint64_t count = 0;
        for (std::uint64_t p = 0; p < graph_->vertex_count(); ++p) {
            const auto from = static_cast<VertexId>(p);
            graph_->for_each_out_neighbor(from, [&](VertexId to) {
                if (from < to) count += common_neighbor_count(from, to);
            });
        }
        return count / 3;
    }

    // Throws std::logic_error unless the count equals a count from scratch,
    // and that equals the edge-by-edge count.
    void check_invariants() const {
        const std::uint64_t fresh = count_from_scratch();
        if (count_ != fresh) {
            throw std::logic_error("triangle count differs from a fresh count");
        }
        if (!graph_->directed() && fresh != count_edge_by_edge()) {
            throw std::logic_error("fresh triangle count differs from the edge-by-edge count");
        }
    }

  private:
    enum class Side : std::uint8_t { out, in };

    std::uint64_t degree(VertexId x, Side side) const {
        return side == Side::out ? graph_->out_degree(x) : graph_->in_degree(x);
    }

    // Whether w is an out-neighbour (or in-neighbour) of x.
    bool holds(VertexId x, Side side, VertexId w) const {
        return side == Side::out ? graph_->has_edge(x, w) : graph_->has_edge(w, x);
    }

    // Vertices other than x and y in both x's and y's neighbour lists on the
    // given sides: walks the shorter list (x's on a tie) and searches the other.
    std::uint64_t shared(VertexId x, Side x_side, VertexId y, Side y_side) const {
        const bool scan_x = degree(x, x_side) <= degree(y, y_side);
        const VertexId scanned = scan_x ? x : y;
        const Side scanned_side = scan_x ? x_side : y_side;
        const VertexId probed = scan_x ? y : x;
        const Side probed_side = scan_x ? y_side : x_side;
        std::uint64_t count = 0;
        const auto visit = [&](VertexId w) {
            if (w != x && w != y && holds(probed, probed_side, w)) ++count;
        };
        if (scanned_side == Side::out) {
            graph_->for_each_out_neighbor(scanned, visit);
        } else {
            graph_->for_each_in_neighbor(scanned, visit);
        }
        return count;
    }

    // Triangles that the edge u-v (u != v) closes when inserted or breaks when
    // removed. Neither endpoint counts as a common neighbour, so the edge's own
    // presence does not change the result. Directed: the arc u->v is the a->b,
    // a->c or b->c of a transitive triangle.
    std::uint64_t triangles_through(VertexId u, VertexId v) const {
        if (!graph_->directed()) return common_neighbor_count(u, v);
        return shared(u, Side::out, v, Side::out) + shared(u, Side::out, v, Side::in) +
               shared(u, Side::in, v, Side::in);
    }

    std::uint64_t count_from_scratch() const {
        return graph_->directed() ? count_transitive_from_scratch()
                                  : count_undirected_from_scratch();
    }

    // Every arc p->q (p != q) as the a->b of its triangles.
    std::uint64_t count_transitive_from_scratch() const {
        std::uint64_t count = 0;
        for (std::uint64_t p = 0; p < graph_->vertex_count(); ++p) {
            const auto from = static_cast<VertexId>(p);
            graph_->for_each_out_neighbor(from, [&](VertexId to) {
                if (to != from) count += common_neighbor_count(from, to);
            });
        }
        return count;
    }

    // Each edge points forward, from the endpoint of smaller (degree, id) to the
    // other, so that every triangle is found exactly once: from its first vertex
    // v, as a forward neighbour w of v with a forward neighbour x that v also
    // points to. No vertex has more than sqrt(2m) forward neighbours, which keeps
    // the work around hubs small. That walk scans the forward list of w once
    // per edge v-w, the sum over w of back(w) * forward(w); the ranked count
    // scans, per vertex, about half the square of its forward list but costs
    // more to set up. It takes over when it saves more than its setup, as
    // estimated from an even sample of the vertices (which walk runs changes
    // the cost, never the count).
    std::uint64_t count_undirected_from_scratch() const {
        std::vector<std::uint64_t> degree = triangle_walks::out_degrees(*graph_);
        const std::uint64_t n = degree.size();
        const std::uint64_t stride =
            std::max<std::uint64_t>(1, n / triangle_walks::sampled_vertices);
        double arcs = 0.0;
        double forward_scans = 0.0;
        double ranked_scans = 0.0;
        for (std::uint64_t v = 0; v < n; ++v) {
            arcs += static_cast<double>(degree[v]);
            if (v % stride != 0) continue;
            const auto from = static_cast<VertexId>(v);
            std::uint64_t forward = 0;
            graph_->for_each_out_neighbor(
                from, [&](VertexId to) { forward += triangle_walks::points_to(degree, from, to); });
            const auto ahead = static_cast<double>(forward);
            forward_scans += (static_cast<double>(degree[v]) - ahead) * ahead;
            ranked_scans += ahead * ahead / 2.0;
        }
        const auto weight = static_cast<double>(stride);
        if ((forward_scans - ranked_scans) * weight > triangle_walks::ranked_setup_scans * arcs) {
            return triangle_walks::count_by_ranked_rows(*graph_, std::move(degree));
        }
        return triangle_walks::count_by_forward_lists(*graph_, std::move(degree));
    }

    Graph* graph_;
    std::uint64_t count_;
};

// The counter on the unweighted dynamic graph, as Python sees it.
class IncrementalTriangleCount : public BasicIncrementalTriangleCount<DynamicGraph> {
  public:
    using BasicIncrementalTriangleCount::BasicIncrementalTriangleCount;
};

}  // namespace quillmarsh
