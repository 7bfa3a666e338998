// Incremental BFS: the edge-key set, the repair paths on tiny drawn graphs, and
// random streams against a plain breadth-first search, with the analytic's
// invariants checked after every batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "analytics/incremental_bfs.hpp"
#include "graph/dynamic_graph.hpp"
#include "test_batches.hpp"

namespace quillmarsh {
namespace {

using IncrementalBFS = BasicIncrementalBFS<DynamicGraph>;
constexpr std::uint32_t kUnreachable = IncrementalBFS::unreachable;

using test_support::make_batch;
using test_support::make_graph;
using test_support::Record;

// Oracle: a plain breadth-first search over the current graph.
std::vector<std::uint32_t> plain_bfs(const DynamicGraph& graph, VertexId source) {
    std::vector<std::uint32_t> distances(graph.vertex_count(), kUnreachable);
    if (source >= graph.vertex_count()) return distances;
    std::vector<VertexId> frontier{source};
    distances[source] = 0;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        for (VertexId x : graph.neighbors(frontier[i])) {
            if (distances[x] == kUnreachable) {
                distances[x] = distances[frontier[i]] + 1;
                frontier.push_back(x);
            }
        }
    }
    return distances;
}

void apply_and_check(IncrementalBFS& bfs, DynamicGraph& graph, const std::vector<Record>& records) {
    bfs.apply(make_batch(records));
    bfs.check_invariants();
    EXPECT_EQ(bfs.distances(), plain_bfs(graph, bfs.source()));
}

TEST(EdgeKeySet, CapacityIsThePowerOfTwoAboveTwiceTheBatch) {
    EdgeKeySet set;
    set.reset(0);
    EXPECT_EQ(set.keys.size(), 8u);
    set.reset(3);  // 2 * 3 + 1 = 7 fits in 8
    EXPECT_EQ(set.keys.size(), 8u);
    EXPECT_EQ(set.generation.last(), 2u);
    set.reset(4);  // 9 needs 16
    EXPECT_EQ(set.keys.size(), 16u);
    EXPECT_EQ(set.mask, 15u);
    EXPECT_EQ(set.generation.last(), 1u);
    set.reset(1);  // never shrinks
    EXPECT_EQ(set.keys.size(), 16u);
    EXPECT_EQ(set.generation.last(), 2u);
}

TEST(EdgeKeySet, ResetEmptiesInConstantTimeAndSurvivesGenerationWrap) {
    EdgeKeySet set;
    set.reset(100);
    for (std::uint64_t k = 0; k < 100; ++k) set.add_key(k << 32 | (k * 7));
    for (std::uint64_t k = 0; k < 100; ++k) EXPECT_TRUE(set.contains(k << 32 | (k * 7)));
    EXPECT_FALSE(set.contains(5));

    set.reset(100);
    EXPECT_FALSE(set.contains(3ULL << 32 | 21));
    set.add_key(42);
    set.add_key(42);  // a repeat occupies one slot only
    std::uint64_t occupied = 0;
    for (std::uint32_t stamp : set.stamps) occupied += stamp == set.generation.last() ? 1 : 0;
    EXPECT_EQ(occupied, 1u);

    // Slots stamped with the last generation before the wrap must not read as
    // occupied once the generation restarts at 1.
    set.generation = PassStamp(UINT32_MAX);
    set.add_key(7);
    set.reset(100);
    EXPECT_EQ(set.generation.last(), 1u);
    EXPECT_FALSE(set.contains(7));
    EXPECT_FALSE(set.contains(42));
}

// 0 - 1 - 2 - 3   then 0 - 3 added, then 0 - 1 removed.
TEST(IncrementalBFS, UndirectedPathShortcutThenCut) {
    DynamicGraph graph = make_graph(4, false, {{0, 1, true}, {1, 2, true}, {2, 3, true}});
    IncrementalBFS bfs(graph, 0);
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 2, 3}));

    apply_and_check(bfs, graph, {{0, 3, true}});
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 2, 1}));
    EXPECT_EQ(bfs.last_seed_count(), 0u);

    // Budget is max(1, trunc(4 * 0.35)) = 1: vertex 1 alone is affected.
    apply_and_check(bfs, graph, {{1, 0, false}});
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 3, 2, 1}));
    EXPECT_EQ(bfs.last_seed_count(), 1u);
    EXPECT_EQ(bfs.last_affected_count(), 1u);
    EXPECT_FALSE(bfs.last_full_recompute());
}

