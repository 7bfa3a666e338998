// The grouped way of applying a batch against the record-by-record way, and
// the record-by-record way against the row updates as written: after every
// batch the graphs must answer every query alike and hold the same runs, base
// rows and counters, so that later batches and maintenance see the same
// graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/radix_sort.hpp"
#include "test_batches.hpp"

namespace quillmarsh {
namespace {

void expect_same_graph(const DynamicGraph& expected, const DynamicGraph& actual) {
    ASSERT_EQ(expected.vertex_count(), actual.vertex_count());
    ASSERT_EQ(expected.version(), actual.version());
    ASSERT_EQ(expected.out_base_edges(), actual.out_base_edges());
    const auto same_structure = [&](const AdjacencyStructure& e, const AdjacencyStructure& a) {
        ASSERT_EQ(e.delta.live, a.delta.live);
        for (std::uint64_t x = 0; x < expected.vertex_count(); ++x) {
            const auto u = static_cast<VertexId>(x);
            ASSERT_EQ(e.neighbors(u), a.neighbors(u)) << "vertex " << u;
            ASSERT_EQ(e.degree(u), a.degree(u));
            const auto base_e = e.base_row(u);
            const auto base_a = a.base_row(u);
            ASSERT_TRUE(std::equal(base_e.begin(), base_e.end(), base_a.begin(), base_a.end()));
            const auto run_e = e.run(u);
            const auto run_a = a.run(u);
            ASSERT_EQ(run_e.size(), run_a.size()) << "vertex " << u;
            for (std::size_t i = 0; i < run_e.size(); ++i) {
                ASSERT_EQ(run_e[i].neighbor, run_a[i].neighbor);
                ASSERT_EQ(run_e[i].insert, run_a[i].insert);
            }
        }
    };
    same_structure(expected.out_structure(), actual.out_structure());
    same_structure(expected.in_structure(), actual.in_structure());
}

using test_support::BatchShape;
using test_support::random_batch;

void apply_both(DynamicGraph& in_order, DynamicGraph& grouped, const UpdateBatch& batch) {
    in_order.apply_in_order(batch);
    grouped.apply_grouped(batch);
    grouped.check_invariants();
    expect_same_graph(in_order, grouped);
}

// One batch on an empty undirected graph: add 0-1, 0-2, 0-3, 2-2, 0-4, the
// repeat 4-0, remove 2-0, the repeat 1-0, and remove the absent 3-9.
//
//        1   3
//         \ /
//          0 --- 4        2 (loop)     5 .. 9 isolated
//
TEST(GroupedApply, HubBatchKeepsTheLastStateOfEachArc) {
    UpdateBatch batch;
    batch.add(0, 1);
    batch.add(0, 2);
    batch.add(0, 3);
    batch.add(2, 2);
    batch.add(0, 4);
    batch.add(4, 0);
    batch.remove(2, 0);
    batch.add(1, 0);
    batch.remove(3, 9);
    DynamicGraph graph;
    graph.apply_grouped(batch);
    graph.check_invariants();
    EXPECT_EQ(graph.vertex_count(), 10u);
    EXPECT_EQ(graph.version(), 1u);
    EXPECT_EQ(graph.neighbors(0), (std::vector<VertexId>{1, 3, 4}));
    EXPECT_EQ(graph.neighbors(2), (std::vector<VertexId>{2}));
    EXPECT_EQ(graph.neighbors(3), (std::vector<VertexId>{0}));
    EXPECT_EQ(graph.in_degree(2), 1u);
    EXPECT_TRUE(graph.neighbors(9).empty());
}

TEST(GroupedApply, EmptyBatchChangesNothing) {
    DynamicGraph graph(3);
    graph.apply_grouped(UpdateBatch{});
    EXPECT_EQ(graph.version(), 0u);
    EXPECT_EQ(graph.vertex_count(), 3u);
}

TEST(GroupedApply, BatchWithoutChangesStillAdvancesVersion) {
    DynamicGraph graph(4, true);
    UpdateBatch batch;
    batch.remove(1, 2);
    batch.remove(3, 3);
    graph.apply_grouped(batch);
    EXPECT_EQ(graph.version(), 1u);
    EXPECT_EQ(graph.out_structure().delta.live, 0u);
    graph.check_invariants();
}

class GroupedMatchesInOrder : public ::testing::TestWithParam<bool> {};

TEST_P(GroupedMatchesInOrder, OnRandomStreamsOfBatches) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 11 : 12);
    DynamicGraph in_order(0, directed);
    DynamicGraph grouped(0, directed);
    const std::vector<BatchShape> stream = {
        {3000, 400, 0.9, 0.3, 0.2},  // a hub among repeats
        {12, 400, 0.6, 0.1, 0.3},    // small batches on a pending state
        {1, 404, 0.0, 0.0, 0.0},        {2000, 500, 0.4, 0.05, 0.5},  // removals of pending arcs
        {70000, 3000, 0.95, 0.02, 0.1},  // enough pending arcs to merge rows
        {5000, 3000, 0.5, 0.2, 0.3},     // changes against rebuilt rows
        {300, 3000, 0.3, 0.0, 0.6},     {7, 3000, 0.5, 0.0, 0.0},
        {20000, 70000, 0.8, 0.1, 0.1},  // growth past one chunk
    };
    for (const BatchShape& shape : stream) {
        apply_both(in_order, grouped, random_batch(rng, shape));
    }
    in_order.compact();
    grouped.compact();
    expect_same_graph(in_order, grouped);
    apply_both(in_order, grouped, random_batch(rng, {4000, 70000, 0.5, 0.1, 0.5}));
}

