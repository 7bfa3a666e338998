#include "graph/dynamic_graph.hpp"
#include "arc_model.hpp"
#include "test_batches.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace quillmarsh {
namespace {

using test_support::ArcModel;
using test_support::in_neighbors;

void expect_same(const DynamicGraph& g, const ArcModel& model) {
    ASSERT_NO_THROW(g.check_invariants());
    ASSERT_EQ(g.vertex_count(), model.vertex_count());
    for (VertexId x = 0; x < model.vertex_count() + 2; ++x) {
        const auto out = ArcModel::listed(model.out, x);
        const auto in = ArcModel::listed(model.in, x);
        ASSERT_EQ(g.neighbors(x), out) << "out-row of " << x;
        ASSERT_EQ(in_neighbors(g, x), in) << "in-row of " << x;
        ASSERT_EQ(g.out_degree(x), out.size());
        ASSERT_EQ(g.in_degree(x), in.size());
        for (VertexId y : out) ASSERT_TRUE(g.has_edge(x, y));
    }
}

UpdateBatch random_batch(std::mt19937_64& rng, VertexId vertices, std::size_t size) {
    return test_support::random_batch(rng, vertices - 1, size, 20);
}

class RandomBatches : public ::testing::TestWithParam<bool> {};

TEST_P(RandomBatches, MatchSetModelAcrossMaintenanceAndCompaction) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 11 : 12);
    DynamicGraph g(0, directed);
    ArcModel model(directed);
    VertexId vertices = 30;
    for (int step = 0; step < 150; ++step) {
        const std::size_t size = std::vector<std::size_t>{0, 1, 10, 80, 400}[rng() % 5];
        const UpdateBatch batch = random_batch(rng, vertices, size);
        g.apply(batch);
        model.apply(batch);
        if (step % 40 == 39) g.compact();
        if (step % 10 == 9) vertices += 3;  // later batches name new vertices
        expect_same(g, model);
    }
}

INSTANTIATE_TEST_SUITE_P(DirectedAndUndirected, RandomBatches, ::testing::Bool());

// Rows copied out whole, with and without pending changes, before and after
// merges and compaction: the copy writes at most one id past the row.
TEST_P(RandomBatches, RowCopiesMatchSetModel) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 15 : 16);
    DynamicGraph g(0, directed);
    ArcModel model(directed);
    constexpr VertexId guard = 0xFEEDFACEu;
    for (int step = 0; step < 80; ++step) {
        const UpdateBatch batch =
            random_batch(rng, 50, std::vector<std::size_t>{1, 20, 120, 600}[step % 4]);
        g.apply(batch);
        model.apply(batch);
        if (step % 30 == 29) g.compact();
        for (VertexId x = 0; x < model.vertex_count() + 1; ++x) {
            const auto expected = ArcModel::listed(model.out, x);
            std::vector<VertexId> room(g.out_degree(x) + 2, guard);
            const std::size_t copied = g.copy_out_row(x, room.data());
            ASSERT_EQ(std::vector<VertexId>(room.begin(), room.begin() + copied), expected)
                << "out-row of " << x;
            ASSERT_EQ(room.back(), guard) << "past the row of " << x;
            // From a drawn id on: the neighbours at or above it, no more.
            const auto from = static_cast<VertexId>(rng() % 53);
            std::vector<VertexId> tail;
            for (VertexId y : expected) {
                if (y >= from) tail.push_back(y);
            }
            std::vector<VertexId> tail_room(g.out_degree(x) + 2, guard);
            const std::size_t tail_copied = g.copy_out_row_from(x, from, tail_room.data());
            ASSERT_EQ(std::vector<VertexId>(tail_room.begin(), tail_room.begin() + tail_copied),
                      tail)
                << "out-row of " << x << " from " << from;
            ASSERT_EQ(tail_room.back(), guard) << "past the row of " << x << " from " << from;
        }
    }
}

