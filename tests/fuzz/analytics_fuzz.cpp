// Every unweighted analytic against an independent recomputation on a
// set-per-vertex model. The first byte picks the analytic and whether the
// graph is directed; the rest builds a starting graph and then a stream of
// batches through the analytic, batches written behind its back through the
// graph itself, and recomputations. Analytics that can go stale are checked
// against a replay of their own rules even then, and against the plain
// recomputation whenever they should be fresh; invariants are checked after
// every batch that leaves them fresh.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "analytic_oracles.hpp"
#include "analytics/incremental_bfs.hpp"
#include "analytics/incremental_components.hpp"
#include "analytics/incremental_kcore.hpp"
#include "analytics/incremental_pagerank.hpp"
#include "analytics/incremental_triangle_count.hpp"
#include "fuzz_support.hpp"

using namespace quillmarsh;
using namespace quillmarsh::fuzz;

namespace {

template <class T, std::size_t N>
T pick(Input& input, const std::array<T, N>& choices) {
    return choices[input.byte() % N];
}

struct Bfs {
    DynamicGraph& graph;
    ArcModel& model;
    BasicIncrementalBFS<DynamicGraph> bfs;
    bool fresh = true;

    Bfs(DynamicGraph& g, ArcModel& m, Input& input) : graph(g), model(m), bfs(g, input.vertex()) {}

    void apply(const UpdateBatch& batch, Input&) {
        bfs.apply(batch);
        model.apply(batch);
        if (!batch.empty()) {
            fuzz::check(bfs.distances().size() == model.vertex_count(), "bfs distances length");
        }
        // A full search sees the graph as it is, whatever happened before.
        if (bfs.last_full_recompute()) fresh = true;
    }
    void recompute(Input&) {
        bfs.recompute();
        fresh = true;
    }
    // Stale distances are not predicted; a stale repair must still be safe.
    void check() {
        if (!fresh) return;
        check_invariants_of(bfs, "bfs");
        fuzz::check(bfs.distances() == plain_bfs(model, bfs.source()), "bfs distances");
    }
};

struct Components {
    DynamicGraph& graph;
    ArcModel& model;
    std::optional<BasicIncrementalComponents<DynamicGraph>> components;
    LiteralComponents replay;
    bool fresh = true;

    Components(DynamicGraph& g, ArcModel& m, Input&)
        : graph(g), model(m), components(std::in_place, g), replay(m) {}

    void apply(const UpdateBatch& batch, Input&) {
        components->apply(batch);
        replay.apply(model, batch);
    }
    // No recompute: a new analytic labels the graph afresh.
    void recompute(Input&) {
        components.emplace(graph);
        replay = LiteralComponents(model);
        fresh = true;
    }
    void check() {
        if (fresh) check_invariants_of(*components, "components");
        fuzz::check(components->last_repaired_vertices() == replay.last_repaired,
                    "components last_repaired_vertices");
        // Labelling a vertex the graph gained behind the analytic's back makes
        // it a root of its own, as the next batch would.
        replay.grow(model.vertex_count());
        for (std::uint64_t v = 0; v < model.vertex_count(); ++v) {
            const auto x = static_cast<VertexId>(v);
            fuzz::check(components->component(x) == replay.find(x), "component label");
        }
    }
};

struct KCore {
    DynamicGraph& graph;
    ArcModel& model;
    BasicIncrementalKCore<DynamicGraph> kcore;
    KCoreReplay replay;
    bool fresh = true;

    KCore(DynamicGraph& g, ArcModel& m, Input&) : graph(g), model(m), kcore(g), replay(m) {}

    void apply(const UpdateBatch& batch, Input&) {
        kcore.apply(batch);
        replay.apply(model, batch);
        if (model.directed && !batch.empty()) fresh = true;
    }
    void recompute(Input&) {
        kcore.recompute();
        replay.recompute(model);
        fresh = true;
    }
    void check() {
        if (fresh) check_invariants_of(kcore, "k-core");
        fuzz::check(kcore.core() == replay.core, "core numbers");
        fuzz::check(kcore.last_repaired_vertices() == replay.last_repaired,
                    "k-core last_repaired_vertices");
    }
};

struct Triangles {
    DynamicGraph& graph;
    ArcModel& model;
    std::optional<IncrementalTriangleCount> counter;
    TriangleReplay replay;
    bool fresh = true;