INSTANTIATE_TEST_SUITE_P(DirectedAndUndirected, GroupedMatchesInOrder, ::testing::Bool());

// The record path judges each arc's second row by its first row's change;
// the row updates as written judge every row against its own base row. Both
// must leave the same runs, base rows and counters after every batch,
// through merges, compaction and growth.
class RecordPathMatchesRowUpdates : public ::testing::TestWithParam<bool> {};

TEST_P(RecordPathMatchesRowUpdates, OnRandomStreamsOfBatches) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 21 : 22);
    DynamicGraph in_order(0, directed);
    DynamicGraph row_updates(0, directed);
    const auto apply_both = [&](const UpdateBatch& batch) {
        in_order.apply_in_order(batch);
        in_order.check_invariants();
        row_updates.apply_each(batch, [](const EdgeUpdate&) {});
        expect_same_graph(row_updates, in_order);
    };
    const std::vector<BatchShape> stream = {
        {3000, 400, 0.9, 0.3, 0.2},      // a hub among repeats
        {12, 400, 0.6, 0.1, 0.3},        // small batches on a pending state
        {2000, 500, 0.4, 0.05, 0.5},     // removals of pending arcs
        {70000, 3000, 0.95, 0.02, 0.1},  // enough pending arcs to merge rows
        {5000, 3000, 0.5, 0.2, 0.3},     // changes against rebuilt rows
        {20000, 70000, 0.8, 0.1, 0.1},   // growth past one chunk
    };
    for (const BatchShape& shape : stream) apply_both(random_batch(rng, shape));
    in_order.compact();
    row_updates.compact();
    apply_both(random_batch(rng, {4000, 70000, 0.5, 0.1, 0.5}));
}

INSTANTIATE_TEST_SUITE_P(DirectedAndUndirected, RecordPathMatchesRowUpdates, ::testing::Bool());

TEST(GroupedApply, ApplyPicksGroupingForLargeBatches) {
    // One vertex receiving many changes in one batch: the result is the
    // record-by-record one whichever path apply takes.
    UpdateBatch batch;
    for (VertexId v = 1; v <= 3 * DynamicGraph::grouped_min_records; ++v) batch.add(0, v);
    for (VertexId v = 1; v <= 3 * DynamicGraph::grouped_min_records; v += 2) batch.remove(v, 0);
    DynamicGraph applied;
    DynamicGraph in_order;
    applied.apply(batch);
    in_order.apply_in_order(batch);
    expect_same_graph(in_order, applied);
    EXPECT_EQ(applied.out_degree(0), 3 * DynamicGraph::grouped_min_records / 2);
}

// A large batch goes to the grouped path only when its records crowd onto a
// few rows: `on_hub` of the records share endpoint 0, the others join random
// pairs among 2^20 vertices. Spread records must keep the record path, whose
// overlapped cache misses make it the faster one, however large the batch;
// a row taking thousands of records must not, since each would shift its run.
struct Crowding {
    std::size_t records;
    std::size_t on_hub;
    bool crowded;
};

class CrowdedRows : public ::testing::TestWithParam<Crowding> {};

TEST_P(CrowdedRows, DecideTheGroupedPath) {
    const Crowding c = GetParam();
    std::mt19937_64 rng(c.records + c.on_hub);
    std::vector<EdgeUpdate> records;
    for (std::size_t i = 0; i < c.records; ++i) {
        const auto other = [&] { return static_cast<VertexId>(1 + rng() % (1 << 20)); };
        records.push_back({i < c.on_hub ? 0 : other(), other(), i % 2 == 0, 0});
    }
    EXPECT_EQ(DynamicGraph::crowds_rows(records), c.crowded);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, CrowdedRows,
    ::testing::Values(Crowding{1024, 0, false}, Crowding{200000, 0, false},
                      Crowding{20000, 2000,
                               false},  // a hub row the record path still shifts cheaply
                      Crowding{20000, 10000, true}, Crowding{3 * 1024, 3 * 1024, true},
                      Crowding{100000, 100000, true}));

TEST(StableSortByBits, SortsByTheBitRangeKeepingTiesInOrder) {
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> wide_keys(500);
    for (std::uint64_t& key : wide_keys) key = rng() % (1 << 24);
    // Narrow keys share their top digits; wide ones spread over all 24 bits,
    // half of them drawn from a few hundred to make ties.
    const auto narrow = [&] { return rng() % 300; };
    const auto wide = [&] { return rng() % 2 ? wide_keys[rng() % 500] : rng() % (1 << 24); };
    for (std::size_t size : {0, 1, 50, 5000, 60000}) {
        for (bool spread : {false, true}) {
            // Key in bits 4..27, a sequence number in bits 28.. and noise below.
            std::vector<std::uint64_t> values;
            for (std::uint64_t i = 0; i < size; ++i) {
                values.push_back((i << 28) | ((spread ? wide() : narrow()) << 4) | (rng() % 16));
            }
            std::vector<std::uint64_t> expected = values;
            std::stable_sort(expected.begin(), expected.end(),
                             [](std::uint64_t a, std::uint64_t b) {
                                 return ((a >> 4) & 0xFFFFFF) < ((b >> 4) & 0xFFFFFF);
                             });
            stable_sort_by_bits(values, 4, 28);
            EXPECT_EQ(values, expected) << size << (spread ? " wide" : " narrow");
        }
    }
}

}  // namespace
}  // namespace quillmarsh
