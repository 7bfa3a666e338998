// The number of triangles of one graph, adjusted per edge update.
//
// A triangle is three distinct vertices; self-loops never count. Undirected: each
// set of three pairwise adjacent vertices counts once. Directed: each ordered
// triple (a, b, c) with arcs a->b, a->c and b->c counts once (transitive
// triangles), so a directed 3-cycle counts 0 and three vertices joined both ways
// count 6.
//
// The counter writes its batches into the graph itself, one record at a time,
// reading the graph just before each record: inserting or removing an edge
// {u, v} closes or breaks one triangle per common neighbour of u and v. The
// count is exact while the graph changes only through this counter; a change
// made any other way leaves it stale, and a fresh counter gives the current one.
//
// Cost: one update costs O(min(d_u, d_v) log max(d_u, d_v)), scanning the
// smaller neighbour list and searching the larger. The initial count does the
// same once per arc on a directed graph; on an undirected graph it lists each
// triangle once along degree-ordered edges, O(m sqrt(m)) at worst, with a
// temporary copy of the edges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

template <class Graph>
class BasicIncrementalTriangleCount {
  public:
    explicit BasicIncrementalTriangleCount(Graph& graph)
        : graph_(&graph), count_(count_from_scratch()) {}

    // Counts each record against the graph as it stands just before it, then
    // applies it; the batch counts as one version of the graph. The count moves
    // only once its record is in, so a record that fails leaves both unchanged.
    void apply(const UpdateBatch& batch) {
        if (batch.empty()) return;
        for (const EdgeUpdate& update : batch.updates()) {
            const bool changes =
                update.u != update.v && update.insert != graph_->has_edge(update.u, update.v);
            const std::uint64_t closed = changes ? triangles_through(update.u, update.v) : 0;
            graph_->apply_update(update);
            if (update.insert) {
                count_ += closed;
            } else {
                count_ -= std::min(count_, closed);
            }
        }
        graph_->advance_version();
        // Folds the runs this batch lengthened, as the graph's own apply does.
        graph_->maintain();
    }

    std::uint64_t value() const { return count_; }

    // Out-neighbours shared by x and y, other than x and y themselves.
    std::uint64_t common_neighbor_count(VertexId x, VertexId y) const {
        return shared(x, Side::out, y, Side::out);
    }

    // Throws std::logic_error unless the count equals a count from scratch.
    void check_invariants() const {
        if (count_ != count_from_scratch()) {
            throw std::logic_error("triangle count differs from a fresh count");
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
    // the work around hubs small; the answer equals summing common neighbours
    // over every edge and dividing by 3.
    std::uint64_t count_undirected_from_scratch() const {
        const std::uint64_t n = graph_->vertex_count();
        std::vector<std::uint64_t> degree(n);
        for (std::uint64_t v = 0; v < n; ++v)
            degree[v] = graph_->out_degree(static_cast<VertexId>(v));
        const auto points_to = [&](VertexId from, VertexId to) {
            return degree[from] < degree[to] || (degree[from] == degree[to] && from < to);
        };

        std::vector<std::uint64_t> offsets(n + 1, 0);
        for (std::uint64_t v = 0; v < n; ++v) {
            const auto from = static_cast<VertexId>(v);
            graph_->for_each_out_neighbor(
                from, [&](VertexId to) { offsets[v + 1] += points_to(from, to); });
        }
        std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
        std::vector<VertexId> forward(offsets[n]);
        for (std::uint64_t v = 0; v < n; ++v) {
            const auto from = static_cast<VertexId>(v);
            std::uint64_t next = offsets[v];
            graph_->for_each_out_neighbor(from, [&](VertexId to) {
                if (points_to(from, to)) forward[next++] = to;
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

    Graph* graph_;
    std::uint64_t count_;
};

// The counter on the unweighted dynamic graph, as Python sees it.
class IncrementalTriangleCount : public BasicIncrementalTriangleCount<DynamicGraph> {
  public:
    using BasicIncrementalTriangleCount::BasicIncrementalTriangleCount;
};

}  // namespace quillmarsh