//   0 -> 1 -> 3
//   0 -> 2 -> 3      removing 1 -> 3 leaves 3 its parent 2.
TEST(IncrementalBFS, DiamondKeepsTheSecondParent) {
    DynamicGraph graph =
        make_graph(4, true, {{0, 1, true}, {0, 2, true}, {1, 3, true}, {2, 3, true}});
    IncrementalBFS bfs(graph, 0);
    apply_and_check(bfs, graph, {{1, 3, false}});
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(bfs.last_seed_count(), 1u);
    EXPECT_EQ(bfs.last_affected_count(), 0u);
}

// The same diamond losing both of 3's parents in one batch: the first loss
// counts the parents (two), the second leaves 3 with none.
TEST(IncrementalBFS, LosingEveryParentInOneBatchStrandsTheVertex) {
    DynamicGraph graph =
        make_graph(4, true, {{0, 1, true}, {0, 2, true}, {1, 3, true}, {2, 3, true}});
    IncrementalBFS bfs(graph, 0);
    apply_and_check(bfs, graph, {{1, 3, false}, {2, 3, false}});
    EXPECT_EQ(bfs.last_seed_count(), 1u);
    EXPECT_EQ(bfs.last_affected_count(), 1u);
    EXPECT_FALSE(bfs.last_full_recompute());
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 1, kUnreachable}));
}

//   0 -> 1 -> 2 -> 3        1 -> 3 is not a breadth-first arc (3 sits at 2
//   1 ---------> 3          through it, 2 + 1 = 3 does not come from 2).
TEST(IncrementalBFS, DeletionsOffTheShortestPathsMarkNothing) {
    DynamicGraph graph =
        make_graph(4, true, {{0, 1, true}, {1, 2, true}, {2, 3, true}, {1, 3, true}});
    IncrementalBFS bfs(graph, 0);
    const std::vector<std::uint32_t> before = bfs.distances();
    apply_and_check(bfs, graph, {{2, 3, false}, {3, 0, false}, {2, 0, false}});
    EXPECT_EQ(bfs.distances(), before);
    EXPECT_EQ(bfs.last_seed_count(), 0u);
    EXPECT_EQ(bfs.last_affected_count(), 0u);
}

// 0 - 1 - 2 - ... - 9: cutting 0 - 1 strands nine vertices, beyond the budget
// of trunc(10 * 0.35) = 3, so the search gives up for a full search.
TEST(IncrementalBFS, LongCutFallsBackToFullSearch) {
    std::vector<Record> path;
    for (VertexId i = 0; i + 1 < 10; ++i) path.push_back({i, i + 1, true});
    DynamicGraph graph = make_graph(10, false, path);
    IncrementalBFS bfs(graph, 0);
    apply_and_check(bfs, graph, {{0, 1, false}});
    EXPECT_TRUE(bfs.last_full_recompute());
    EXPECT_EQ(bfs.last_affected_count(), 4u);  // stopped as soon as it passed 3
    for (VertexId i = 1; i < 10; ++i) EXPECT_EQ(bfs.distances()[i], kUnreachable);
}

// With 1, 2 or 3 vertices the budget is 1: two stranded vertices give up.
TEST(IncrementalBFS, TinyGraphsHaveBudgetOne) {
    DynamicGraph graph = make_graph(3, true, {{0, 1, true}, {1, 2, true}});
    IncrementalBFS bfs(graph, 0);
    apply_and_check(bfs, graph, {{0, 1, false}});
    EXPECT_TRUE(bfs.last_full_recompute());

    DynamicGraph single = make_graph(3, true, {{0, 1, true}, {0, 2, true}});
    IncrementalBFS one(single, 0);
    apply_and_check(one, single, {{0, 1, false}});
    EXPECT_FALSE(one.last_full_recompute());
    EXPECT_EQ(one.last_affected_count(), 1u);
}

//   0 -> 1 -> 2 -> 3 -> 4 <- 5      (and 6 .. 11 isolated: budget 4)
// Cutting 0 -> 1 while adding 0 -> 2 and 2 -> 5 in one batch: 1 is stranded,
// 2 .. 4 are rebuilt closer than before and carry that on to 5.
TEST(IncrementalBFS, AffectedVerticesComeCloserThroughTheBatchInsertions) {
    DynamicGraph graph = make_graph(
        12, true, {{0, 1, true}, {1, 2, true}, {2, 3, true}, {3, 4, true}, {5, 4, true}});
    IncrementalBFS bfs(graph, 0);
    apply_and_check(bfs, graph, {{0, 1, false}, {0, 2, true}, {2, 5, true}});
    EXPECT_FALSE(bfs.last_full_recompute());
    EXPECT_EQ(bfs.last_affected_count(), 4u);
    std::vector<std::uint32_t> expected(12, kUnreachable);
    expected[0] = 0;
    expected[2] = 1;
    expected[3] = 2;
    expected[4] = 3;
    expected[5] = 2;
    EXPECT_EQ(bfs.distances(), expected);
}

