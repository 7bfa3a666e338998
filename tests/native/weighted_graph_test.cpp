// Storage of the weighted graph: mirroring, record order, growth and version,
// against a plain map of arcs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <tuple>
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

// The arcs entering each vertex, as the map holds them.
void expect_in_edges_match(const WeightedDynamicGraph& graph, const Arcs& arcs, std::uint64_t n) {
    std::vector<Row> rows(n);
    for (const auto& [arc, w] : arcs) rows[arc.second].emplace_back(arc.first, w);
    for (std::uint64_t y = 0; y < n; ++y) {
        Row listed;
        graph.for_each_in_edge(static_cast<VertexId>(y),
                               [&](VertexId x, std::uint64_t w) { listed.emplace_back(x, w); });
        ASSERT_EQ(listed, rows[y]) << "vertex " << y;
        std::vector<VertexId> tails;
        graph.for_each_in_neighbor(static_cast<VertexId>(y),
                                   [&](VertexId x) { tails.push_back(x); });
        ASSERT_EQ(tails.size(), listed.size()) << "vertex " << y;
        for (std::size_t i = 0; i < tails.size(); ++i) ASSERT_EQ(tails[i], listed[i].first);
    }
}

void record(Arcs& arcs, bool directed, const WeightedEdgeUpdate& r) {
    for (const auto& arc : {std::pair{r.u, r.v}, std::pair{r.v, r.u}}) {
        if (r.insert) {
            arcs[arc] = r.weight;
        } else {
            arcs.erase(arc);
        }
        if (directed || r.u == r.v) break;
    }
}

// Batches large enough to be grouped by row, against the same batches applied
// record by record and against the map: a hub named by a third of the
// records, repeats and weight changes of present edges, an edge added and
// removed in one batch, and ids that grow the graph.
TEST_P(WeightedGraphStream, GroupedBatchesMatchRecordOrderAndTheMap) {
    const bool directed = GetParam();
    std::mt19937_64 rng(11);
    WeightedDynamicGraph grouped(0, directed);
    WeightedDynamicGraph in_order(0, directed);
    Arcs arcs;
    std::uint64_t n = 0;
    for (int round = 0; round < 12; ++round) {
        WeightedUpdateBatch batch;
        const std::uint64_t range = 40 + 30 * round;
        const std::size_t records = WeightedDynamicGraph::grouped_min_records + rng() % 2000;
        for (std::size_t i = 0; i < records; ++i) {
            const auto u = rng() % 3 == 0 ? VertexId{0} : static_cast<VertexId>(rng() % range);
            const auto v = static_cast<VertexId>(rng() % range);
            const std::uint64_t w = rng() % 9 == 0 ? max_weight : rng() % 6;
            switch (rng() % 5) {
                case 0:
                    batch.remove(u, v);
                    break;
                case 1:
                    batch.add(u, v, w);
                    batch.remove(v, u);
                    break;
                default:
                    batch.add(u, v, w);
            }
        }
        for (const WeightedEdgeUpdate& r : batch.updates()) {
            record(arcs, directed, r);
            n = std::max<std::uint64_t>(n, std::max(r.u, r.v) + std::uint64_t{1});
        }
        grouped.apply_grouped(batch);
        in_order.apply_in_order(batch);
        grouped.check_invariants();
        in_order.check_invariants();
        EXPECT_EQ(grouped.version(), in_order.version());
        expect_matches(grouped, arcs, n);
        expect_matches(in_order, arcs, n);
        expect_in_edges_match(grouped, arcs, n);
    }
}

// Enough pending changes to merge runs into base rows: 70,000 new arcs, then
// weight changes, removals and re-insertions of those arcs, grouped and
// record by record, checked against the map after every batch.
TEST_P(WeightedGraphStream, MergedRowsKeepWeightsThroughLaterChanges) {
    const bool directed = GetParam();
    std::mt19937_64 rng(13);
    WeightedDynamicGraph graph(0, directed);
    Arcs arcs;
    constexpr std::uint64_t n = 20000;
    std::vector<std::pair<VertexId, VertexId>> named;
    WeightedUpdateBatch build;
    while (build.updates().size() < 70000) {
        const auto u = static_cast<VertexId>(rng() % (rng() % 2 == 0 ? 50 : n));
        const auto v = static_cast<VertexId>(rng() % n);
        build.add(u, v, rng() % 1000);
        named.emplace_back(u, v);
    }
    std::vector<WeightedUpdateBatch> batches{build};
    for (int round = 0; round < 6; ++round) {
        WeightedUpdateBatch batch;
        const std::size_t records = round % 2 == 0 ? 20000 : 300;
        for (std::size_t i = 0; i < records; ++i) {
            const auto [u, v] = named[rng() % named.size()];
            if (rng() % 4 == 0) {
                batch.remove(u, v);
            } else {
                batch.update(u, v, rng() % 1000);
            }
        }
        batches.push_back(batch);
    }
    for (const WeightedUpdateBatch& batch : batches) {
        for (const WeightedEdgeUpdate& r : batch.updates()) record(arcs, directed, r);
        graph.apply(batch);
        graph.check_invariants();
        expect_matches(graph, arcs, n);
        expect_in_edges_match(graph, arcs, n);
    }
    EXPECT_GT(graph.out_structure().arena.size(), 0u);
}

