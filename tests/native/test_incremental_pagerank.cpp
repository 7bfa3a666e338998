// Incremental PageRank against plain recomputations: the full power iteration,
// and a literal version of the local repair that copies the whole vector and
// sums the dangling mass afresh in every sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "analytics/incremental_pagerank.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "pagerank_oracle.hpp"
#include "test_batches.hpp"

namespace quillmarsh {
namespace {

using PageRank = BasicIncrementalPageRank<DynamicGraph>;

DynamicGraph graph_with(std::uint64_t n, bool directed,
                        const std::vector<std::pair<VertexId, VertexId>>& arcs) {
    DynamicGraph graph(n, directed);
    UpdateBatch batch;
    for (auto [u, v] : arcs) batch.add(u, v);
    graph.apply(batch);
    return graph;
}

TEST(IncrementalPageRank, FallbackLimit) {
    const std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double fraction;
        std::uint64_t n;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {0.6, 3, 1},
        {0.6, 10, 6},
        {0.6, 1000, 600},
        {1.05, 10, 10},
        {2.0, 10, 20},
        {0.0, 10, 1},
        {-4.0, 10, 1},
        {nan, 10, 1},
        {-inf, 10, 1},
        {0.6, 0, 1},
        {inf, 10, saturated},
        {inf, 0, 1},  // inf × 0 is NaN
        {1e30, 10, saturated},
        {1.0, saturated, saturated},                     // the product rounds up to 2^64
        {0x1.fffffffffffffp+63, 1, 0xfffffffffffff800},  // largest double below 2^64
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PageRank::fallback_limit(c.fraction, c.n), c.limit) << c.fraction << " x " << c.n;
    }
}

//   0 ──> 1 ──> 2 ──> 3      4
//   ^           │
//   └───────────┘
// 3 and 4 are dangling.
TEST(IncrementalPageRank, PowerIterationChangesNothingAndAdoptTakesItsStatistics) {
    DynamicGraph graph = graph_with(5, true, {{0, 1}, {1, 2}, {2, 0}, {2, 3}});
    PageRank engine(graph, 0.85);
    ASSERT_TRUE(engine.last_full_recompute_converged());
    const std::vector<double> values = engine.values();
    const std::uint64_t iterations = engine.last_repair_iterations();

    const PowerIterationResult short_run = engine.power_iteration(3, 0.0);
    EXPECT_EQ(short_run.iterations, 3u);
    EXPECT_FALSE(short_run.converged);
    EXPECT_EQ(engine.values(), values);
    EXPECT_EQ(engine.last_repair_iterations(), iterations);

    engine.adopt(short_run);
    EXPECT_EQ(engine.values(), short_run.values);
    EXPECT_EQ(engine.last_repaired_vertices(), 5u);
    EXPECT_EQ(engine.last_repair_iterations(), 3u);
    EXPECT_EQ(engine.last_residual_l1(), short_run.residual_l1);
    EXPECT_EQ(engine.last_residual_linf(), short_run.residual_linf);
    EXPECT_FALSE(engine.last_full_recompute_converged());
    engine.check_invariants();

    // The fixed point: every value is d·(in-shares + D/n) + (1 − d)/n.
    const PowerIterationResult full = engine.power_iteration(1000, 1e-15);
    ASSERT_TRUE(full.converged);
    const std::vector<double>& x = full.values;
    const double share = 0.85 * (x[3] + x[4]) / 5 + 0.15 / 5;
    EXPECT_NEAR(x[0], 0.85 * x[2] / 2 + share, 1e-14);
    EXPECT_NEAR(x[1], 0.85 * x[0] + share, 1e-14);
    EXPECT_NEAR(x[2], 0.85 * x[1] + share, 1e-14);
    EXPECT_NEAR(x[3], 0.85 * x[2] / 2 + share, 1e-14);
    EXPECT_NEAR(x[4], share, 1e-14);
}

//   0 ──> 1 ──> 2      3
//   ^           │
//   └───────────┘
// Inserting 0 ──> 2 repairs 0, 1 and 2 locally; 3 is isolated, so its value is
// dangling mass that every repaired vertex must still receive.
TEST(IncrementalPageRank, ConvergedRepairAgreesWithFullComputation) {
    DynamicGraph graph = graph_with(4, true, {{0, 1}, {1, 2}, {2, 0}});
    PageRank engine(graph, 0.5);
    UpdateBatch batch;
    batch.add(0, 2);
    const double tol = 1e-12;
    engine.apply(batch, 200, tol, 2.0);
    engine.check_invariants();
    ASSERT_FALSE(engine.last_full_recompute_converged());
    ASSERT_LE(engine.last_residual_linf(), tol);
    EXPECT_EQ(engine.last_repaired_vertices(), 3u);

    const PowerIterationResult full = engine.power_iteration(1000, 1e-15);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(engine.values()[i], full.values[i], 1e-11);
}