// Streams that reach every corner of the store against the set model: a hub,
// repeats, self-loops, growth past the named ids, an insertion and removal of
// one pair within a batch, batches large enough to merge rows, and compact().
// The graph starts empty or built straight from a list of pairs.
class ShapedStreams : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ShapedStreams, MatchSetModel) {
    const auto [directed, ingested] = GetParam();
    std::mt19937_64 rng(directed * 2 + ingested + 40);
    ArcModel model(directed);
    DynamicGraph g(0, directed);
    if (ingested) {
        const UpdateBatch shaped = test_support::random_batch(rng, {6000, 2000, 1.0, 0.05, 0.3});
        UpdateBatch initial;  // its pairs, all as insertions
        for (const EdgeUpdate& r : shaped.updates()) initial.add(r.u, r.v);
        g = DynamicGraph::from_edges(0, directed, [&](auto&& edge) {
            for (const EdgeUpdate& r : initial.updates()) edge(r.u, r.v);
        });
        model.apply(initial);
        expect_same(g, model);
    }
    const std::vector<test_support::BatchShape> stream = {
        {40, 2000, 0.7, 0.2, 0.3},     {3000, 2000, 0.9, 0.3, 0.2},
        {900, 2000, 0.5, 0.1, 0.5},    {70000, 3000, 0.95, 0.02, 0.1},  // merges rows
        {20, 3000, 0.2, 0.0, 0.6},     {5000, 3000, 0.4, 0.2, 0.5},
        {80000, 3000, 0.3, 0.01, 0.4},  // merges rows shrunk by removals
        {1, 9000, 0.0, 0.0, 0.0},      {600, 9000, 0.6, 0.1, 0.2},
    };
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const UpdateBatch batch = test_support::random_batch(rng, stream[i]);
        g.apply(batch);
        model.apply(batch);
        if (i == 5) g.compact();
        expect_same(g, model);
    }
    g.compact();
    expect_same(g, model);
    EXPECT_EQ(g.out_structure().delta.live + g.in_structure().delta.live, 0u);
}

INSTANTIATE_TEST_SUITE_P(DirectedAndUndirected, ShapedStreams,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// A batch applied while reporting its records' effects: each flag says
// whether that record changed the model as the records before it left it
// (repeats, a pair inserted and removed within a batch, self-loops, ids past
// the vertex count), and the graph ends as a plain apply leaves it, including
// for batches that crowd a hub's row, which a plain apply groups by row.
TEST_P(RandomBatches, ReportsWhichRecordsChangedTheGraph) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 21 : 22);
    DynamicGraph reporting(0, directed);
    DynamicGraph plain(0, directed);
    ArcModel model(directed);
    const std::vector<test_support::BatchShape> shapes = {
        {1, 40, 0.5, 0.0, 0.5},      {30, 40, 0.6, 0.2, 0.3},    {400, 60, 0.5, 0.1, 0.4},
        {3000, 300, 0.9, 0.05, 0.2}, {5000, 300, 0.4, 0.9, 0.1},  // crowds a hub's row
    };
    std::vector<std::uint8_t> effective = {7};  // overwritten, whatever it held
    int crowded = 0;
    for (int step = 0; step < 40; ++step) {
        const UpdateBatch batch = test_support::random_batch(rng, shapes[step % shapes.size()]);
        crowded += batch.updates().size() >= DynamicGraph::grouped_min_records &&
                   DynamicGraph::crowds_rows(batch.updates());
        reporting.apply_reporting(batch, effective);
        plain.apply(batch);
        ASSERT_EQ(effective.size(), batch.updates().size());
        for (std::size_t i = 0; i < batch.updates().size(); ++i) {
            const EdgeUpdate& r = batch.updates()[i];
            const bool present = model.has_arc(r.u, r.v);
            ASSERT_EQ(effective[i], present != r.insert) << "record " << i << " of step " << step;
            model.apply_record(r);
        }
        ++model.version;
        expect_same(reporting, model);
        expect_same(plain, model);
        ASSERT_EQ(reporting.version(), plain.version());
    }
    EXPECT_GT(crowded, 0);
}

// A batch written record by record for an analytic: before_record sees the
// graph as the records before it left it, the records are applied in array
// order, and a non-empty batch counts as one version, an empty one as none.
TEST_P(RandomBatches, ApplyEachCallsBeforeEveryRecordAndCountsOneVersion) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 23 : 24);
    DynamicGraph graph(0, directed);
    ArcModel model(directed);
    const std::vector<test_support::BatchShape> shapes = {
        {0, 10, 0.5, 0.0, 0.5}, {20, 30, 0.6, 0.2, 0.3}, {2000, 200, 0.7, 0.5, 0.3}};
    for (int step = 0; step < 12; ++step) {
        const UpdateBatch batch = test_support::random_batch(rng, shapes[step % shapes.size()]);
        std::size_t next = 0;
        graph.apply_each(batch, [&](const EdgeUpdate& r) {
            ASSERT_EQ(&r, &batch.updates()[next]) << "record out of order in step " << step;
            ASSERT_EQ(graph.has_edge(r.u, r.v), model.has_arc(r.u, r.v))
                << "record " << next << " of step " << step;
            model.apply_record(r);
            ++next;
        });
        ASSERT_EQ(next, batch.updates().size());
        model.version += !batch.empty();
        ASSERT_EQ(graph.version(), model.version) << "step " << step;
        expect_same(graph, model);
    }
}

