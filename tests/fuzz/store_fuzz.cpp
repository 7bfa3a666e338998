// The unweighted store against a set-per-vertex model. The input picks
// directed or undirected and a small id range, then a stream of operations:
// batches through apply, apply_in_order and apply_grouped (small and large),
// single records, records written one by one as the triangle counter writes
// them, compaction, maintenance, growth, and now and then a batch heavy enough
// to make maintenance fold runs into rebuilt rows. After every operation the
// graph's invariants hold and every query agrees with the model; copies taken
// along the way must not change when the original does.
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"

using namespace quillmarsh;
using namespace quillmarsh::fuzz;

namespace {

// A heavy batch, and every check of the graph it leaves, costs a hundred
// ordinary operations under the sanitizers: one per input, only behind a
// confirming byte, and followed by a few more operations at most.
constexpr int max_heavy_batches = 1;
constexpr int max_operations_after_heavy_batch = 4;
constexpr std::uint8_t heavy_batch_confirmation = 0xa5;

// Insertions of a little over 65,536 distinct arcs, with a few removals, just
// enough for maintenance to start merging. Sources and targets are skewed
// towards small ids, so that hub rows are rebuilt while the sparse rows at
// the other end stay below the merge ratio and keep their pending runs.
UpdateBatch heavy_batch(std::uint64_t seed, bool directed) {
    const std::size_t records = directed ? 80000 : 40000;
    const VertexId ids = directed ? 4096 : 2048;
    std::mt19937_64 rng(seed);
    const auto skewed = [&] { return static_cast<VertexId>(std::min(rng() % ids, rng() % ids)); };
    UpdateBatch batch;
    batch.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
        const VertexId u = skewed();
        const VertexId v = skewed();
        if (rng() % 16 == 0) {
            batch.remove(u, v);
        } else {
            batch.add(u, v);
        }
    }
    return batch;
}

struct Snapshot {
    DynamicGraph graph;
    ArcModel model;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t setup = input.byte();
    const bool directed = setup & 1;
    input.set_range(1 + (setup >> 1) % 40);
    input.allow_chunk_boundary();

    DynamicGraph graph(0, directed);
    ArcModel model(directed);
    std::vector<Snapshot> snapshots;
    int heavy_batches = 0;

    int operations_left = -1;  // unlimited until a heavy batch
    while (!input.empty() && operations_left-- != 0) {
        const std::uint8_t op = input.byte();
        switch (op % 12) {
            case 0:
            case 1:
            case 2:
            case 3: {
                const UpdateBatch batch = input.batch(32);
                graph.apply(batch);
                model.apply(batch);
                break;
            }
            case 4: {
                const UpdateBatch batch = input.batch(32);
                graph.apply_grouped(batch);
                model.apply(batch);
                break;
            }
            case 5: {
                const UpdateBatch batch = input.batch(32);
                graph.apply_in_order(batch);
                model.apply(batch);
                break;
            }
            case 6: {
                // Just past the size at which apply groups the batch by row
                // (apply_grouped itself is driven with small batches above).
                const std::size_t records = DynamicGraph::grouped_min_records + input.byte() % 64;
                const UpdateBatch batch = input.generated_batch(records, input.range() + 8);
                graph.apply(batch);
                model.apply(batch);
                break;
            }
            case 7: {
                const VertexId u = input.vertex();
                const VertexId v = input.vertex();
                UpdateBatch single;
                if (op & 0x10) {
                    graph.add_edge(u, v);
                    single.add(u, v);
                } else {
                    graph.remove_edge(u, v);
                    single.remove(u, v);
                }
                model.apply(single);
                break;
            }
            case 8: {
                // Record by record, counted as one batch afterwards or not.
                const UpdateBatch batch = input.batch(16);
                if (op & 0x10) {
                    graph.apply_each(batch,
                                     [&](const EdgeUpdate& record) { model.apply_record(record); });
                    if (!batch.empty()) ++model.version;
                } else {
                    for (const EdgeUpdate& record : batch.updates()) {
                        graph.apply_update(record);
                        model.apply_record(record);
                    }
                }
                break;
            }
            case 9:
                graph.compact();
                break;
            case 10:
                if (op & 0x10) {
                    graph.maintain();
                } else {
                    const std::uint64_t n = graph.vertex_count() + input.byte() % 8;
                    graph.ensure_vertices(n);
                    model.grow(n);
                }
                break;
            case 11:
                switch ((op >> 4) % 4) {
                    case 0: {
                        if (input.byte() != heavy_batch_confirmation) break;
                        if (heavy_batches == max_heavy_batches) break;
                        ++heavy_batches;
                        operations_left = max_operations_after_heavy_batch;
                        const UpdateBatch batch = heavy_batch(input.u64(), directed);
                        graph.apply(batch);
                        model.apply(batch);
                        break;
                    }
                    case 1:
                        if (snapshots.size() < 2) snapshots.push_back({graph, model});
                        break;
                    case 2:
                        // A single arc without its mirror: only meaningful on a
                        // directed graph, where it is what apply_update does.
                        if (directed) {
                            const VertexId x = input.vertex();
                            const VertexId y = input.vertex();
                            const bool insert = input.flag();
                            graph.ensure_vertices(std::uint64_t{std::max(x, y)} + 1);
                            model.grow(std::uint64_t{std::max(x, y)} + 1);
                            graph.apply_arc(x, y, insert);
                            model.set_arc(x, y, insert);
                        }
                        break;
                    case 3: {
                        // Continue on a copy, dropping the original.
                        DynamicGraph copy = graph;
                        graph = DynamicGraph(0, directed);
                        graph = std::move(copy);
                        break;
                    }
                }
                break;
        }
        check_graph_matches(graph, model);
    }
    for (const Snapshot& snapshot : snapshots) check_graph_matches(snapshot.graph, snapshot.model);
    return 0;
}