// Weights are held in 32 bits until one needs more. A graph folded with small
// weights takes a weight near 2^64 on a base arc, on a new arc and on an arc
// its run already changed, by record and by grouped batches, and keeps every
// weight through the merges and the fold that follow.
class WideWeightArrival : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(WideWeightArrival, WidensBeforeAnyWeightIsCut) {
    const auto [directed, grouped] = GetParam();
    std::mt19937_64 rng(31);
    constexpr std::uint64_t n = 20000;
    WeightedDynamicGraph graph(n, directed);
    Arcs arcs;
    std::vector<std::pair<VertexId, VertexId>> named;
    WeightedUpdateBatch build;
    while (build.updates().size() < 70000) {
        const auto u = static_cast<VertexId>(rng() % n);
        const auto v = static_cast<VertexId>(rng() % n);
        build.add(u, v, rng() % 1000);
        named.emplace_back(u, v);
    }
    const auto apply = [&](const WeightedUpdateBatch& batch) {
        for (const WeightedEdgeUpdate& r : batch.updates()) record(arcs, directed, r);
        if (grouped) {
            graph.apply_grouped(batch);
        } else {
            graph.apply_in_order(batch);
        }
        graph.check_invariants();
        expect_matches(graph, arcs, n);
    };
    apply(build);
    ASSERT_FALSE(graph.out_structure().payloads.is_wide);
    for (int round = 0; round < 4; ++round) {
        WeightedUpdateBatch batch;
        const auto [u, v] = named[rng() % named.size()];
        batch.update(u, v, 7);  // a pending entry first, then the wide weight over it
        batch.update(u, v, max_weight - static_cast<std::uint64_t>(round));
        const auto [a, b] = named[rng() % named.size()];
        batch.update(a, b, (std::uint64_t{1} << 32) + static_cast<std::uint64_t>(round));
        batch.add(static_cast<VertexId>(rng() % n), static_cast<VertexId>(rng() % n),
                  max_weight / 3);
        // Enough changes to merge heavy runs and, in the last round, to fold.
        const std::size_t filler = round == 3 ? 70000 : 3000;
        for (std::size_t i = 0; i < filler; ++i) {
            auto [x, y] = named[rng() % named.size()];
            if (round == 3) y = static_cast<VertexId>(rng() % n);  // mostly new arcs
            batch.update(x, y, rng() % 2 == 0 ? rng() % 1000 : max_weight - rng() % 1000);
        }
        apply(batch);
        EXPECT_TRUE(graph.out_structure().payloads.is_wide);
    }
    EXPECT_TRUE(graph.out_structure().delta.pool.empty());  // the last round folded
}

INSTANTIATE_TEST_SUITE_P(DirectedAndUndirectedByRecordOrGrouped, WideWeightArrival,
                         testing::Combine(testing::Bool(), testing::Bool()));

