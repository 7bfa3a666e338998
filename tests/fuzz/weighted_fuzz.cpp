// The weighted store and the shortest-path engine against a map of arcs, a
// Bellman-Ford recomputation and a replay of the engine's own repair rules.
// Weights cluster at the edges that matter: small values and 0, values just
// below 2^64, and values around the unreachable limit 2^62 - 1 and half of it,
// so that path sums land on, just under and just over the limit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "analytics/incremental_weighted_sssp.hpp"
#include "fuzz_support.hpp"
#include "graph/weighted_graph.hpp"
#include "shortest_path_oracle.hpp"

using namespace quillmarsh;
using namespace quillmarsh::fuzz;

namespace {

using Engine = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
using Distances = std::vector<std::uint64_t>;
constexpr std::uint64_t unreachable = Engine::unreachable;
constexpr std::uint64_t max_weight = std::numeric_limits<std::uint64_t>::max();

std::uint64_t weight(Input& input) {
    const std::uint8_t b = input.byte();
    if (b < 128) return b % 8;
    if (b < 160) return max_weight - b % 8;
    if (b < 192) return unreachable - b % 8;
    if (b < 224) return unreachable / 2 - 4 + b % 8;
    return input.u64();
}

WeightedUpdateBatch weighted_batch(Input& input, std::size_t max_records) {
    WeightedUpdateBatch batch;
    const std::size_t records = input.byte() % (max_records + 1);
    for (std::size_t i = 0; i < records && !input.empty(); ++i) {
        const std::uint8_t kind = input.byte() % 5;
        const VertexId u = input.vertex();
        const VertexId v = input.vertex();
        if (kind < 2) {
            batch.add(u, v, weight(input));
        } else if (kind < 4) {
            batch.update(u, v, weight(input));
        } else {
            batch.remove(u, v);
        }
    }
    return batch;
}

// One edge set several times in a row, raising and lowering its weight.
WeightedUpdateBatch one_edge_many_weights(Input& input) {
    WeightedUpdateBatch batch;
    const VertexId u = input.vertex();
    const VertexId v = input.vertex();
    const std::size_t records = 2 + input.byte() % 4;
    for (std::size_t i = 0; i < records; ++i) batch.update(u, v, weight(input));
    return batch;
}

struct WeightedModel {
    bool directed;
    std::uint64_t version = 0;
    std::vector<std::map<VertexId, std::uint64_t>> rows;

    void apply_record(const WeightedEdgeUpdate& r) {
        rows.resize(std::max<std::size_t>(rows.size(), std::uint64_t{std::max(r.u, r.v)} + 1));
        for (const auto& [x, y] : {std::pair{r.u, r.v}, std::pair{r.v, r.u}}) {
            if (r.insert) {
                rows[x][y] = r.weight;
            } else {
                rows[x].erase(y);
            }
            if (directed || r.u == r.v) break;
        }
    }

    void apply(const WeightedUpdateBatch& batch) {
        if (batch.empty()) return;
        for (const WeightedEdgeUpdate& r : batch.updates()) apply_record(r);
        ++version;
    }

    std::uint64_t vertex_count() const { return rows.size(); }
};

void check_graph_matches(const WeightedDynamicGraph& g, const WeightedModel& model) {
    check_invariants_of(g, "weighted graph");
    check(g.vertex_count() == model.vertex_count(), "weighted vertex count");
    check(g.version() == model.version, "weighted version");
    check(g.directed() == model.directed, "weighted directed flag");
    const std::uint64_t n = model.vertex_count();
    for (std::uint64_t i = 0; i < n + 2; ++i) {
        const auto x = static_cast<VertexId>(i);
        std::vector<std::pair<VertexId, std::uint64_t>> row;
        if (i < n) row.assign(model.rows[i].begin(), model.rows[i].end());
        check(g.neighbors(x) == row, "weighted row of vertex " + std::to_string(x));
        for (std::uint64_t j = 0; j < std::min<std::uint64_t>(n + 2, 40); ++j) {
            const auto y = static_cast<VertexId>(j);
            std::optional<std::uint64_t> expected;
            if (i < n) {
                const auto found = model.rows[i].find(y);
                if (found != model.rows[i].end()) expected = found->second;
            }
            check(g.weight(x, y) == expected, "weight of an arc");
        }
    }
}

// The engine's rules, replayed on the model: a batch that removes an edge or
// raises a weight (against the graph before it) is recomputed in full; any
// other batch seeds a search from its records' endpoints with the weight each
// edge holds after the batch. Replayed exactly, this predicts stale distances
// too, after the graph changed behind the engine's back.
struct SsspReplay {
    using Heap =
        std::priority_queue<std::pair<std::uint64_t, VertexId>,
                            std::vector<std::pair<std::uint64_t, VertexId>>, std::greater<>>;
    VertexId source;
    Distances distances;