    Triangles(DynamicGraph& g, ArcModel& m, Input&)
        : graph(g), model(m), counter(std::in_place, g), replay(m) {}

    void apply(const UpdateBatch& batch, Input&) {
        counter->apply(batch);
        replay.apply(model, batch);
    }
    // No recompute: a new counter counts the graph afresh.
    void recompute(Input&) {
        counter.emplace(graph);
        replay = TriangleReplay(model);
        fresh = true;
    }
    void check() {
        fuzz::check(counter->value() == replay.count, "triangle count against its replay");
        if (!fresh) return;
        check_invariants_of(*counter, "triangles");
        fuzz::check(counter->value() == plain_triangle_count(model), "triangle count");
    }
};

// The local repair is checked by what it promises: a batch that changes which
// vertices are dangling ends in the full computation, apply_validated stays
// within its tolerances of the reference or adopts it, and every full
// computation matches the replica to the bit. None of this depends on the
// graph having changed only through the engine.
struct PageRank {
    static constexpr std::uint64_t full_iterations = 200;
    static constexpr double full_tol = 1e-12;

    DynamicGraph& graph;
    ArcModel& model;
    double damping;
    BasicIncrementalPageRank<DynamicGraph> engine;
    bool fresh = true;  // nothing below depends on it

    PageRank(DynamicGraph& g, ArcModel& m, Input& input)
        : graph(g),
          model(m),
          damping(pick(input, std::array{0.85, 0.5, 0.0, 1.0, 0.15})),
          engine(g, damping) {
        expect_adopted(plain_power_iteration(model, damping, full_iterations, full_tol));
    }

    bool dangling(VertexId x) const { return x >= model.vertex_count() || model.out[x].empty(); }

    void expect_adopted(const PowerIterationResult& full) {
        fuzz::check(engine.values() == full.values, "pagerank values of a full computation");
        fuzz::check(engine.last_repaired_vertices() == model.vertex_count(),
                    "pagerank full computation repairs every vertex");
        fuzz::check(engine.last_repair_iterations() == full.iterations, "pagerank iterations");
        fuzz::check(engine.last_residual_l1() == full.residual_l1, "pagerank residual l1");
        fuzz::check(engine.last_residual_linf() == full.residual_linf, "pagerank residual linf");
        fuzz::check(engine.last_full_recompute_converged() == full.converged, "pagerank converged");
    }

    void apply(const UpdateBatch& batch, Input& input) {
        std::vector<std::pair<VertexId, bool>> listed;
        for (const EdgeUpdate& r : batch.updates()) {
            listed.emplace_back(r.u, dangling(r.u));
            if (!model.directed && r.v != r.u) listed.emplace_back(r.v, dangling(r.v));
        }
        const std::vector<double> before = engine.values();
        const std::uint64_t local_iterations = input.byte() % 40;
        const double tol = pick(input, std::array{1e-9, 1e-3, 0.0, 1e-15});
        const double fraction = pick(input, std::array{0.6, 0.0, 1.05, 0.3, 2.0});
        if (input.flag()) {
            validated(batch, input, local_iterations, tol, fraction);
            return;
        }
        engine.apply(batch, local_iterations, tol, fraction);
        model.apply(batch);
        if (batch.empty()) {
            fuzz::check(engine.values() == before, "an empty batch changed pagerank values");
            fuzz::check(
                engine.last_repaired_vertices() == 0 && engine.last_repair_iterations() == 0,
                "an empty batch left pagerank statistics");
            return;
        }
        fuzz::check(engine.values().size() == model.vertex_count(), "pagerank values length");
        for (const auto& [vertex, was_dangling] : listed) {
            if (dangling(vertex) != was_dangling) {
                expect_adopted(plain_power_iteration(model, damping, full_iterations, full_tol));
                return;
            }
        }
    }