// A graph large enough that 68,000 pending changes merge heavy rows instead
// of folding every row: rows 0..499 lose or change nearly all their arcs and
// are rebuilt, 34,000 rows keep one pending change each; a later batch
// changes rebuilt and pending rows again. Rows against a model throughout.
TEST(WeightedDynamicGraph, MergeRebuildsHeavyRowsOfALargeGraph) {
    constexpr std::uint64_t n = 40000;
    constexpr VertexId degree = 60;
    const auto weight_of = [](VertexId x, VertexId y) { return std::uint64_t{x} * 7 + y % 13; };
    std::vector<std::map<VertexId, std::uint64_t>> model(n);
    WeightedUpdateBatch build;
    for (VertexId x = 0; x < n; ++x) {
        for (VertexId k = 1; k <= degree; ++k) {
            const auto y = static_cast<VertexId>((x + k * 37) % n);
            build.add(x, y, weight_of(x, y));
            model[x][y] = weight_of(x, y);
        }
    }
    WeightedDynamicGraph graph(n, true);
    graph.apply(build);
    ASSERT_GT(graph.out_structure().arena.size(),
              WeightedDynamicGraph::fold_divisor * RowMaintenance::merge_min_pending);
    const auto expect_model = [&] {
        graph.check_invariants();
        for (VertexId x = 0; x < n; ++x) {
            const Row expected(model[x].begin(), model[x].end());
            ASSERT_EQ(graph.neighbors(x), expected) << "vertex " << x;
        }
    };
    const auto change = [&](WeightedUpdateBatch& batch, VertexId x, VertexId k, bool remove) {
        const auto y = static_cast<VertexId>((x + k * 37) % n);
        if (remove) {
            batch.remove(x, y);
            model[x].erase(y);
        } else {
            batch.update(x, y, weight_of(x, y) + 1000);
            model[x][y] = weight_of(x, y) + 1000;
        }
    };
    WeightedUpdateBatch heavy;
    for (VertexId x = 0; x < 500; ++x) {
        for (VertexId k = 1; k <= 68 && k <= degree; ++k) change(heavy, x, k, k % 3 != 0);
    }
    for (VertexId x = 500; heavy.updates().size() < 68000; ++x)
        change(heavy, x, 1 + x % degree, x % 2 == 0);
    graph.apply(heavy);
    expect_model();
    EXPECT_FALSE(graph.out_structure().delta.pool.empty());  // merged, not folded
    EXPECT_LT(graph.out_structure().delta.live, 40000u);     // the heavy rows were rebuilt
    WeightedUpdateBatch later;
    for (VertexId x = 0; x < 1000; x += 3) change(later, x, 1 + (x * 7) % degree, x % 2 == 1);
    graph.apply(later);
    expect_model();
}

// A merge judges the rows changed since the previous one. 68,000 changes of
// weights, one or two per row of a large graph, merge and rebuild nothing; a
// later batch makes out-row 7 (two of them) and in-row 9 heavy, so the merge
// after it rebuilds both, by record or grouped, while the rows it left alone
// keep their runs.
class WeightedMergeOfChangedRows : public testing::TestWithParam<bool> {};

TEST_P(WeightedMergeOfChangedRows, RebuildsRowsMadeHeavyAfterTheLastMerge) {
    const bool grouped = GetParam();
    constexpr std::uint64_t n = 40000;
    constexpr VertexId degree = 60;
    const auto head = [](VertexId x, VertexId k) {
        return static_cast<VertexId>((x + k * 37) % n);
    };
    Arcs arcs;
    WeightedUpdateBatch build;
    for (VertexId x = 0; x < n; ++x) {
        for (VertexId k = 1; k <= degree; ++k) build.add(x, head(x, k), x % 11 + k);
    }
    for (const WeightedEdgeUpdate& r : build.updates()) record(arcs, true, r);
    WeightedDynamicGraph graph(n, true);
    graph.apply(build);
    WeightedUpdateBatch light;
    for (VertexId x = 0; light.updates().size() < 68000; ++x) {
        const auto row = static_cast<VertexId>(x % n);
        light.update(row, head(row, static_cast<VertexId>(1 + x / n)), 1000);
    }
    for (const WeightedEdgeUpdate& r : light.updates()) record(arcs, true, r);
    graph.apply(light);
    const auto& out = graph.out_structure();
    const auto& in = graph.in_structure();
    ASSERT_FALSE(out.delta.pool.empty());  // merged, not folded
    ASSERT_EQ(out.run_count(out.headers[7]), 2u);
    graph.check_invariants();

    WeightedUpdateBatch heavy;
    for (VertexId k = 3; k <= 40; ++k) heavy.remove(7, head(7, k));
    // New arcs into 9 from tails that have none to it.
    for (VertexId x = 20000; x < 20040; ++x) heavy.add(x, 9, 3);
    // Enough single changes elsewhere to take the grouped path.
    for (VertexId x = 30000; heavy.updates().size() < 1100; ++x) heavy.update(x, head(x, 3), 6);
    for (const WeightedEdgeUpdate& r : heavy.updates()) record(arcs, true, r);
    if (grouped) {
        graph.apply_grouped(heavy);
    } else {
        graph.apply_in_order(heavy);
    }
    graph.check_invariants();
    EXPECT_EQ(out.run_count(out.headers[7]), 0u);
    EXPECT_EQ(in.run_count(in.headers[9]), 0u);
    EXPECT_EQ(out.run_count(out.headers[8]), 2u);
    expect_matches(graph, arcs, n);
    expect_in_edges_match(graph, arcs, n);
}