// Building from pairs gives the graph one batch of the same insertions gives:
// repeats and reversed pairs collapse, self-loops are one arc, the vertex
// count covers the largest id (or the count asked for), and the version
// counts one batch when there was any pair.
struct Ingestion {
    std::uint64_t vertices;
    bool directed;
    std::vector<test_support::Record> pairs;
};

class FromEdges : public ::testing::TestWithParam<Ingestion> {};

TEST_P(FromEdges, MatchesOneBatchOfInsertions) {
    const Ingestion& input = GetParam();
    const UpdateBatch batch = test_support::make_batch(input.pairs);
    DynamicGraph applied(input.vertices, input.directed);
    applied.apply(batch);
    const DynamicGraph built =
        DynamicGraph::from_edges(input.vertices, input.directed, [&](auto&& edge) {
            for (const EdgeUpdate& r : batch.updates()) edge(r.u, r.v);
        });
    ASSERT_NO_THROW(built.check_invariants());
    EXPECT_EQ(built.version(), applied.version());
    ASSERT_EQ(built.vertex_count(), applied.vertex_count());
    for (VertexId x = 0; x < applied.vertex_count() + 1; ++x) {
        EXPECT_EQ(built.neighbors(x), applied.neighbors(x)) << x;
        EXPECT_EQ(in_neighbors(built, x), in_neighbors(applied, x)) << x;
    }
    // Nothing pending, every row in place, rows one after another.
    EXPECT_EQ(built.out_structure().delta.live, 0u);
    EXPECT_EQ(built.out_structure().arena.size(), built.out_base_edges());
    EXPECT_EQ(built.out_structure().arena_garbage, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FromEdges,
    ::testing::Values(Ingestion{0, false, {}}, Ingestion{3, true, {}},
                      Ingestion{0, false, {{0, 5, true}}},
                      Ingestion{0, false, {{3, 1, true}, {1, 3, true}, {1, 3, true}, {2, 2, true}}},
                      Ingestion{0, true, {{3, 1, true}, {1, 3, true}, {1, 3, true}, {2, 2, true}}},
                      Ingestion{
                          10, false, {{4, 0, true}, {4, 2, true}, {4, 1, true}, {0, 4, true}}},
                      Ingestion{70000, true, {{69999, 0, true}, {0, 69999, true}}}));

TEST(DynamicGraph, BuiltAndCompactedGraphsStayCloseToAStaticCsr) {
    // A static CSR holds 4 bytes per arc and 8 per vertex; an undirected graph
    // keeps one structure, so its header per vertex is the price of updates.
    std::mt19937_64 rng(21);
    const VertexId n = 4096;
    std::vector<std::pair<VertexId, VertexId>> pairs;
    for (VertexId i = 0; i < 16 * n; ++i) pairs.emplace_back(rng() % n, rng() % n);
    DynamicGraph g = DynamicGraph::from_edges(n, false, [&](auto&& edge) {
        for (auto [u, v] : pairs) edge(u, v);
    });
    const auto csr_bytes = [&] { return 4.0 * double(g.out_base_edges()) + 8.0 * n; };
    EXPECT_LE(double(g.memory_bytes()), 1.5 * csr_bytes());
    for (int i = 0; i < 30; ++i) g.apply(test_support::random_batch(rng, n - 1, 2000, 50));
    g.compact();
    ASSERT_NO_THROW(g.check_invariants());
    EXPECT_TRUE(g.out_structure().delta.pool.empty());
    EXPECT_LE(double(g.memory_bytes()), 1.5 * csr_bytes());
}

//   0 ── 1      a self-loop on 2 is one arc, listed once in both structures
//        │
//        2 ↺
TEST(DynamicGraph, SelfLoopIsOneArcInBothStructures) {
    DynamicGraph g(3);
    UpdateBatch batch;
    batch.add(0, 1);
    batch.add(1, 2);
    batch.add(2, 2);
    g.apply(batch);
    EXPECT_EQ(g.neighbors(2), (std::vector<VertexId>{1, 2}));
    EXPECT_EQ(in_neighbors(g, 2), (std::vector<VertexId>{1, 2}));
    EXPECT_EQ(g.out_degree(2), 2u);
    EXPECT_EQ(g.out_base_edges() + g.out_structure().delta.live, 5u);
}

TEST(DynamicGraph, RelocationDoublesCapacity) {
    DynamicGraph g(10, true);
    std::vector<std::uint64_t> capacities;
    for (VertexId v = 1; v <= 9; ++v) {
        g.apply_arc(0, v, true);
        capacities.push_back(g.out_structure().run_capacity(0));
    }
    EXPECT_EQ(capacities, (std::vector<std::uint64_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
    // Only the last stretch is live; the abandoned ones are garbage.
    EXPECT_EQ(g.out_structure().delta.pool.size(), 1u + 2 + 4 + 8 + 16);
}

TEST(DynamicGraph, GrowthAddsEmptyRowsToEveryStructure) {
    DynamicGraph g(65536, true);
    g.add_edge(65535, 3);
    g.ensure_vertices(65537);
    EXPECT_EQ(g.vertex_count(), 65537u);
    EXPECT_EQ(g.in_structure().size(), 65537u);
    g.ensure_vertices(200000);
    g.ensure_vertices(100);  // never shrinks
    EXPECT_EQ(g.vertex_count(), 200000u);
    EXPECT_TRUE(g.neighbors(199999).empty());
    EXPECT_EQ(g.neighbors(65535), (std::vector<VertexId>{3}));
    EXPECT_NO_THROW(g.check_invariants());
    EXPECT_EQ(DynamicGraph().out_structure().size(), 0u);
}

TEST(DynamicGraph, MergeRebuildsExactlyTheVerticesTheRatioRuleSelects) {
    // 70,000 distinct new arcs into an empty directed graph: sources with at
    // least 4 pending out-entries and targets with at least 4 pending
    // in-entries are rebuilt, the rest stay pending.
    std::mt19937_64 rng(5);
    std::set<std::pair<VertexId, VertexId>> arcs;
    while (arcs.size() < 70000) arcs.insert({VertexId(rng() % 40000), VertexId(rng() % 40000)});
    std::map<VertexId, std::size_t> out_count;
    std::map<VertexId, std::size_t> in_count;
    UpdateBatch batch;
    for (auto [u, v] : arcs) {
        batch.add(u, v);
        ++out_count[u];
        ++in_count[v];
    }
    DynamicGraph g(0, true);
    g.apply(batch);
    ASSERT_NO_THROW(g.check_invariants());
    std::size_t pending_out = 0;
    for (auto [x, count] : out_count) {
        const bool rebuilt = !g.out_structure().base_row(x).empty();
        EXPECT_EQ(rebuilt, count >= 4) << x;
        EXPECT_EQ(g.out_structure().run(x).size(), rebuilt ? 0 : count);
        if (!rebuilt) pending_out += count;
    }
    for (auto [x, count] : in_count) {
        EXPECT_EQ(!g.in_structure().base_row(x).empty(), count >= 4);
    }
    EXPECT_EQ(g.out_structure().delta.live, pending_out);
    EXPECT_EQ(g.out_base_edges(), 70000 - pending_out);

    // A second heavy batch over the same vertices: after its merge no vertex of
    // either structure keeps pending changes at or above the ratio, whether it
    // was rebuilt before or stayed pending.
    UpdateBatch second;
    while (second.updates().size() < 70000) {
        const VertexId u = rng() % 40000, v = rng() % 40000;
        if (!arcs.contains({u, v})) second.add(u, v);
    }
    g.apply(second);
    ASSERT_NO_THROW(g.check_invariants());
    for (const AdjacencyStructure* s : {&g.out_structure(), &g.in_structure()}) {
        for (VertexId x = 0; x < g.vertex_count(); ++x) {
            const double base = std::max<double>(s->base_row(x).size(), 8);
            EXPECT_LT(s->run(x).size() / base, 0.5) << x;
        }
    }
}

TEST(DynamicGraph, LightBatchesNeverMerge) {
    DynamicGraph g(0, true);
    std::mt19937_64 rng(3);
    g.apply(random_batch(rng, 1000, 5000));
    EXPECT_TRUE(g.out_structure().arena.empty());
    EXPECT_TRUE(g.in_structure().arena.empty());
}

// A sliding window over a small graph never pends enough changes to merge;
// the list of changed rows must still not grow with the stream.
TEST(DynamicGraph, ChangedRowListStaysBoundedWithoutMerges) {
    std::mt19937_64 rng(41);
    DynamicGraph g(0, true);
    ArcModel model(true);
    for (int i = 0; i < 20000; ++i) {
        const UpdateBatch batch = random_batch(rng, 64, 12);
        g.apply(batch);
        model.apply(batch);
        ASSERT_LE(g.out_structure().dirty.size(), 64u);
        ASSERT_LE(g.in_structure().dirty.size(), 64u);
    }
    EXPECT_TRUE(g.out_structure().arena.empty());  // no merge happened
    expect_same(g, model);
}

TEST(DynamicGraph, CompactionChangesNoQueryAndLeavesNoGarbage) {
    std::mt19937_64 rng(9);
    DynamicGraph g;
    ArcModel model(false);
    for (int i = 0; i < 20; ++i) {
        const UpdateBatch batch = random_batch(rng, 200, 300);
        g.apply(batch);
        model.apply(batch);
    }
    const std::uint64_t version = g.version();
    g.compact();
    EXPECT_EQ(g.version(), version);
    EXPECT_EQ(g.out_structure().delta.live, 0u);
    EXPECT_TRUE(g.out_structure().delta.pool.empty());
    EXPECT_TRUE(g.in_structure().delta.pool.empty());
    EXPECT_TRUE(g.out_structure().dirty.empty());
    for (VertexId x = 0; x < 200; ++x) {
        EXPECT_TRUE(g.out_structure().run(x).empty());
        EXPECT_EQ(g.out_structure().run_slot(x).offset, RunSlot::no_run);
    }
    expect_same(g, model);

    // Deleting from a rebuilt row and re-adding restores the row exactly.
    const VertexId hub = model.vertex_count() - 1;
    const auto row = g.neighbors(hub);
    ASSERT_FALSE(row.empty());
    g.remove_edge(hub, row.front());
    EXPECT_EQ(g.out_structure().run(hub).size(), 1u);
    g.add_edge(hub, row.front());
    EXPECT_TRUE(g.out_structure().run(hub).empty());
    EXPECT_EQ(g.neighbors(hub), row);
}

TEST(DynamicGraph, PoolCompactionKeepsRunsAndDropsGarbage) {
    DynamicGraph g(0, true);
    for (VertexId v = 1; v <= 64; ++v) g.add_edge(0, v);  // many relocations of one run
    // After the batch maintenance reclaims a pool that is mostly garbage.
    const DeltaLog& out = g.out_structure().delta;
    EXPECT_LE(out.waste(), 0.6);
    EXPECT_EQ(out.live, 64u);
    EXPECT_NO_THROW(g.check_invariants());
}

// A long stream of small batches on a graph large enough to merge: pending
// changes pile up below the merge ratio, and pool compaction must not move
// them again and again. Counts the entries compactions move (the runs alive
// when the pool shrinks) against the records applied.
TEST(DynamicGraph, PoolCompactionCostsInProportionToTheChanges) {
    std::mt19937_64 rng(29);
    constexpr VertexId vertices = 20000;
    std::vector<std::pair<VertexId, VertexId>> pairs;
    for (int i = 0; i < 150000; ++i) pairs.emplace_back(rng() % vertices, rng() % vertices);
    DynamicGraph g = DynamicGraph::from_edges(vertices, false, [&](auto&& edge) {
        for (auto [u, v] : pairs) edge(u, v);
    });
    ArcModel model(false);
    UpdateBatch initial;
    for (auto [u, v] : pairs) initial.add(u, v);
    model.apply(initial);
    const DeltaLog& log = g.out_structure().delta;
    std::uint64_t moved = 0;
    std::uint64_t records = 0;
    std::uint64_t compactions = 0;
    for (int step = 0; step < 400; ++step) {
        const std::uint64_t pool_before = log.pool.size();
        const UpdateBatch batch = random_batch(rng, vertices, 500);
        g.apply(batch);
        model.apply(batch);
        records += batch.updates().size();
        if (log.pool.size() < pool_before) {
            moved += log.live;
            ++compactions;
        }
        ASSERT_LE(log.garbage(), 0.6);
        if (step % 50 == 49) {
            ASSERT_NO_THROW(g.check_invariants());
        }
    }
    EXPECT_GT(compactions, 0u);
    EXPECT_LE(moved, 8 * records) << compactions;
    expect_same(g, model);
}

// A window of constant size whose ids drift upwards, as new users keep
// arriving: the vertices it leaves behind end with every arc removed. Their
// rows are rebuilt (emptied) by the merges, so the pending changes and the
// list of placed rows stay in proportion to the window, not to the ids seen,
// and repacks walk that list, not every vertex.
TEST(DynamicGraph, DriftingWindowKeepsUpkeepInProportionToTheWindow) {
    std::mt19937_64 rng(42);
    constexpr VertexId span = 6000;
    constexpr std::size_t per_batch = 1000;
    constexpr std::size_t window = 40;  // 80,000 arcs live: enough pending to merge
    DynamicGraph g(0, false);
    ArcModel model(false);
    std::vector<std::vector<std::pair<VertexId, VertexId>>> live;
    std::uint64_t most_pending = 0;
    std::uint64_t most_placed = 0;
    for (std::size_t step = 0; step < 700; ++step) {
        const VertexId base = static_cast<VertexId>(step * 60);
        UpdateBatch batch;
        if (live.size() == window) {
            for (auto [u, v] : live.front()) batch.remove(u, v);
            live.erase(live.begin());
        }
        live.emplace_back();
        for (std::size_t k = 0; k < per_batch; ++k) {
            const VertexId u = base + rng() % span, v = base + rng() % span;
            live.back().emplace_back(u, v);
            batch.add(u, v);
        }
        g.apply(batch);
        model.apply(batch);
        if (step >= 200) {  // past the first window and its first merges
            most_pending = std::max(most_pending, g.out_structure().delta.live);
            most_placed = std::max<std::uint64_t>(most_placed, g.out_structure().placed.size());
        }
        if (step % 100 == 99) {
            ASSERT_NO_THROW(g.check_invariants());
        }
    }
    // The window spans about 8,400 ids with 40,000 edges over them; 42,000
    // ids have been seen by the end.
    EXPECT_GT(g.vertex_count(), 40000u);
    EXPECT_LE(most_pending, 2 * window * per_batch);
    EXPECT_LE(most_placed, 2 * span);
    expect_same(g, model);
}

// The graphs' large arrays: grown one element at a time from the heap into
// mappings of large pages and back, they keep their contents; a large array
// starts on a large page (else its first pages could not be large ones); a
// size that cannot exist fails as an allocation.
TEST(LargeArray, KeepsContentsAcrossTheHeapAndLargePageMappings) {
    constexpr std::size_t page = LargeArrayAllocator<std::uint32_t>::page;
    LargeArray<std::uint32_t> values;
    for (std::uint32_t i = 0; i < 3 * page / 4 * 3; ++i) values.push_back(i * 7u);
    ASSERT_GE(values.capacity() * sizeof(std::uint32_t), LargeArrayAllocator<int>::min_bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % page, 0u);
    LargeArray<std::uint32_t> copy = values;
    values.resize(1000);
    values.shrink_to_fit();
    for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i * 7u);
    for (std::uint32_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i], i * 7u);
    LargeArrayAllocator<RowHeader> allocator;
    EXPECT_THROW((void)allocator.allocate(std::size_t{1} << 45), std::bad_alloc);
}

// Elements aligned to a cache line start on one from the heap as well as in a
// mapping, and an owner's lower bar maps large pages from its own size.
TEST(LargeArray, AlignsLineSizedElementsAndMapsFromTheOwnersBar) {
    struct alignas(64) Line {
        std::uint64_t words[8];
    };
    constexpr std::size_t page = LargeArrayAllocator<Line>::page;
    constexpr std::size_t bar = page / 16;
    std::vector<LargeArray<Line, bar>> arrays;
    for (std::size_t count = 1; count < 40; count += 3) arrays.emplace_back(count);
    arrays.emplace_back(bar / sizeof(Line));
    for (const auto& lines : arrays) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lines.data()) % alignof(Line), 0u);
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arrays.back().data()) % page, 0u);
}

