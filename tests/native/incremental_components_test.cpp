// Incremental components: the exact labels on tiny drawn graphs, the batch
// rules (rebuild of touched components, insertions undone in the batch, ids
// beyond the labels) and random streams against a plain traversal, with the
// forest's invariants checked after every batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "analytics/incremental_components.hpp"
#include "arc_model.hpp"
#include "components_oracle.hpp"
#include "graph/dynamic_graph.hpp"
#include "test_batches.hpp"

namespace quillmarsh {
namespace {

using IncrementalComponents = BasicIncrementalComponents<DynamicGraph>;

using test_support::ArcModel;
using test_support::LiteralComponents;
using test_support::make_batch;
using test_support::make_graph;
using test_support::Record;

std::vector<VertexId> labels(IncrementalComponents& components, std::uint64_t n) {
    std::vector<VertexId> result;
    for (VertexId v = 0; v < n; ++v) result.push_back(components.component(v));
    return result;
}

std::vector<VertexId> labels(LiteralComponents& literal, const ArcModel& model) {
    std::vector<VertexId> result;
    for (VertexId v = 0; v < model.vertex_count(); ++v)
        result.push_back(literal.component(model, v));
    return result;
}

// Oracle: the smallest vertex id reachable with arc directions ignored, by a
// plain traversal over both neighbour walks.
std::vector<VertexId> plain_smallest_member(const DynamicGraph& graph) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<VertexId> smallest(n, UINT32_MAX);
    for (VertexId start = 0; start < n; ++start) {
        if (smallest[start] != UINT32_MAX) continue;
        std::vector<VertexId> stack{start};
        smallest[start] = start;
        while (!stack.empty()) {
            const VertexId w = stack.back();
            stack.pop_back();
            auto visit = [&](VertexId x) {
                if (smallest[x] == UINT32_MAX) {
                    smallest[x] = start;
                    stack.push_back(x);
                }
            };
            graph.for_each_out_neighbor(w, visit);
            graph.for_each_in_neighbor(w, visit);
        }
    }
    return smallest;
}

// Same partition: labels agree exactly where the oracle's do.
void expect_same_partition(IncrementalComponents& components, const DynamicGraph& graph) {
    const std::vector<VertexId> expected = plain_smallest_member(graph);
    const std::vector<VertexId> actual = labels(components, graph.vertex_count());
    std::vector<VertexId> label_of_smallest(graph.vertex_count(), UINT32_MAX);
    for (std::size_t v = 0; v < expected.size(); ++v) {
        if (label_of_smallest[expected[v]] == UINT32_MAX)
            label_of_smallest[expected[v]] = actual[v];
        ASSERT_EQ(actual[v], label_of_smallest[expected[v]]) << "vertex " << v;
        ASSERT_EQ(expected[actual[v]], expected[v]) << "label outside its component at " << v;
    }
}

// 0    1 - 2    3 - 4      then 4 - 1 joins the two pairs under 3.
TEST(IncrementalComponents, InsertionUnitesUnderTheFirstEndpointsRootOnTies) {
    DynamicGraph graph = make_graph(5, false, {{3, 4, true}, {1, 2, true}});
    IncrementalComponents components(graph);
    EXPECT_EQ(labels(components, 5), (std::vector<VertexId>{0, 1, 1, 3, 3}));
    EXPECT_EQ(components.last_repaired_vertices(), 5u);
    components.apply(make_batch({{4, 1, true}}));
    components.check_invariants();
    EXPECT_EQ(labels(components, 5), (std::vector<VertexId>{0, 3, 3, 3, 3}));
    EXPECT_EQ(components.last_repaired_vertices(), 0u);
}

// 0 - 1    2 - 3      1 - 2 added, then removed again.
TEST(IncrementalComponents, RemovalRebuildsTheTouchedComponent) {
    DynamicGraph graph = make_graph(4, false, {{0, 1, true}, {2, 3, true}});
    IncrementalComponents components(graph);
    components.apply(make_batch({{1, 2, true}}));
    EXPECT_EQ(labels(components, 4), (std::vector<VertexId>{0, 0, 0, 0}));
    components.apply(make_batch({{1, 2, false}}));
    components.check_invariants();
    EXPECT_EQ(labels(components, 4), (std::vector<VertexId>{0, 0, 2, 2}));
    EXPECT_EQ(components.last_repaired_vertices(), 4u);
}

// 0 -> 1 <- 2: one weak component.
TEST(IncrementalComponents, DirectedArcsJoinWeakly) {
    DynamicGraph graph = make_graph(3, true, {{0, 1, true}, {2, 1, true}});
    IncrementalComponents components(graph);
    EXPECT_EQ(labels(components, 3), (std::vector<VertexId>{0, 0, 0}));
}

// 0 - 1 - 2 built by insertions so that 2 is the root; removing the absent
// edge 0 - 2 rebuilds the component in ascending order, and 0 becomes the root.
TEST(IncrementalComponents, RebuiltLabelsFollowTheAscendingRebuild) {
    DynamicGraph graph(3, false);
    IncrementalComponents components(graph);
    components.apply(make_batch({{2, 1, true}}));
    components.apply(make_batch({{1, 0, true}}));
    EXPECT_EQ(labels(components, 3), (std::vector<VertexId>{2, 2, 2}));
    components.apply(make_batch({{0, 2, false}}));
    components.check_invariants();
    EXPECT_EQ(labels(components, 3), (std::vector<VertexId>{0, 0, 0}));
    EXPECT_EQ(components.last_repaired_vertices(), 3u);
}

TEST(IncrementalComponents, InsertionUndoneInTheSameBatchLeavesEndpointsApart) {
    DynamicGraph graph(2, false);
    IncrementalComponents components(graph);
    components.apply(make_batch({{0, 1, true}, {1, 0, false}}));
    components.check_invariants();
    EXPECT_EQ(labels(components, 2), (std::vector<VertexId>{0, 1}));
    // Undone and redone: the edge is there, so its endpoints share a label.
    components.apply(make_batch({{0, 1, true}, {0, 1, false}, {1, 0, true}}));
    EXPECT_EQ(labels(components, 2), (std::vector<VertexId>{0, 0}));
}

TEST(IncrementalComponents, NewVerticesAndIdsBeyondTheLabels) {
    DynamicGraph graph = make_graph(2, false, {{0, 1, true}});
    IncrementalComponents components(graph);
    // A removal naming an unlabelled id rebuilds nothing but grows the graph.
    components.apply(make_batch({{0, 5, false}, {6, 7, true}}));
    components.check_invariants();
    EXPECT_EQ(components.last_repaired_vertices(), 0u);
    EXPECT_EQ(labels(components, 8), (std::vector<VertexId>{0, 0, 2, 3, 4, 5, 6, 6}));

    // Vertices added behind the analytic's back are labelled on demand, as
    // their own roots; ids beyond the graph are refused.
    graph.add_edge(9, 1);
    EXPECT_EQ(components.component(9), 9u);
    EXPECT_EQ(components.component(1), 0u);  // stale: the arc 9 - 1 is not seen
    EXPECT_THROW(components.component(10), std::out_of_range);
}

// 0 - 1 and 0 - 9 make the first tree of rank 1; 2 - 6 and 4 - 5, joined by
// 5 - 6, the first of rank 2, which takes 10 along. Then 7 gathers 20 leaves,
// and only then 9 - 10 joins the two first trees, although each of its ends
// sat in the highest-ranked tree of its time: construction and the rebuild
// must not skip it. 10 - 39 brings the leaves along.
TEST(IncrementalComponents, TreesThatEachLedInRankAreJoined) {
    std::vector<Record> arcs{{0, 1, true}, {0, 9, true},  {2, 6, true},  {4, 5, true},
                             {5, 6, true}, {5, 10, true}, {9, 10, true}, {10, 39, true}};
    for (VertexId leaf = 20; leaf < 40; ++leaf) arcs.push_back({7, leaf, true});
    DynamicGraph graph = make_graph(40, false, arcs);
    IncrementalComponents components(graph);
    std::vector<VertexId> expected(40, 4);
    for (VertexId alone : {3, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19}) expected[alone] = alone;
    EXPECT_EQ(labels(components, 40), expected);
    components.apply(make_batch({{1, 3, false}}));
    components.check_invariants();
    EXPECT_EQ(labels(components, 40), expected);
    EXPECT_EQ(components.last_repaired_vertices(), 30u);
}

TEST(IncrementalComponents, EmptyBatchChangesNothing) {
    DynamicGraph graph = make_graph(3, false, {{2, 1, true}});
    IncrementalComponents components(graph);
    const std::vector<VertexId> before = labels(components, 3);
    components.apply(UpdateBatch{});
    EXPECT_EQ(labels(components, 3), before);
    EXPECT_EQ(components.last_repaired_vertices(), 0u);
    EXPECT_EQ(graph.version(), 1u);
}

class IncrementalComponentsRandom : public ::testing::TestWithParam<bool> {};

TEST_P(IncrementalComponentsRandom, MatchesPlainTraversalAfterEveryBatch) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 21 : 22);
    DynamicGraph graph(60, directed);
    IncrementalComponents components(graph);
    for (int round = 0; round < 300; ++round) {
        const std::uint64_t n = graph.vertex_count();
        const std::uint64_t size = 1 + rng() % (round % 7 == 6 ? 40 : 6);
        std::vector<Record> records;
        for (std::uint64_t k = 0; k < size; ++k) {
            const bool grow = rng() % 40 == 0;
            auto u = static_cast<VertexId>(rng() % (n + (grow ? 3 : 0)));
            auto v = static_cast<VertexId>(rng() % (n + (grow ? 3 : 0)));
            if (rng() % 30 == 0) v = u;
            bool insert = rng() % 100 < 60;
            if (!insert && rng() % 3 != 0 && u < n) {
                const std::vector<VertexId> row = graph.neighbors(u);
                if (!row.empty()) v = row[rng() % row.size()];
            }
            records.push_back({u, v, insert});
            if (rng() % 15 == 0) records.push_back({u, v, !insert});
        }
        components.apply(make_batch(records));
        components.check_invariants();
        expect_same_partition(components, graph);
    }
}