INSTANTIATE_TEST_SUITE_P(ByRecordAndGrouped, WeightedMergeOfChangedRows, testing::Bool());

// A batch that leaves more changes pending than a 32nd of the graph folds
// every row: rows packed in vertex order in arrays of exactly their size, no
// pool and no run states, so a directed graph holds its 16-byte headers, 12
// bytes per out-arc and 4 per in-arc, and nothing else of note.
// A sliding window over a small graph never pends enough changes to fold;
// the list of changed rows must still not grow with the stream.
TEST(WeightedDynamicGraph, ChangedRowListStaysBoundedWithoutFolds) {
    std::mt19937_64 rng(43);
    constexpr std::uint64_t n = 64;
    WeightedDynamicGraph graph(n, true);
    Arcs arcs;
    for (int i = 0; i < 20000; ++i) {
        WeightedUpdateBatch batch;
        for (int r = 0; r < 12; ++r) {
            const auto u = static_cast<VertexId>(rng() % n);
            const auto v = static_cast<VertexId>(rng() % n);
            if (rng() % 2 == 0) {
                batch.add(u, v, rng() % 9);
            } else {
                batch.remove(u, v);
            }
        }
        for (const WeightedEdgeUpdate& r : batch.updates()) record(arcs, true, r);
        graph.apply(batch);
        ASSERT_LE(graph.out_structure().dirty.size(), n);
        ASSERT_LE(graph.in_structure().dirty.size(), n);
    }
    EXPECT_TRUE(graph.out_structure().arena.empty());  // no fold happened
    graph.check_invariants();
    expect_matches(graph, arcs, n);
}

TEST(WeightedDynamicGraph, FoldLeavesRowsPackedInExactArrays) {
    std::mt19937_64 rng(29);
    constexpr std::uint64_t n = 20000;
    WeightedDynamicGraph graph(n, true);
    Arcs arcs;
    WeightedUpdateBatch build;
    for (int i = 0; i < 70000; ++i) {
        build.add(static_cast<VertexId>(rng() % n), static_cast<VertexId>(rng() % n), rng() % 9);
    }
    for (const WeightedEdgeUpdate& r : build.updates()) record(arcs, true, r);
    graph.apply(build);
    graph.check_invariants();
    expect_matches(graph, arcs, n);
    for (const auto* rows : {&graph.out_structure().arena, &graph.in_structure().arena}) {
        EXPECT_EQ(rows->size(), arcs.size());
        EXPECT_EQ(rows->capacity(), arcs.size());
    }
    EXPECT_TRUE(graph.out_structure().delta.pool.empty());
    EXPECT_TRUE(graph.out_structure().runs.empty());
    EXPECT_TRUE(graph.in_structure().runs.empty());
    EXPECT_LE(graph.memory_bytes(), 2 * 16 * n + 16 * arcs.size() + 1024);
}

// 100,000 insertions on one vertex in one batch, in random order, then their
// removal in record order: both leave the row the map holds.
TEST(WeightedDynamicGraph, HubBatchLeavesTheRowTheMapHolds) {
    std::mt19937_64 rng(17);
    std::vector<VertexId> others(100000);
    for (VertexId i = 0; i < others.size(); ++i) others[i] = i + 1;
    std::shuffle(others.begin(), others.end(), rng);
    WeightedDynamicGraph graph(0, true);
    WeightedUpdateBatch batch;
    for (VertexId v : others) batch.add(0, v, v % 7);
    graph.apply(batch);
    graph.check_invariants();
    Row expected;
    for (VertexId v = 1; v <= others.size(); ++v) expected.emplace_back(v, v % 7);
    EXPECT_EQ(graph.neighbors(0), expected);
    EXPECT_EQ(graph.weight(5, 0), std::nullopt);

    WeightedUpdateBatch removals;
    for (VertexId v = 2; v <= others.size(); v += 2) removals.remove(0, v);
    graph.apply(removals);
    graph.check_invariants();
    std::erase_if(expected, [](const auto& e) { return e.first % 2 == 0; });
    EXPECT_EQ(graph.neighbors(0), expected);
}

}  // namespace
}  // namespace quillmarsh