// The pool's array: written through push_back, resize and append until it
// moves from the heap into a mapping of large pages, it keeps what was
// written, grows as a std::vector would, copies deeply, and a growth that
// cannot be allocated leaves it as it was.
TEST(UninitialisedTailArray, KeepsContentsAsItGrowsAndFailsWithoutChange) {
    UninitialisedTailArray<DeltaEntry> entries;
    std::vector<DeltaEntry> model;
    std::mt19937_64 rng(7);
    while (entries.size() * sizeof(DeltaEntry) < 2 * LargeArrayAllocator<DeltaEntry>::min_bytes) {
        const auto id = static_cast<VertexId>(entries.size());
        switch (rng() % 3) {
            case 0:
                entries.push_back({id, true, {}});
                model.push_back({id, true, {}});
                break;
            case 1: {
                const std::size_t at = entries.size();
                const std::size_t capacity = entries.capacity();
                entries.resize(at + 5);
                if (capacity < at + 5) {
                    EXPECT_EQ(entries.capacity(), std::max(2 * at, at + 5));
                }
                for (std::size_t i = at; i < at + 5; ++i) {
                    entries[i] = {static_cast<VertexId>(i), false, {}};
                    model.push_back(entries[i]);
                }
                break;
            }
            default: {
                const std::vector<DeltaEntry> more(rng() % 40, DeltaEntry{id, true, {}});
                entries.append(more);
                model.insert(model.end(), more.begin(), more.end());
            }
        }
    }
    const auto same = [&](const UninitialisedTailArray<DeltaEntry>& array) {
        ASSERT_EQ(array.size(), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(array[i].neighbor, model[i].neighbor) << i;
            ASSERT_EQ(array[i].insert, model[i].insert) << i;
        }
    };
    same(entries);
    UninitialisedTailArray<DeltaEntry> copy = entries;
    copy[0].neighbor = 99;
    same(entries);
    const std::size_t capacity = entries.capacity();
    EXPECT_THROW(entries.reserve(std::size_t{1} << 45), std::bad_alloc);
    EXPECT_EQ(entries.capacity(), capacity);
    same(entries);
    UninitialisedTailArray<DeltaEntry> moved = std::move(entries);
    EXPECT_TRUE(entries.empty());
    same(moved);
}