INSTANTIATE_TEST_SUITE_P(Orientation, IncrementalComponentsRandom, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "directed" : "undirected"; });

// The same batches through apply on a graph and through the plain rules on a
// model of it: the exact labels and repaired counts agree after every batch,
// also after both were changed by another path (labels then lag the graph
// alike). Sparse spans keep many components to dissolve one at a time; dense
// ones a giant component whose rebuild passes over the flags.
class IncrementalComponentsDifferential
    : public ::testing::TestWithParam<std::tuple<bool, VertexId>> {};

TEST_P(IncrementalComponentsDifferential, ApplyLeavesThePlainRulesLabels) {
    const auto [directed, span] = GetParam();
    std::mt19937 rng(span + (directed ? 7 : 0));
    DynamicGraph graph(0, directed);
    ArcModel model(directed);
    const UpdateBatch start = test_support::random_batch(rng, span, span, 30);
    graph.apply(start);
    model.apply(start);
    IncrementalComponents fast(graph);
    LiteralComponents literal(model);
    for (int step = 0; step < 150; ++step) {
        const auto top = static_cast<VertexId>(graph.vertex_count() + (step % 13 == 0 ? 2 : 0));
        UpdateBatch batch = test_support::random_batch(rng, top, rng() % 12, 20);
        if (step % 4 == 0) {
            // Removals of present edges, which split components.
            for (int k = 0; k < 3; ++k) {
                const auto u = static_cast<VertexId>(rng() % graph.vertex_count());
                const std::vector<VertexId> row = graph.neighbors(u);
                if (!row.empty()) batch.remove(u, row[rng() % row.size()]);
            }
        }
        if (step % 25 == 24) {
            const UpdateBatch behind = test_support::random_batch(rng, top, 4, 10);
            graph.apply(behind);
            model.apply(behind);
        }
        fast.apply(batch);
        literal.apply(model, batch);
        ASSERT_EQ(labels(fast, graph.vertex_count()), labels(literal, model)) << "step " << step;
        ASSERT_EQ(fast.last_repaired_vertices(), literal.last_repaired) << "step " << step;
        // Arcs changed by another path stay unseen: the labels match the graph
        // only until the first such change.
        if (step < 24) {
            ASSERT_NO_THROW(fast.check_invariants()) << "step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Spans, IncrementalComponentsDifferential,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(VertexId{10}, VertexId{80},
                                                              VertexId{600})));