    void validated(const UpdateBatch& batch, Input& input, std::uint64_t local_iterations,
                   double tol, double fraction) {
        const std::uint64_t reference_iterations = input.byte() % 2 ? full_iterations : 3;
        const double reference_tol = pick(input, std::array{1e-12, 1e-6, 0.0});
        const double l1 = pick(input, std::array{1e-6, 1e-3, 0.0, 1e-12});
        const double linf = pick(input, std::array{1e-6, 1e-3, 0.0, 1e-12});
        const PageRankValidation report = engine.apply_validated(
            batch, local_iterations, tol, fraction, reference_iterations, reference_tol, l1, linf);
        model.apply(batch);
        const PowerIterationResult reference =
            plain_power_iteration(model, damping, reference_iterations, reference_tol);
        fuzz::check(report.reference_iterations == reference.iterations &&
                        report.reference_converged == reference.converged &&
                        report.reference_residual_l1 == reference.residual_l1 &&
                        report.reference_residual_linf == reference.residual_linf,
                    "validation reference");
        fuzz::check(report.within_tolerance == (report.reference_converged &&
                                                report.l1_error <= l1 && report.linf_error <= linf),
                    "within_tolerance disagrees with the measured errors");
        fuzz::check(report.fallback_applied == !report.within_tolerance, "fallback_applied");
        if (report.fallback_applied) {
            fuzz::check(engine.values() == reference.values,
                        "fallback did not adopt the reference");
            return;
        }
        double l1_error = 0.0;
        double linf_error = 0.0;
        fuzz::check(engine.values().size() == reference.values.size(), "pagerank values length");
        for (std::size_t i = 0; i < reference.values.size(); ++i) {
            const double error = std::abs(engine.values()[i] - reference.values[i]);
            l1_error += error;
            linf_error = std::max(linf_error, error);
        }
        fuzz::check(l1_error == report.l1_error && linf_error == report.linf_error,
                    "reported errors differ from the values");
    }

    void recompute(Input& input) {
        if (input.flag()) {
            engine.full_recompute();
            expect_adopted(plain_power_iteration(model, damping, full_iterations, full_tol));
            return;
        }
        const std::uint64_t iterations = input.byte() % 6;
        const double tol = pick(input, std::array{1e-12, 1e-3, 0.0, 1.0});
        engine.recompute(iterations, tol);
        expect_adopted(plain_power_iteration(model, damping, iterations, tol));
    }

    void check() { check_invariants_of(engine, "pagerank"); }
};

template <class Analytic>
void run(Input& input, DynamicGraph& graph, ArcModel& model) {
    Analytic analytic(graph, model, input);
    analytic.check();
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        switch (op % 10) {
            default:
                analytic.apply(input.batch(24), input);
                break;
            case 6: {
                // Large enough for the graph to apply it grouped by row.
                const std::size_t records = DynamicGraph::grouped_min_records + input.byte() % 64;
                analytic.apply(input.generated_batch(records, input.range() + 8), input);
                break;
            }
            case 7:
                analytic.apply(UpdateBatch{}, input);
                break;
            case 8: {
                // Behind the analytic's back, through the graph itself.
                const UpdateBatch batch = input.batch(8);
                if (op & 0x10 && batch.updates().size() == 1) {
                    const EdgeUpdate& r = batch.updates().front();
                    r.insert ? graph.add_edge(r.u, r.v) : graph.remove_edge(r.u, r.v);
                } else {
                    graph.apply(batch);
                }
                model.apply(batch);
                if (!batch.empty()) analytic.fresh = false;
                break;
            }
            case 9:
                analytic.recompute(input);
                break;
        }
        // The store's own target compares every query; here its invariants
        // and counters are enough, since the oracles read the model.
        check_invariants_of(graph, "graph");
        fuzz::check(
            graph.vertex_count() == model.vertex_count() && graph.version() == model.version,
            "graph vertex count or version");
        analytic.check();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t setup = input.byte();
    const bool directed = setup & 1;
    input.set_range(1 + input.byte() % 24);
    DynamicGraph graph(0, directed);
    ArcModel model(directed);
    const UpdateBatch start = input.batch(32);
    graph.apply(start);
    model.apply(start);
    switch ((setup >> 1) % 5) {
        case 0:
            run<Bfs>(input, graph, model);
            break;
        case 1:
            run<Components>(input, graph, model);
            break;
        case 2:
            run<KCore>(input, graph, model);
            break;
        case 3:
            run<Triangles>(input, graph, model);
            break;
        case 4:
            run<PageRank>(input, graph, model);
            break;
    }
    return 0;
}
