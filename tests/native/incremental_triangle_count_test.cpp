#include "analytics/incremental_triangle_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "test_batches.hpp"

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
