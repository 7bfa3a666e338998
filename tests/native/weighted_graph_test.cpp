// Storage of the weighted graph: mirroring, record order, growth and version,
// against a plain map of arcs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/weighted_graph.hpp"

namespace quillmarsh {
namespace {

using Arcs = std::map<std::pair<VertexId, VertexId>, std::uint64_t>;
using Row = std::vector<std::pair<VertexId, std::uint64_t>>;

constexpr std::uint64_t max_weight = std::numeric_limits<std::uint64_t>::max();

TEST(WeightedUpdateBatch, KeepsRecordsInCallOrder) {
    WeightedUpdateBatch batch;
    batch.add(1, 2, 5);
    batch.update(1, 2, 5, 8);
    batch.remove(3, 3, 9);
    const auto& records = batch.updates();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].u, 1u);
    EXPECT_EQ(records[0].v, 2u);
    EXPECT_EQ(records[0].weight, 5u);
    EXPECT_TRUE(records[0].insert);
    EXPECT_EQ(records[0].timestamp, 0u);
    EXPECT_EQ(records[1].timestamp, 8u);
    EXPECT_TRUE(records[1].insert);
    EXPECT_EQ(records[2].weight, 0u);
    EXPECT_FALSE(records[2].insert);
    EXPECT_EQ(records[2].timestamp, 9u);
}

//   0 --4-- 1        3 (loop, 2)
//   |
//   7
//   |
//   2
TEST(WeightedDynamicGraph, UndirectedEdgesAreMirroredAndLoopsHeldOnce) {
    WeightedDynamicGraph graph;
    WeightedUpdateBatch batch;
    batch.add(0, 1, 4);
    batch.add(2, 0, 7);
    batch.add(3, 3, 2);
    graph.apply(batch);
    graph.check_invariants();
    EXPECT_EQ(graph.vertex_count(), 4u);
    EXPECT_EQ(graph.neighbors(0), (Row{{1, 4}, {2, 7}}));
    EXPECT_EQ(graph.neighbors(2), (Row{{0, 7}}));
    EXPECT_EQ(graph.neighbors(3), (Row{{3, 2}}));
    EXPECT_EQ(graph.weight(1, 0), std::optional<std::uint64_t>{4});
    EXPECT_EQ(graph.weight(1, 2), std::nullopt);
    EXPECT_EQ(graph.weight(9, 0), std::nullopt);
    EXPECT_TRUE(graph.neighbors(9).empty());
}

TEST(WeightedDynamicGraph, DirectedEdgesAreHeldOnlyAtTheirTail) {
    WeightedDynamicGraph graph(0, true);
    WeightedUpdateBatch batch;
    batch.add(2, 7, 0);
    graph.apply(batch);
    graph.check_invariants();
    EXPECT_EQ(graph.weight(2, 7), std::optional<std::uint64_t>{0});
    EXPECT_EQ(graph.weight(7, 2), std::nullopt);
    EXPECT_TRUE(graph.neighbors(7).empty());
}

TEST(WeightedDynamicGraph, LastRecordDecidesAndEveryNonEmptyBatchCounts) {
    WeightedDynamicGraph graph;
    graph.apply(WeightedUpdateBatch{});
    EXPECT_EQ(graph.version(), 0u);

    WeightedUpdateBatch batch;
    batch.add(1, 2, 5);
    batch.remove(2, 1);
    batch.remove(4, 5);
    batch.add(1, 3, 5);
    batch.update(3, 1, max_weight);
    graph.apply(batch);
    graph.check_invariants();
    EXPECT_EQ(graph.version(), 1u);
    EXPECT_EQ(graph.vertex_count(), 6u);
    EXPECT_EQ(graph.weight(1, 2), std::nullopt);
    EXPECT_EQ(graph.neighbors(1), (Row{{3, max_weight}}));
}

TEST(WeightedDynamicGraph, SizeBeyondTheLargestArrayIsALengthError) {
    EXPECT_THROW(WeightedDynamicGraph{max_weight}, std::length_error);
}

void expect_matches(const WeightedDynamicGraph& graph, const Arcs& arcs, std::uint64_t n) {
    ASSERT_EQ(graph.vertex_count(), n);
    std::vector<Row> rows(n);
    for (const auto& [arc, w] : arcs) rows[arc.first].emplace_back(arc.second, w);
    for (std::uint64_t x = 0; x < n; ++x) {
        ASSERT_EQ(graph.neighbors(static_cast<VertexId>(x)), rows[x]) << "vertex " << x;
    }
}

class WeightedGraphStream : public testing::TestWithParam<bool> {};

TEST_P(WeightedGraphStream, RandomBatchesMatchAMapOfArcs) {
    const bool directed = GetParam();
    std::mt19937_64 rng(7);
    WeightedDynamicGraph graph(0, directed);
    Arcs arcs;
    std::uint64_t n = 0;
    for (int round = 0; round < 300; ++round) {
        WeightedUpdateBatch batch;
        const int records = static_cast<int>(rng() % 8);
        for (int i = 0; i < records; ++i) {
            const auto u = static_cast<VertexId>(rng() % (n + 3));
            const auto v = rng() % 10 == 0 ? u : static_cast<VertexId>(rng() % (n + 3));
            const std::uint64_t w = rng() % 5 == 0 ? max_weight - rng() % 3 : rng() % 4;
            const bool insert = rng() % 3 != 0;
            if (insert) {
                batch.add(u, v, w);
            } else {
                batch.remove(u, v);
            }
            n = std::max<std::uint64_t>(n, std::max(u, v) + std::uint64_t{1});
            for (const auto& arc : {std::pair{u, v}, std::pair{v, u}}) {
                if (insert) {
                    arcs[arc] = w;
                } else {
                    arcs.erase(arc);
                }
                if (directed || u == v) break;
            }
        }
        graph.apply(batch);
        graph.check_invariants();
        expect_matches(graph, arcs, n);
    }
}

INSTANTIATE_TEST_SUITE_P(DirectedAndUndirected, WeightedGraphStream, testing::Bool());

}  // namespace
}  // namespace quillmarsh