    void recompute(const WeightedModel& model) {
        distances.assign(model.vertex_count(), unreachable);
        Heap heap;
        if (source < distances.size()) {
            distances[source] = 0;
            heap.push({0, source});
        }
        propagate(model, heap);
    }

    void relax(VertexId x, VertexId y, std::uint64_t w, Heap& heap) {
        if (x >= distances.size() || y >= distances.size()) return;
        const std::uint64_t d = distances[x];
        if (d == unreachable || w > unreachable - d || d + w >= distances[y]) return;
        distances[y] = d + w;
        heap.push({d + w, y});
    }

    void propagate(const WeightedModel& model, Heap& heap) {
        while (!heap.empty()) {
            const auto [d, x] = heap.top();
            heap.pop();
            if (x >= distances.size() || d != distances[x] || x >= model.vertex_count()) continue;
            for (const auto& [y, w] : model.rows[x]) relax(x, y, w, heap);
        }
    }

    // Returns whether the batch was recomputed in full.
    bool apply(WeightedModel& model, const WeightedUpdateBatch& batch) {
        bool full = false;
        for (const WeightedEdgeUpdate& r : batch.updates()) {
            if (!r.insert) {
                full = true;
            } else if (r.u < model.vertex_count()) {
                const auto found = model.rows[r.u].find(r.v);
                full = found != model.rows[r.u].end() && found->second < r.weight;
            }
            if (full) break;
        }
        model.apply(batch);
        if (full) {
            recompute(model);
            return true;
        }
        if (distances.size() < model.vertex_count()) {
            distances.resize(model.vertex_count(), unreachable);
        }
        Heap heap;
        if (source < distances.size() && distances[source] != 0) {
            distances[source] = 0;
            heap.push({0, source});
        }
        for (const WeightedEdgeUpdate& r : batch.updates()) {
            const std::uint64_t w = model.rows[r.u].at(r.v);
            relax(r.u, r.v, w, heap);
            if (!model.directed) relax(r.v, r.u, w, heap);
        }
        propagate(model, heap);
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t setup = input.byte();
    const bool directed = setup & 1;
    input.set_range(1 + (setup >> 1) % 24);

    WeightedDynamicGraph graph(0, directed);
    WeightedModel model{directed, 0, {}};
    const WeightedUpdateBatch start = weighted_batch(input, 24);
    graph.apply(start);
    model.apply(start);

    const VertexId source = input.vertex();
    Engine engine(graph, source);
    SsspReplay replay{source, {}};
    replay.recompute(model);
    bool fresh = true;

    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        switch (op % 10) {
            default: {
                const WeightedUpdateBatch batch = weighted_batch(input, 16);
                engine.apply(batch);
                fresh = replay.apply(model, batch) || fresh;
                break;
            }
            case 5: {
                const WeightedUpdateBatch batch = one_edge_many_weights(input);
                engine.apply(batch);
                fresh = replay.apply(model, batch) || fresh;
                break;
            }
            case 6:
                engine.apply(WeightedUpdateBatch{});
                replay.apply(model, WeightedUpdateBatch{});
                break;
            case 7: {
                // Behind the engine's back, through the graph itself.
                const WeightedUpdateBatch batch = weighted_batch(input, 6);
                graph.apply(batch);
                model.apply(batch);
                if (!batch.empty()) fresh = false;
                break;
            }
            case 8: {
                // One record, without a version, as a writer of its own would.
                const WeightedUpdateBatch batch = weighted_batch(input, 1);
                for (const WeightedEdgeUpdate& r : batch.updates()) {
                    graph.apply_update(r);
                    model.apply_record(r);
                    fresh = false;
                }
                break;
            }
            case 9:
                engine.recompute();
                replay.recompute(model);
                fresh = true;
                break;
        }
        check_graph_matches(graph, model);
        check(engine.distances() == replay.distances, "distances differ from the replay");
        if (fresh) {
            check_invariants_of(engine, "shortest paths");
            check(engine.distances() == bellman_ford(model.rows, source),
                  "distances differ from Bellman-Ford");
        }
    }
    return 0;
}