// Construction against uniting every arc one call at a time, then the same
// batches through apply and the plain rules: exact labels after every step.
// Shapes: many small components, a giant one, and a hub; self-loops, repeats
// and ids beyond the range come with each.
class IncrementalComponentsConstruction
    : public ::testing::TestWithParam<std::tuple<bool, test_support::BatchShape>> {};

TEST_P(IncrementalComponentsConstruction, LeavesTheLabelsOfUnitingEveryArc) {
    const auto [directed, shape] = GetParam();
    std::mt19937_64 rng(shape.vertices + (directed ? 1 : 0));
    DynamicGraph graph(0, directed);
    ArcModel model(directed);
    const UpdateBatch start = test_support::random_batch(rng, shape);
    graph.apply(start);
    model.apply(start);
    IncrementalComponents fast(graph);
    LiteralComponents literal(model);
    fast.check_invariants();
    ASSERT_EQ(labels(fast, graph.vertex_count()), labels(literal, model));
    ASSERT_EQ(fast.last_repaired_vertices(), literal.last_repaired);
    for (int step = 0; step < 40; ++step) {
        test_support::BatchShape small = shape;
        small.records = 1 + rng() % 8;
        const UpdateBatch batch = test_support::random_batch(rng, small);
        fast.apply(batch);
        literal.apply(model, batch);
        fast.check_invariants();
        ASSERT_EQ(labels(fast, graph.vertex_count()), labels(literal, model)) << "step " << step;
        ASSERT_EQ(fast.last_repaired_vertices(), literal.last_repaired) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IncrementalComponentsConstruction,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(test_support::BatchShape{60, 200, 0.8, 0.0, 0.1},
                                         test_support::BatchShape{900, 300, 0.9, 0.0, 0.2},
                                         test_support::BatchShape{300, 400, 0.7, 0.4, 0.3})));