// Membership tests answered together, against std::lower_bound one at a time:
// rows from empty to thousands of ids, so that searches end at different
// turns, keys below, inside, between and beyond the ids, and more searches
// than are run at once, so that they are taken in several groups.
class SearchTogether : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SearchTogether, FindsWhatLowerBoundFinds) {
    const std::size_t count = GetParam();
    std::mt19937_64 rng(count);
    std::vector<std::vector<VertexId>> rows;
    std::vector<BaseSearch> searches;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = std::vector<std::size_t>{0, 1, 2, 3, 17, 1000, 5000}[rng() % 7];
        std::set<VertexId> ids;
        while (ids.size() < length) ids.insert(static_cast<VertexId>(rng() % (4 * length)));
        rows.emplace_back(ids.begin(), ids.end());
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<VertexId>& row = rows[i];
        const VertexId key = row.empty() || rng() % 2 ? static_cast<VertexId>(rng() % 20000)
                                                      : row[rng() % row.size()];
        searches.push_back({row.data(), row.size(), key, row.data() + row.size()});
    }
    std::vector<const VertexId*> places(count);
    search_together(searches, places.data());
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<VertexId>& row = rows[i];
        const VertexId key = searches[i].key;
        const auto place = std::lower_bound(row.begin(), row.end(), key);
        const VertexId* expected = place != row.end() && *place == key ? &*place : nullptr;
        ASSERT_EQ(places[i], expected) << "search " << i << " of " << count;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, SearchTogether, ::testing::Values(1, 7, 64, 65, 200));

TEST(DynamicGraph, CopiesAreDeep) {
    DynamicGraph g(4);
    g.add_edge(0, 1);
    DynamicGraph copy = g;
    copy.add_edge(0, 2);
    EXPECT_EQ(g.neighbors(0), (std::vector<VertexId>{1}));
    EXPECT_EQ(copy.neighbors(0), (std::vector<VertexId>{1, 2}));
    EXPECT_EQ(g.version(), 1u);
    EXPECT_EQ(copy.version(), 2u);
}

}  // namespace
}  // namespace quillmarsh
