#include "analytics/incremental_triangle_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "test_batches.hpp"
#include "triangle_oracles.hpp"

namespace quillmarsh {
namespace {

static_assert(
    std::is_base_of_v<BasicIncrementalTriangleCount<DynamicGraph>, IncrementalTriangleCount>);
static_assert(sizeof(IncrementalTriangleCount) ==
              sizeof(BasicIncrementalTriangleCount<DynamicGraph>));
static_assert(!std::is_polymorphic_v<IncrementalTriangleCount>);

UpdateBatch insertions(const std::vector<std::pair<VertexId, VertexId>>& edges) {
    UpdateBatch batch;
    for (auto [u, v] : edges) batch.add(u, v);
    return batch;
}

// Undirected: triples a < b < c joined pairwise. Directed: ordered triples of
// distinct vertices with a->b, a->c and b->c.
std::uint64_t brute_force_count(const DynamicGraph& graph) {
    const auto n = static_cast<VertexId>(graph.vertex_count());
    std::uint64_t count = 0;
    for (VertexId a = 0; a < n; ++a) {
        for (VertexId b = 0; b < n; ++b) {
            for (VertexId c = 0; c < n; ++c) {
                if (a == b || b == c || a == c) continue;
                if (!graph.directed() && !(a < b && b < c)) continue;
                count += graph.has_edge(a, b) && graph.has_edge(a, c) && graph.has_edge(b, c);
            }
        }
    }
    return count;
}

//   0---1
//   |\ /|      4 has a self-loop and one edge, to 2
//   | X |
//   |/ \|
//   3---2---4 (loop)
TEST(IncrementalTriangleCount, CommonNeighboursExcludeTheEndpoints) {
    DynamicGraph graph;
    graph.apply(insertions({{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {4, 4}}));
    IncrementalTriangleCount counter(graph);
    EXPECT_EQ(counter.value(), 4u);
    EXPECT_EQ(counter.common_neighbor_count(0, 1), 2u);
    EXPECT_EQ(counter.common_neighbor_count(2, 4), 0u);  // 4's loop is not a neighbour
    EXPECT_EQ(counter.common_neighbor_count(4, 2), 0u);
    EXPECT_EQ(counter.common_neighbor_count(0, 4), 1u);
    EXPECT_EQ(counter.common_neighbor_count(0, 9), 0u);  // beyond the vertex count
    counter.check_invariants();
}

// One batch through the counter leaves eight pending changes on every vertex,
// which the graph's maintenance then folds into rebuilt rows. Each vertex is
// joined to the next four around a ring of 20,000, so every vertex is the
// first of 6 triangles.
//
//   ... --- i --- i+1 --- i+2 --- i+3 --- i+4 --- ...   (i joined to all four)
TEST(IncrementalTriangleCount, BatchEndsWithTheGraphsMaintenance) {
    constexpr VertexId ring = 20000;
    DynamicGraph graph;
    IncrementalTriangleCount counter(graph);
    UpdateBatch batch;
    for (VertexId i = 0; i < ring; ++i) {
        for (VertexId step = 1; step <= 4; ++step) batch.add(i, (i + step) % ring);
    }
    counter.apply(batch);
    EXPECT_EQ(counter.value(), 6u * ring);
    EXPECT_EQ(graph.version(), 1u);
    EXPECT_EQ(graph.out_structure().delta.live, 0u);
    graph.check_invariants();
    counter.check_invariants();
}

// The fresh count lists each triangle once along edges oriented by degree,
// from its first vertex or (in rows renumbered by degree) from its middle one;
// the edge-by-edge count sums common neighbours over every edge.
// Graphs with hubs, equal degrees, self-loops, isolated vertices and pending
// changes (rows read through their runs) must give both the same number.
class FreshTriangleCount
    : public ::testing::TestWithParam<std::tuple<test_support::BatchShape, unsigned>> {};

TEST_P(FreshTriangleCount, EqualsTheEdgeByEdgeCount) {
    const auto [shape, seed] = GetParam();
    std::mt19937_64 rng(seed);
    DynamicGraph graph;
    for (int step = 0; step < 6; ++step) {
        graph.apply(test_support::random_batch(rng, shape));
        const IncrementalTriangleCount counter(graph);
        const std::uint64_t expected = counter.count_edge_by_edge();
        ASSERT_EQ(counter.value(), expected) << "step " << step;
        ASSERT_EQ(test_support::count_by_forward_lists(graph), expected) << "step " << step;
        ASSERT_EQ(test_support::count_by_ranked_rows(graph), expected) << "step " << step;
        if (step == 3) graph.compact();
    }
    EXPECT_GT(IncrementalTriangleCount(graph).value(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FreshTriangleCount,
    ::testing::Combine(::testing::Values(
                           // dense: many equal degrees
                           test_support::BatchShape{1500, 60, 0.8, 0.0, 0.1},
                           // a hub joined to a third of all records, repeats and removals
                           test_support::BatchShape{4000, 800, 0.7, 0.3, 0.2},
                           // sparse, mostly isolated vertices, heavy removals
                           test_support::BatchShape{3000, 3000, 0.6, 0.05, 0.4}),
                       ::testing::Values(1u, 2u)));

// Every vertex of a complete graph has the same degree, so ranks follow ids;
// a self-loop on each vertex must not change the count.
TEST(IncrementalTriangleCount, FreshCountOnACompleteGraphWithSelfLoops) {
    constexpr VertexId n = 30;
    DynamicGraph graph;
    UpdateBatch batch;
    for (VertexId u = 0; u < n; ++u) {
        batch.add(u, u);
        for (VertexId v = u + 1; v < n; ++v) batch.add(u, v);
    }
    graph.apply(batch);
    const IncrementalTriangleCount counter(graph);
    EXPECT_EQ(counter.value(), n * (n - 1) * (n - 2) / 6);
    EXPECT_EQ(test_support::count_by_ranked_rows(graph), counter.value());
    EXPECT_EQ(test_support::count_by_forward_lists(graph), counter.value());
}

class IncrementalTriangleCountStream : public ::testing::TestWithParam<std::tuple<bool, unsigned>> {
};

TEST_P(IncrementalTriangleCountStream, MatchesABruteForceCountAfterEveryBatch) {
    const auto [directed, seed] = GetParam();
    std::mt19937 rng(seed);
    DynamicGraph graph(0, directed);
    IncrementalTriangleCount counter(graph);
    std::uint64_t batches = 0;
    for (int step = 0; step < 80; ++step) {
        const auto span = static_cast<VertexId>(std::max<std::uint64_t>(graph.vertex_count(), 14));
        const int records = std::uniform_int_distribution<int>(0, 12)(rng);
        const UpdateBatch batch = test_support::random_batch(rng, span + 1, records, 20);
        counter.apply(batch);
        batches += records > 0;
        ASSERT_EQ(counter.value(), brute_force_count(graph)) << "step " << step;
        ASSERT_EQ(graph.version(), batches);
        ASSERT_NO_THROW(counter.check_invariants());
        ASSERT_NO_THROW(graph.check_invariants());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, IncrementalTriangleCountStream,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u, 3u)));

}  // namespace
}  // namespace quillmarsh
