#include "analytics/components_forest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "test_batches.hpp"

namespace quillmarsh {
namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// A breadth-first labelling of the graph's components, labels numbered in
// order of their smallest vertex.
std::vector<VertexId> plain_labels(const DynamicGraph& graph) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<VertexId> label(n, ComponentsForest::no_vertex);
    VertexId next = 0;
    for (VertexId s = 0; s < n; ++s) {
        if (label[s] != ComponentsForest::no_vertex) continue;
        std::vector<VertexId> queue{s};
        label[s] = next;
        for (std::size_t head = 0; head < queue.size(); ++head) {
            for (VertexId y : graph.neighbors(queue[head])) {
                if (label[y] == ComponentsForest::no_vertex) {
                    label[y] = next;
                    queue.push_back(y);
                }
            }
        }
        ++next;
    }
    return label;
}

// The forest's labels name the same partition as the plain labelling, with
// the sizes of its parts.
void expect_matches_plain_labels(const ComponentsForest& forest, const DynamicGraph& graph) {
    const std::vector<VertexId> plain = plain_labels(graph);
    std::map<VertexId, VertexId> to_plain;
    std::map<VertexId, VertexId> from_plain;
    std::map<VertexId, std::uint64_t> size;
    for (VertexId x = 0; x < plain.size(); ++x) {
        const VertexId label = forest.label(x);
        ASSERT_EQ(to_plain.emplace(label, plain[x]).first->second, plain[x]) << "vertex " << x;
        ASSERT_EQ(from_plain.emplace(plain[x], label).first->second, label) << "vertex " << x;
        ++size[plain[x]];
    }
    for (VertexId x = 0; x < plain.size(); ++x) {
        EXPECT_EQ(forest.size(forest.label(x)), size[plain[x]]) << "vertex " << x;
    }
}

UpdateBatch one_record(VertexId u, VertexId v, bool insert) {
    return test_support::make_batch({{u, v, insert}});
}

// Writes one record to the graph and reports it to the forest if it changed
// the graph, the graph itself serving as the view.
void change(DynamicGraph& graph, ComponentsForest& forest, VertexId u, VertexId v, bool insert) {
    if (graph.has_edge(u, v) == insert) return;
    graph.apply_update({u, v, insert, 0});
    forest.grow_to(graph.vertex_count());
    if (insert) {
        forest.join(u, v, graph);
    } else {
        forest.cut(u, v, graph);
    }
}

class ComponentsForestStream : public ::testing::TestWithParam<unsigned> {};

// Removals mostly of present edges, so that forest edges are cut often, on a
// graph sparse enough to split; new vertices join as they are named.
TEST_P(ComponentsForestStream, MatchesAPlainLabellingAfterEveryChange) {
    std::mt19937 rng(GetParam());
    DynamicGraph graph(12);
    ComponentsForest forest;
    forest.build(graph);
    for (int step = 0; step < 400; ++step) {
        forest.start_batch(unlimited);
        const auto span = static_cast<VertexId>(graph.vertex_count() + (step % 40 == 0));
        std::uniform_int_distribution<VertexId> pick(0, span - 1);
        const VertexId u = pick(rng);
        const std::vector<VertexId> row =
            u < graph.vertex_count() ? graph.neighbors(u) : std::vector<VertexId>{};
        const bool remove = !row.empty() && rng() % 2 == 0;
        const VertexId v = remove ? row[rng() % row.size()] : pick(rng);
        change(graph, forest, u, v, !remove);
        ASSERT_FALSE(forest.stale());
        ASSERT_NO_FATAL_FAILURE(expect_matches_plain_labels(forest, graph)) << "step " << step;
        ASSERT_NO_THROW(forest.check_invariants(graph)) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ComponentsForestStream, ::testing::Values(1u, 2u, 3u, 4u));

//   0---1---2---3        4---5
//   |           |
//   7-----------6
TEST(ComponentsForest, CutsSplitOnlyAtTheLastPath) {
    DynamicGraph graph = test_support::make_graph(8, false,
                                                  {{0, 1, true},
                                                   {1, 2, true},
                                                   {2, 3, true},
                                                   {3, 6, true},
                                                   {6, 7, true},
                                                   {7, 0, true},
                                                   {4, 5, true}});
    ComponentsForest forest;
    forest.build(graph);
    forest.start_batch(unlimited);
    change(graph, forest, 1, 2, false);  // the cycle opens into a path
    EXPECT_EQ(forest.label(0), forest.label(2));
    EXPECT_EQ(forest.size(forest.label(0)), 6u);
    change(graph, forest, 6, 7, false);  // the path splits: 0 1 7 | 2 3 6
    EXPECT_NE(forest.label(0), forest.label(2));
    EXPECT_EQ(forest.size(forest.label(0)), 3u);
    EXPECT_EQ(forest.size(forest.label(6)), 3u);
    change(graph, forest, 5, 6, true);  // 4 5 join 2 3 6
    EXPECT_EQ(forest.size(forest.label(4)), 5u);
    expect_matches_plain_labels(forest, graph);
    forest.check_invariants(graph);
}

// With no budget, the search for a split gives up: the labels go stale until
// finish_batch relabels the components the batch touched.
//
//   0---1---2---3---0 (a cycle), 4---5
TEST(ComponentsForest, ExhaustedBudgetRelabelsTouchedComponentsAtTheEnd) {
    DynamicGraph graph = test_support::make_graph(
        6, false, {{0, 1, true}, {1, 2, true}, {2, 3, true}, {3, 0, true}, {4, 5, true}});
    ComponentsForest forest;
    forest.build(graph);
    forest.start_batch(0);
    const UpdateBatch batch = test_support::make_batch({{0, 1, false}, {1, 2, false}});
    for (const EdgeUpdate& update : batch.updates()) {
        change(graph, forest, update.u, update.v, update.insert);
    }
    EXPECT_TRUE(forest.stale());
    EXPECT_THROW(forest.check_invariants(graph), std::logic_error);
    forest.finish_batch(batch, graph);
    EXPECT_EQ(forest.size(forest.label(1)), 1u);
    EXPECT_EQ(forest.size(forest.label(0)), 3u);
    expect_matches_plain_labels(forest, graph);
    forest.check_invariants(graph);
}

// Each touched component counts once, a named new vertex once, and a vertex
// created only to reach a higher id not at all.
//
//   0---1---2   3---4   5
TEST(ComponentsForest, TouchedCountsEachComponentOnceAndEachNamedNewVertex) {
    DynamicGraph graph =
        test_support::make_graph(6, false, {{0, 1, true}, {1, 2, true}, {3, 4, true}});
    ComponentsForest forest;
    forest.build(graph);
    const UpdateBatch batch = test_support::make_batch(
        {{0, 2, false}, {1, 3, true}, {2, 0, true}, {9, 7, true}, {7, 9, false}});
    const ComponentsForest::Touched touched = forest.touched_by(batch, graph.vertex_count());
    EXPECT_EQ(touched.vertices, 3u + 2u + 2u);
    EXPECT_EQ(touched.arcs, 4u + 2u);
}

// A change the forest was not told of shows in its checks.
TEST(ComponentsForest, UnreportedChangeFailsTheChecks) {
    DynamicGraph graph = test_support::make_graph(3, false, {{0, 1, true}});
    ComponentsForest forest;
    forest.build(graph);
    forest.check_invariants(graph);
    graph.apply(one_record(1, 2, true));
    EXPECT_THROW(forest.check_invariants(graph), std::logic_error);
}

}  // namespace
}  // namespace quillmarsh