// Rings joined by many insertions list their members in no useful order; the
// rebuild still has to take them ascending. Each round, one batch joins 200
// singletons in random order and a removal then dissolves the tree, which is a
// small share of the labels (sorted) or a large one (read back from the flags).
class IncrementalComponentsScrambledRing
    : public ::testing::TestWithParam<std::tuple<bool, VertexId>> {};

TEST_P(IncrementalComponentsScrambledRing, RebuildsInAscendingOrder) {
    const auto [directed, vertices] = GetParam();
    constexpr VertexId joined = 200;
    std::mt19937 rng(vertices);
    DynamicGraph graph(vertices, directed);
    ArcModel model(directed, vertices);
    IncrementalComponents fast(graph);
    LiteralComponents literal(model);
    for (VertexId round = 0; round < 3; ++round) {
        std::vector<VertexId> order(joined);
        std::iota(order.begin(), order.end(), round * joined);
        std::shuffle(order.begin(), order.end(), rng);
        UpdateBatch join;
        for (VertexId k = 1; k < joined; ++k) join.add(order[k], order[rng() % k]);
        fast.apply(join);
        literal.apply(model, join);
        UpdateBatch split;
        split.remove(order[1], order[0]);
        split.remove(order[joined / 2], order[rng() % (joined / 2)]);
        fast.apply(split);
        literal.apply(model, split);
        fast.check_invariants();
        ASSERT_EQ(fast.last_repaired_vertices(), joined);
        ASSERT_EQ(labels(fast, vertices), labels(literal, model)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, IncrementalComponentsScrambledRing,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(VertexId{1000}, VertexId{6000})));

}  // namespace
}  // namespace quillmarsh