// Within one batch only the last update of an edge counts for the repair.
TEST(IncrementalBFS, LastUpdatePerEdgeDecides) {
    DynamicGraph graph = make_graph(3, false, {{0, 1, true}, {1, 2, true}});
    IncrementalBFS bfs(graph, 0);
    apply_and_check(bfs, graph, {{0, 2, true}, {2, 0, false}});  // nets out to removal
    EXPECT_EQ(bfs.last_seed_count(), 0u);                        // 0 - 2 did not exist before
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 2}));
    apply_and_check(bfs, graph, {{1, 2, false}, {2, 1, true}});  // nets out to insertion
    EXPECT_EQ(bfs.last_seed_count(), 0u);
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 2}));
}

// A source beyond the vertex count: everything is unreachable until a batch
// creates the source, which then starts its own search.
TEST(IncrementalBFS, SourceCreatedByALaterBatch) {
    DynamicGraph graph = make_graph(2, true, {{0, 1, true}});
    IncrementalBFS bfs(graph, 4);
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{kUnreachable, kUnreachable}));
    apply_and_check(bfs, graph, {{1, 3, true}});
    EXPECT_EQ(bfs.distances().size(), 4u);
    apply_and_check(bfs, graph, {{4, 0, true}});
    EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{1, 2, kUnreachable, 3, 0}));
}

// A graph changed behind the analytic's back: repairs stay safe (indices are
// checked) and recompute catches up.
TEST(IncrementalBFS, StaleStateAfterAnotherPathChangesTheGraph) {
    DynamicGraph graph = make_graph(3, false, {{0, 1, true}, {1, 2, true}});
    IncrementalBFS bfs(graph, 0);
    graph.apply(make_batch({{0, 2, true}, {5, 6, true}, {0, 1, false}}));
    bfs.apply(make_batch({{2, 7, true}, {1, 2, false}}));
    EXPECT_EQ(bfs.distances().size(), 8u);
    EXPECT_EQ(bfs.distances()[1], 1u);  // 0 - 1 went away behind its back
    bfs.recompute();
    bfs.check_invariants();
    EXPECT_EQ(bfs.distances(), plain_bfs(graph, 0));
}

class IncrementalBFSRandom : public ::testing::TestWithParam<bool> {};

// Random mixed batches, small ones and ones large enough to cross the budget,
// with repeats, self-loops, absent deletions, deletions of real edges and new
// vertex ids.
TEST_P(IncrementalBFSRandom, MatchesPlainSearchAfterEveryBatch) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 11 : 12);
    DynamicGraph graph(40, directed);
    IncrementalBFS bfs(graph, 0);
    std::uint64_t full_recomputes = 0;
    std::uint64_t repairs = 0;
    for (int round = 0; round < 300; ++round) {
        const std::uint64_t n = graph.vertex_count();
        const std::uint64_t size = round % 10 == 9 ? 60 : 1 + rng() % 8;
        std::vector<Record> records;
        for (std::uint64_t k = 0; k < size; ++k) {
            const bool grow = rng() % 50 == 0;
            auto u = static_cast<VertexId>(rng() % (n + (grow ? 3 : 0)));
            auto v = static_cast<VertexId>(rng() % (n + (grow ? 3 : 0)));
            if (rng() % 30 == 0) v = u;
            bool insert = rng() % 100 < 55;
            if (!insert && rng() % 3 != 0 && u < n) {
                const std::vector<VertexId> row = graph.neighbors(u);
                if (!row.empty()) v = row[rng() % row.size()];
            }
            records.push_back({u, v, insert});
            if (rng() % 20 == 0) records.push_back({v, u, !insert});
        }
        apply_and_check(bfs, graph, records);
        full_recomputes += bfs.last_full_recompute() ? 1 : 0;
        repairs += !bfs.last_full_recompute() && bfs.last_affected_count() > 0 ? 1 : 0;
    }
    EXPECT_GT(full_recomputes, 0u);
    EXPECT_GT(repairs, 20u);
}

INSTANTIATE_TEST_SUITE_P(Orientation, IncrementalBFSRandom, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace quillmarsh