// The full computation sums each vertex's in-shares from a copy of the lists
// reordered for the cache; the same computation read from the graph's rows
// must give the same vectors and statistics to the bit. Graphs with hubs,
// self-loops, dangling and isolated vertices and pending changes; dampings
// outside [0, 1] make values negative or push them past 1.
struct FullCase {
    bool directed;
    double damping;
    std::uint64_t max_iterations;
    double tol;
};

class FullComputation : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullComputation, MatchesThePlainComputationToTheBit) {
    const FullCase c = GetParam();
    std::mt19937_64 rng(7);
    DynamicGraph graph(0, c.directed);
    test_support::ArcModel model(c.directed);
    const test_support::BatchShape shape{600, 300, 0.7, 0.2, 0.2};
    for (int step = 0; step < 4; ++step) {
        const UpdateBatch batch = test_support::random_batch(rng, shape);
        graph.apply(batch);
        model.apply(batch);
        if (step == 2) graph.compact();
        const PageRank engine(graph, c.damping);
        const PowerIterationResult fast = engine.power_iteration(c.max_iterations, c.tol);
        const PowerIterationResult plain =
            test_support::plain_power_iteration(model, c.damping, c.max_iterations, c.tol);
        ASSERT_EQ(fast.values.size(), graph.vertex_count());
        for (std::size_t i = 0; i < fast.values.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(fast.values[i]),
                      std::bit_cast<std::uint64_t>(plain.values[i]))
                << "vertex " << i << " step " << step;
        }
        EXPECT_EQ(fast.iterations, plain.iterations);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.residual_l1),
                  std::bit_cast<std::uint64_t>(plain.residual_l1));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.residual_linf),
                  std::bit_cast<std::uint64_t>(plain.residual_linf));
        EXPECT_EQ(fast.converged, plain.converged);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, FullComputation,
    ::testing::Values(FullCase{true, 0.85, 200, 1e-12}, FullCase{false, 0.85, 200, 1e-12},
                      FullCase{true, 0.3, 7, 0.0}, FullCase{false, 1.0, 50, 1e-9},
                      FullCase{true, 1.7, 12, 0.0}, FullCase{false, -0.5, 12, 0.0}));

// A damping this large overflows the values to infinities of both signs and
// then to NaN: the largest change must skip NaN changes as the plain
// iteration does, whatever order the vertices are visited in.
INSTANTIATE_TEST_SUITE_P(Overflowing, FullComputation,
                         ::testing::Values(FullCase{true, 1e300, 6, 0.0},
                                           FullCase{false, 1e300, 6, 0.0},
                                           FullCase{false, -1e300, 6, 0.0}));

// The local repair as a plain recomputation: flags over all vertices, a full
// copy of the vector and a fresh dangling sum in every sweep. Runs on its own
// copy of the graph; returns false where it falls back to a full computation.
struct LiteralRepair {
    std::vector<double> values;
    std::uint64_t touched = 0;
    std::uint64_t sweeps = 0;
    double l1 = 0.0;
    double linf = 0.0;

    bool run(DynamicGraph& graph, const UpdateBatch& batch, double d,
             std::uint64_t local_iterations, double tol, double fraction) {
        std::vector<std::pair<VertexId, bool>> listed;
        const auto dangling = [&](VertexId x) {
            return x >= graph.vertex_count() || graph.out_degree(x) == 0;
        };
        for (const EdgeUpdate& r : batch.updates()) {
            listed.emplace_back(r.u, dangling(r.u));
            if (!graph.directed() && r.v != r.u) listed.emplace_back(r.v, dangling(r.v));
        }
        graph.apply(batch);
        const std::uint64_t n = graph.vertex_count();
        values.resize(n, 1.0 / static_cast<double>(n));
        for (auto [x, was] : listed) {
            if (dangling(x) != was) return false;
        }
        std::vector<std::uint8_t> frontier(n, 0);
        for (const EdgeUpdate& r : batch.updates()) {
            frontier[r.u] = 1;
            frontier[r.v] = 1;
            graph.for_each_out_neighbor(r.u, [&](VertexId y) { frontier[y] = 1; });
            if (!graph.directed()) {
                graph.for_each_out_neighbor(r.v, [&](VertexId y) { frontier[y] = 1; });
            }
        }
        std::vector<std::uint8_t> touched_flags = frontier;
        const auto count = [](const std::vector<std::uint8_t>& flags) {
            return static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), 1));
        };
        const std::uint64_t limit = PageRank::fallback_limit(fraction, n);
        if (count(frontier) >= limit) return false;
        const double teleport = (1.0 - d) / static_cast<double>(n);
        while (count(frontier) > 0 && sweeps < local_iterations) {
            ++sweeps;
            std::vector<double> next_values = values;
            std::vector<std::uint8_t> next(n, 0);
            double dangling_mass = 0.0;
            for (std::uint64_t j = 0; j < n; ++j) {
                if (graph.out_degree(static_cast<VertexId>(j)) == 0) dangling_mass += values[j];
            }
            l1 = 0.0;
            linf = 0.0;
            for (std::uint64_t x = 0; x < n; ++x) {
                if (frontier[x] == 0) continue;
                double s = 0.0;
                graph.for_each_in_neighbor(static_cast<VertexId>(x), [&](VertexId u) {
                    s += values[u] / static_cast<double>(graph.out_degree(u));
                });
                const double nv = s * d + d * dangling_mass / static_cast<double>(n) + teleport;
                const double delta = std::abs(nv - values[x]);
                next_values[x] = nv;
                l1 += delta;
                linf = std::max(linf, delta);
                if (delta > tol) {
                    if (graph.out_degree(static_cast<VertexId>(x)) == 0) return false;
                    graph.for_each_out_neighbor(static_cast<VertexId>(x), [&](VertexId y) {
                        next[y] = 1;
                        touched_flags[y] = 1;
                    });
                }
            }
            values = next_values;
            frontier = next;
            if (count(touched_flags) >= limit) return false;
        }
        touched = count(touched_flags);
        return true;
    }
};

