// Independent recomputations of every unweighted analytic on an ArcModel, for
// the analytics fuzz target. Where an analytic keeps state across batches and
// may go stale (a graph changed behind its back), the oracle replays the
// analytic's own step-by-step rules on the model, so that even a stale result
// is predicted exactly; the plain recomputations check the fresh case.
#pragma once

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "fuzz_support.hpp"
#include "graph/update_batch.hpp"
#include "components_oracle.hpp"
#include "pagerank_oracle.hpp"

namespace quillmarsh::fuzz {

constexpr std::uint32_t bfs_unreachable = std::numeric_limits<std::uint32_t>::max();

inline std::vector<std::uint32_t> plain_bfs(const ArcModel& model, VertexId source) {
    std::vector<std::uint32_t> distances(model.vertex_count(), bfs_unreachable);
    if (source >= distances.size()) return distances;
    std::vector<VertexId> queue{source};
    distances[source] = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        for (VertexId x : model.out[queue[i]]) {
            if (distances[x] != bfs_unreachable) continue;
            distances[x] = distances[queue[i]] + 1;
            queue.push_back(x);
        }
    }
    return distances;
}

// Core numbers by peeling, re-peeling after each batch the components that
// held an endpoint before or after it (everything on a directed graph).
struct KCoreReplay {
    std::vector<std::uint32_t> core;
    std::uint64_t last_repaired = 0;

    explicit KCoreReplay(const ArcModel& model) { recompute(model); }

    void recompute(const ArcModel& model) {
        core.assign(model.vertex_count(), 0);
        peel(model, std::vector<std::uint8_t>(model.vertex_count(), 1));
    }

    // Degree: selected out-neighbours. Level by level, peel every selected
    // vertex whose current degree is at most the level, lowering the degrees
    // of its out-neighbours, until none is left at that level.
    void peel(const ArcModel& model, const std::vector<std::uint8_t>& selected) {
        const std::uint64_t n = model.vertex_count();
        core.resize(std::max<std::size_t>(core.size(), n), 0);
        const auto is_selected = [&](VertexId x) { return x < selected.size() && selected[x]; };
        std::vector<std::uint64_t> degree(n, 0);
        std::vector<VertexId> remaining;
        for (std::uint64_t j = 0; j < n; ++j) {
            if (!is_selected(static_cast<VertexId>(j))) continue;
            remaining.push_back(static_cast<VertexId>(j));
            for (VertexId x : model.out[j]) degree[j] += is_selected(x);
        }
        last_repaired = remaining.size();
        std::vector<std::uint8_t> peeled(n, 0);
        for (std::uint64_t level = 0; !remaining.empty(); ++level) {
            for (bool again = true; again;) {
                again = false;
                for (VertexId y : remaining) {
                    if (peeled[y] || degree[y] > level) continue;
                    peeled[y] = 1;
                    core[y] = static_cast<std::uint32_t>(level);
                    again = true;
                    for (VertexId x : model.out[y]) {
                        if (is_selected(x) && !peeled[x] && degree[x] > level) --degree[x];
                    }
                }
            }
            std::erase_if(remaining, [&](VertexId y) { return peeled[y] != 0; });
        }
    }

    void flood(const ArcModel& model, VertexId start, std::vector<std::uint8_t>& selected) {
        if (start >= model.vertex_count() || start >= selected.size() || selected[start]) return;
        selected[start] = 1;
        std::vector<VertexId> queue{start};
        for (std::size_t i = 0; i < queue.size(); ++i) {
            for (VertexId y : model.out[queue[i]]) {
                if (y < selected.size() && !selected[y]) {
                    selected[y] = 1;
                    queue.push_back(y);
                }
            }
        }
    }

    // model is the graph before the batch; it is changed here.
    void apply(ArcModel& model, const UpdateBatch& batch) {
        if (batch.empty()) {
            last_repaired = 0;
            return;
        }
        if (model.directed) {
            model.apply(batch);
            recompute(model);
            return;
        }
        std::vector<std::uint8_t> selected(model.vertex_count(), 0);
        for (const EdgeUpdate& r : batch.updates()) {
            flood(model, r.u, selected);
            flood(model, r.v, selected);
        }
        model.apply(batch);
        core.resize(std::max<std::size_t>(core.size(), model.vertex_count()), 0);
        selected.resize(model.vertex_count(), 0);
        for (const EdgeUpdate& r : batch.updates()) {
            flood(model, r.u, selected);
            flood(model, r.v, selected);
        }
        peel(model, selected);
    }
};

// Out-neighbours of x, or in-neighbours, other than a and b, that y also has
// on its given side.
inline std::uint64_t shared_neighbours(const std::set<VertexId>& xs, const std::set<VertexId>& ys,
                                       VertexId a, VertexId b) {
    std::uint64_t count = 0;
    for (VertexId w : xs) count += w != a && w != b && ys.contains(w);
    return count;
}

// Triangles among three distinct vertices (self-loops never count): on an
// undirected graph each set of three pairwise adjacent vertices once; on a
// directed graph each triple (a, b, c) with arcs a->b, a->c and b->c once.
inline std::uint64_t plain_triangle_count(const ArcModel& model) {
    std::uint64_t count = 0;
    for (std::uint64_t a = 0; a < model.vertex_count(); ++a) {
        const auto from = static_cast<VertexId>(a);
        for (VertexId to : model.out[a]) {
            if (to != from) count += shared_neighbours(model.out[a], model.out[to], from, to);
        }
    }
    return model.directed ? count : count / 6;
}

// The counter's running value: each record that changes an edge adds or takes
// away the triangles through that edge, counted just before the record.
struct TriangleReplay {
    std::uint64_t count;

    explicit TriangleReplay(const ArcModel& model) : count(plain_triangle_count(model)) {}

    static std::uint64_t through(const ArcModel& m, VertexId u, VertexId v) {
        static const std::set<VertexId> none;
        const auto& out_u = u < m.vertex_count() ? m.out[u] : none;
        const auto& out_v = v < m.vertex_count() ? m.out[v] : none;
        if (!m.directed) return shared_neighbours(out_u, out_v, u, v);
        const auto& in_u = u < m.vertex_count() ? m.in[u] : none;
        const auto& in_v = v < m.vertex_count() ? m.in[v] : none;
        return shared_neighbours(out_u, out_v, u, v) + shared_neighbours(out_u, in_v, u, v) +
               shared_neighbours(in_u, in_v, u, v);
    }

    void apply(ArcModel& model, const UpdateBatch& batch) {
        if (batch.empty()) return;
        for (const EdgeUpdate& r : batch.updates()) {
            const bool changes = r.u != r.v && r.insert != model.has_arc(r.u, r.v);
            const std::uint64_t closed = changes ? through(model, r.u, r.v) : 0;
            model.apply_record(r);
            count = r.insert ? count + closed : count - std::min(count, closed);
        }
        ++model.version;
    }
};

// The full PageRank computation on the model, shared with the native tests.
using test_support::LiteralComponents;
using test_support::plain_power_iteration;

}  // namespace quillmarsh::fuzz
