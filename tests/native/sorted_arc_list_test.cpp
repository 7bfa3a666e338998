// The kept arc list: after any run of noted batches its pass lists exactly
// the graph's arcs in ascending order, once per undirected edge; it stops
// speaking for a graph written by another path.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "analytics/sorted_arc_list.hpp"
#include "graph/dynamic_graph.hpp"
#include "test_batches.hpp"

namespace quillmarsh {
namespace {

// Oracle: every row read in order.
std::vector<std::uint64_t> arcs_of(const DynamicGraph& graph) {
    std::vector<std::uint64_t> arcs;
    for (VertexId tail = 0; tail < graph.vertex_count(); ++tail) {
        graph.for_each_out_neighbor(tail, [&](VertexId head) {
            if (graph.directed() ? head != tail : head > tail) {
                arcs.push_back(SortedArcList::key(tail, head));
            }
        });
    }
    return arcs;
}

std::vector<std::uint64_t> listed(SortedArcList& list) {
    std::vector<std::uint64_t> arcs;
    list.for_each([&](std::uint64_t key) { arcs.push_back(key); });
    return arcs;
}

void write(DynamicGraph& graph, SortedArcList& list, const UpdateBatch& batch) {
    const std::uint64_t before = graph.writes();
    graph.apply(batch);
    list.note(batch, before, graph.writes());
}

// Insertions of random pairs and, for the rest, removals of present edges
// (of random pairs one time in four); a record now and then repeated or
// undone at once.
UpdateBatch mixed_batch(std::mt19937& rng, const DynamicGraph& graph, VertexId top,
                        std::size_t records, unsigned insert_percent) {
    const std::vector<std::uint64_t> present = arcs_of(graph);
    UpdateBatch batch;
    for (std::size_t i = 0; i < records; ++i) {
        VertexId u = rng() % top;
        VertexId v = rng() % top;
        const bool insert = rng() % 100 < insert_percent;
        if (!insert && !present.empty() && rng() % 4 != 0) {
            const std::uint64_t arc = present[rng() % present.size()];
            u = SortedArcList::tail(arc);
            v = SortedArcList::head(arc);
            if (rng() % 2 == 0) std::swap(u, v);
        }
        insert ? batch.add(u, v) : batch.remove(u, v);
        if (rng() % 20 == 0) insert ? batch.remove(v, u) : batch.add(u, v);
        if (rng() % 20 == 0) insert ? batch.add(u, v) : batch.remove(u, v);
    }
    return batch;
}

class SortedArcListStream : public ::testing::TestWithParam<bool> {};

// Batches that mostly insert (the pass rewrites the list ahead of its reads),
// mostly remove, repeat and undo records, and add vertices; several batches
// wait between passes.
TEST_P(SortedArcListStream, ListsTheGraphsArcsAfterEveryPass) {
    const bool directed = GetParam();
    std::mt19937 rng(directed ? 5 : 6);
    DynamicGraph graph(0, directed);
    graph.apply(test_support::random_batch(rng, 200, 600, 30));
    SortedArcList list;
    list.build(graph);
    ASSERT_TRUE(list.current(graph.writes()));
    ASSERT_EQ(listed(list), arcs_of(graph));
    for (int step = 0; step < 60; ++step) {
        const auto top = static_cast<VertexId>(graph.vertex_count() + (step % 9 == 0 ? 3 : 0));
        const unsigned insert_percent = step % 3 == 0 ? 95 : step % 3 == 1 ? 5 : 50;
        write(graph, list, mixed_batch(rng, graph, top, 1 + rng() % 400, insert_percent));
        if (step % 4 == 3) continue;
        ASSERT_TRUE(list.current(graph.writes()));
        ASSERT_EQ(listed(list), arcs_of(graph)) << "step " << step;
    }
}

TEST_P(SortedArcListStream, IsOutOfDateAfterAnotherPathWrites) {
    DynamicGraph graph = test_support::make_graph(4, GetParam(), {{0, 1, true}});
    SortedArcList list;
    list.build(graph);
    graph.add_edge(2, 3);
    EXPECT_FALSE(list.current(graph.writes()));
    // A batch noted after that leaves it out of date.
    write(graph, list, test_support::make_batch({{1, 2, true}}));
    EXPECT_FALSE(list.current(graph.writes()));
    list.build(graph);
    EXPECT_EQ(listed(list), arcs_of(graph));
}

INSTANTIATE_TEST_SUITE_P(Orientation, SortedArcListStream, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace quillmarsh