struct StreamCase {
    bool directed;
    double damping;
    double tol;
    std::uint32_t seed;
    // How far past the vertex count of the previous step a record may name a
    // vertex: the graph then grows between batches, and so must the engine's
    // kept scratch.
    std::uint32_t growth = 0;
};

class LocalRepairStream : public ::testing::TestWithParam<StreamCase> {};

// Random batches on a sparse graph with many dangling vertices; a loose sweep
// tolerance lets dangling vertices drift without ending the repair.
TEST_P(LocalRepairStream, MatchesLiteralRepairToTheBit) {
    const StreamCase c = GetParam();
    std::mt19937 rng(c.seed);
    const std::uint32_t n = 40;
    std::uniform_int_distribution<std::uint32_t> vertex(0, n - 1);
    DynamicGraph graph(n, c.directed);
    for (int i = 0; i < 50; ++i) graph.add_edge(vertex(rng), vertex(rng));
    PageRank engine(graph, c.damping);
    int local_repairs = 0;
    for (int step = 0; step < 150; ++step) {
        if (c.growth != 0) {
            const auto last = static_cast<std::uint32_t>(graph.vertex_count()) - 1 + c.growth;
            vertex.param(std::uniform_int_distribution<std::uint32_t>::param_type(0, last));
        }
        UpdateBatch batch;
        const int records = static_cast<int>(rng() % 4) + 1;
        for (int r = 0; r < records; ++r) {
            const VertexId u = vertex(rng);
            const VertexId v = vertex(rng);
            if (rng() % 3 == 0) {
                batch.remove(u, v);
            } else {
                batch.add(u, v);
            }
        }
        DynamicGraph copy = graph;
        LiteralRepair literal{engine.values()};
        const bool local = literal.run(copy, batch, c.damping, 30, c.tol, 0.7);
        engine.apply(batch, 30, c.tol, 0.7);
        engine.check_invariants();
        graph.check_invariants();
        if (!local) {
            ASSERT_EQ(engine.last_repaired_vertices(), graph.vertex_count());
            ASSERT_EQ(engine.values(), engine.power_iteration(200, 1e-12).values);
            continue;
        }
        ++local_repairs;
        ASSERT_FALSE(engine.last_full_recompute_converged());
        ASSERT_EQ(engine.values(), literal.values) << "step " << step;
        ASSERT_EQ(engine.last_repaired_vertices(), literal.touched);
        ASSERT_EQ(engine.last_repair_iterations(), literal.sweeps);
        ASSERT_EQ(engine.last_residual_l1(), literal.l1);
        ASSERT_EQ(engine.last_residual_linf(), literal.linf);
    }
    EXPECT_GE(local_repairs, 10);
}

INSTANTIATE_TEST_SUITE_P(Streams, LocalRepairStream,
                         ::testing::Values(StreamCase{true, 0.85, 1e-9, 1},
                                           StreamCase{true, 0.5, 1e-3, 2},
                                           StreamCase{false, 0.85, 1e-4, 3},
                                           StreamCase{false, 0.6, 1e-9, 4}));

INSTANTIATE_TEST_SUITE_P(GrowingGraphs, LocalRepairStream,
                         ::testing::Values(StreamCase{true, 0.85, 1e-9, 5, 2},
                                           StreamCase{true, 0.5, 1e-3, 6, 1},
                                           StreamCase{false, 0.85, 1e-4, 7, 1}));

}  // namespace
}  // namespace quillmarsh
