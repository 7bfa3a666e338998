// Incremental weighted shortest paths against a Bellman-Ford oracle, with the
// engine's invariants checked after every batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "analytics/incremental_weighted_sssp.hpp"
#include "graph/weighted_graph.hpp"

namespace quillmarsh {
namespace {

using WeightedSSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
using Distances = std::vector<std::uint64_t>;

constexpr std::uint64_t unreachable = WeightedSSSP::unreachable;

// Relaxes every edge until nothing changes; a length reaching the limit is no
// path.
Distances bellman_ford(const WeightedDynamicGraph& graph, VertexId source) {
    Distances distances(graph.vertex_count(), unreachable);
    if (source >= distances.size()) return distances;
    distances[source] = 0;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::uint64_t x = 0; x < distances.size(); ++x) {
            if (distances[x] == unreachable) continue;
            for (const auto& [y, w] : graph.adjacency()[x]) {
                if (w < unreachable - distances[x] && distances[x] + w < distances[y]) {
                    distances[y] = distances[x] + w;
                    changed = true;
                }
            }
        }
    }
    return distances;
}

//   0 --4-- 1
//    \      |
//     7     1
//      \    |
//       `-- 2
TEST(IncrementalWeightedSSSP, RepairsLowerWeightsAndRecomputesRaisedOnes) {
    WeightedDynamicGraph graph;
    WeightedSSSP engine(graph, 0);
    WeightedUpdateBatch build;
    build.add(0, 1, 4);
    build.add(1, 2, 1);
    build.add(0, 2, 7);
    engine.apply(build);
    EXPECT_EQ(engine.distances(), (Distances{0, 4, 5}));

    WeightedUpdateBatch shortcut;
    shortcut.add(0, 2, 3);
    engine.apply(shortcut);
    EXPECT_EQ(engine.distances(), (Distances{0, 4, 3}));
    engine.check_invariants();

    WeightedUpdateBatch raise;
    raise.update(0, 2, 10);
    engine.apply(raise);
    EXPECT_EQ(engine.distances(), (Distances{0, 4, 5}));
    engine.check_invariants();
}

TEST(IncrementalWeightedSSSP, ChecksCatchDistancesTheGraphNoLongerSupports) {
    //   0 --1--> 1 --1--> 2
    WeightedDynamicGraph graph(0, true);
    WeightedSSSP engine(graph, 0);
    WeightedUpdateBatch build;
    build.add(0, 1, 1);
    build.add(1, 2, 1);
    engine.apply(build);
    engine.check_invariants();

    WeightedUpdateBatch shorter;
    shorter.add(0, 2, 1);
    graph.apply(shorter);
    EXPECT_THROW(engine.check_invariants(), std::logic_error);
    engine.recompute();
    engine.check_invariants();

    WeightedUpdateBatch longer;
    longer.update(0, 2, 5);
    longer.update(1, 2, 5);
    graph.apply(longer);
    EXPECT_THROW(engine.check_invariants(), std::logic_error);
}

TEST(IncrementalWeightedSSSP, SourceBeyondTheGraphStartsWhenABatchCreatesIt) {
    WeightedDynamicGraph graph(3);
    WeightedSSSP engine(graph, 7);
    EXPECT_EQ(engine.distances(), Distances(3, unreachable));
    WeightedUpdateBatch batch;
    batch.add(7, 8, 2);
    engine.apply(batch);
    engine.check_invariants();
    EXPECT_EQ(engine.distances(), bellman_ford(graph, 7));
    EXPECT_EQ(engine.distances()[8], 2u);
}

struct StreamCase {
    bool directed;
    std::uint64_t seed;
};

class WeightedSSSPStream : public testing::TestWithParam<StreamCase> {};

// Mixes batches that only add edges or lower weights (repaired in place) with
// batches that remove or raise (recomputed), several records per edge, weight
// 0, weights near both limits, loops and new vertex ids.
TEST_P(WeightedSSSPStream, EveryBatchMatchesTheOracle) {
    const auto [directed, seed] = GetParam();
    std::mt19937_64 rng(seed);
    WeightedDynamicGraph graph(4, directed);
    WeightedSSSP engine(graph, 1);
    const auto random_weight = [&] {
        switch (rng() % 8) {
            case 0:
                return std::uint64_t{0};
            case 1:
                return std::numeric_limits<std::uint64_t>::max() - rng() % 3;
            case 2:
                return unreachable - rng() % 30;
            default:
                return std::uint64_t{1 + rng() % 20};
        }
    };
    const auto at_most = [&](std::uint64_t w) {
        return w == std::numeric_limits<std::uint64_t>::max() ? rng() : rng() % (w + 1);
    };
    for (int round = 0; round < 400; ++round) {
        const bool only_lowering = rng() % 3 != 0;
        const std::uint64_t n = graph.vertex_count();
        WeightedUpdateBatch batch;
        std::vector<std::pair<VertexId, VertexId>> named;
        const int records = static_cast<int>(rng() % 7);
        for (int i = 0; i < records; ++i) {
            auto u = static_cast<VertexId>(rng() % (n + (rng() % 10 == 0 ? 3 : 0)));
            auto v = rng() % 12 == 0 ? u : static_cast<VertexId>(rng() % n);
            if (!named.empty() && rng() % 3 == 0) {
                std::tie(u, v) = named[rng() % named.size()];
            }
            named.emplace_back(u, v);
            const auto existing = graph.weight(u, v);
            if (only_lowering) {
                batch.add(u, v, existing ? at_most(*existing) : random_weight());
            } else if (rng() % 3 == 0) {
                batch.remove(u, v);
            } else {
                batch.update(u, v, random_weight());
            }
        }
        engine.apply(batch);
        engine.check_invariants();
        ASSERT_EQ(engine.distances(), bellman_ford(graph, 1)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WeightedSSSPStream,
                         testing::Values(StreamCase{false, 3}, StreamCase{true, 5},
                                         StreamCase{false, 17}, StreamCase{true, 23}));

}  // namespace
}  // namespace quillmarsh
