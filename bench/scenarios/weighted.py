"""Incremental weighted shortest paths on a directed R-MAT graph (2^20
vertices, ~4M distinct arcs, weights drawn uniformly from 1..1000; 2^14
vertices and ~40,000 arcs with --small), built from its arcs in random order
as a stream would deliver them.

Tables:
- the full single-source computation: `IncrementalWeightedSSSP.recompute()`
  against igraph's, NetworKit's (one thread) and SciPy csgraph's Dijkstra on
  the same arcs and weights, in this process, every result checked equal
  before any time is reported, and `recompute()` on a second copy of the
  graph built in sorted arc order, which shows what arrival order costs;
- `apply` of batches of 10 and 1,000 records, either insertions of new arcs or
  decreases of existing weights (both repaired in place), against
  `recompute()` on the graph those batches left, each incremental result
  checked against a full computation;
- `apply` of batches that lengthen paths on the directed graph (10 removals
  of random arcs or of arcs on shortest paths, 10 raised weights, 1,000 mixed
  records), repaired locally through the store's in-rows, against
  `recompute()`, each result checked against a full computation;
- the full computation again on the same arcs as an undirected graph (each
  pair keeps the weight of the arc that named it last), against the peers;
- `apply` of batches that lengthen paths on that undirected graph (10
  removals of random edges or of edges on shortest paths, 10 raised weights,
  1,000 mixed records), repaired locally, against `recompute()`, each result
  checked against a full computation. NetworKit's `DynDijkstra` is not among
  them: it handles insertions only, and fed a removal its `updateBatch` did
  not return;
- the memory the weighted graph takes per arc (growth of the resident set
  while it is built from arrays made beforehand, with the allocator's free
  pages handed back before it; again with them handed back after it too,
  which leaves out what the build freed), next to SciPy's CSR of the same
  arcs;
- `WeightedGraph.apply` alone: records per second of mixed batches (a quarter
  each removals, raised and lowered weights of present arcs, and new arcs) on
  the directed graph, and one batch of insertions that all share a hub, at
  three sizes, to show its cost grows linearly (up to a logarithm);
- the streaming demo's weighted phase (examples/stream.py: the sliding window
  over Bitcoin OTC, 60 steps as `--quick` runs it and 120 as a full run),
  replayed with the demo's own batches and measures (CPU time, our
  recomputation is a new engine): `apply` split into the graph's write, timed
  alone on a twin graph fed the same batches, and the engine's own part.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import statistics

import numpy as np

import quillmarsh as qm
from bench.demo_windows import demo_window
from bench.generators import rmat_edges
from bench.harness import (Table, check, cpu_seconds, format_seconds, median_seconds,
                           optional_peer, timed)

BATCH_SIZES = (10, 1_000)
CHUNK = 100_000
MAX_WEIGHT = 1000


def resident_bytes() -> int | None:
    """The process's resident set, where /proc reports it."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def release_free_heap() -> bool:
    """Asks glibc's allocator to hand its free pages back; False elsewhere."""
    try:
        trim = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return False
    trim(0)
    return True


def weighted_arcs(scale: int, records: int, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    """Distinct R-MAT arcs (self-loops kept) and one random weight each."""
    edges = rmat_edges(scale, records, seed=seed)
    keys = np.unique((edges[:, 0].astype(np.uint64) << np.uint64(32)) | edges[:, 1])
    arcs = np.stack([keys >> np.uint64(32), keys & np.uint64(0xFFFFFFFF)], axis=1)
    weights = np.random.default_rng(seed).integers(1, MAX_WEIGHT + 1, size=len(arcs))
    return arcs.astype(np.uint32), weights.astype(np.uint64)


def build_graph(n: int, arcs: np.ndarray, weights: np.ndarray,
                directed: bool = True) -> qm.WeightedGraph:
    graph = qm.WeightedGraph(n, directed=directed)
    for start in range(0, len(arcs), CHUNK):
        batch = qm.WeightedUpdateBatch()
        add = batch.add
        for (u, v), w in zip(arcs[start:start + CHUNK].tolist(),
                             weights[start:start + CHUNK].tolist()):
            add(u, v, w)
        graph.apply(batch)
    return graph


def as_floats(distances: list[int]) -> np.ndarray:
    values = np.asarray(distances, dtype=np.float64)
    values[values == qm.IncrementalWeightedSSSP.unreachable] = np.inf
    return values


def full_computation_table(title, engine, source, n, arcs, weights,
                           directed: bool = True) -> tuple[Table, float]:
    ours = as_floats(engine.distances)
    ours_seconds = median_seconds(engine.recompute, repeats=3)
    fetch_seconds = median_seconds(lambda: engine.distances, repeats=3)
    rows = [("quillmarsh `recompute()`", ours_seconds),
            ("quillmarsh `distances` (list of ints, not in the row above)", fetch_seconds)]

    scipy_sparse = optional_peer("scipy.sparse")
    csgraph = optional_peer("scipy.sparse.csgraph")
    if scipy_sparse is not None and csgraph is not None:
        matrix = scipy_sparse.csr_matrix(
            (weights.astype(np.float64), (arcs[:, 0], arcs[:, 1])), shape=(n, n))

        def scipy_run():
            return csgraph.dijkstra(matrix, directed=directed, indices=source)

        check(np.array_equal(scipy_run(), ours), "SciPy csgraph dijkstra")
        rows.append(("SciPy csgraph `dijkstra`", median_seconds(scipy_run, repeats=3)))
        del matrix

    igraph = optional_peer("igraph")
    if igraph is not None:
        peer = igraph.Graph(n=n, edges=arcs.tolist(), directed=directed)
        peer.es["weight"] = weights.tolist()

        def igraph_run():
            return peer.distances(source=[source], weights="weight", mode="out",
                                  algorithm="dijkstra")[0]

        check(np.array_equal(np.asarray(igraph_run(), dtype=np.float64), ours),
              "igraph distances")
        rows.append(("igraph `distances` (dijkstra; returns a list of floats)",
                     median_seconds(igraph_run, repeats=3)))
        del peer

    networkit = optional_peer("networkit")
    if networkit is not None:
        peer = networkit.GraphFromCoo(
            (weights.astype(np.float64), (arcs[:, 0].astype(np.uint64),
                                          arcs[:, 1].astype(np.uint64))),
            n=n, directed=directed, weighted=True)
        dijkstra = networkit.distance.Dijkstra(peer, source, storePaths=False)
        dijkstra.run()
        theirs = np.asarray(dijkstra.getDistances(), dtype=np.float64)
        theirs[theirs >= np.finfo(np.float64).max] = np.inf
        check(np.array_equal(theirs, ours), "NetworKit Dijkstra")
        rows.append(("NetworKit `Dijkstra.run` (1 thread)",
                     median_seconds(dijkstra.run, repeats=3)))
        del dijkstra, peer
    gc.collect()

    table = Table(title, ["computation", "median time", "ratio to quillmarsh"])
    for name, seconds in rows:
        table.add(name, format_seconds(seconds), f"{seconds / ours_seconds:.2f}×")
    return table, ours_seconds


def insertion_batch(rng, graph, n, size) -> qm.WeightedUpdateBatch:
    """New arcs between random vertices (pairs already present are redrawn)."""
    batch = qm.WeightedUpdateBatch()
    added = 0
    while added < size:
        u, v = rng.integers(0, n, size=2).tolist()
        if graph.weight(u, v) is None:
            batch.add(u, v, int(rng.integers(1, MAX_WEIGHT + 1)))
            added += 1
    return batch


def decrease_batch(rng, graph, arcs, size) -> qm.WeightedUpdateBatch:
    """Existing arcs, each set to half its current weight."""
    batch = qm.WeightedUpdateBatch()
    for u, v in arcs[rng.integers(0, len(arcs), size=size)].tolist():
        batch.update(u, v, graph.weight(u, v) // 2)
    return batch


def incremental_table(title, graph, engine, n, arcs) -> Table:
    rng = np.random.default_rng(11)
    table = Table(title, ["batch", "`apply` (median of 5)", "`recompute()` after them",
                          "speed-up"])
    for kind in ("insertions", "decreases"):
        for size in BATCH_SIZES:
            pending = []

            def next_batch():
                if kind == "insertions":
                    pending.append(insertion_batch(rng, graph, n, size))
                else:
                    pending.append(decrease_batch(rng, graph, arcs, size))

            apply_seconds = median_seconds(lambda: engine.apply(pending.pop()), repeats=5,
                                           setup=next_batch)
            repaired = engine.distances
            recompute_seconds = median_seconds(engine.recompute, repeats=3)
            check(engine.distances == repaired, f"apply of {size} {kind} against recompute()")
            table.add(f"{size:,} {kind}", format_seconds(apply_seconds),
                      format_seconds(recompute_seconds),
                      f"{recompute_seconds / apply_seconds:,.0f}×")
    return table


def last_weight_per_edge(arcs: np.ndarray, weights: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The undirected edges these arcs make, each with the weight of the last
    arc naming it: what an undirected graph fed the arcs in this order keeps."""
    low = np.minimum(arcs[:, 0], arcs[:, 1]).astype(np.uint64)
    high = np.maximum(arcs[:, 0], arcs[:, 1]).astype(np.uint64)
    keys = (low << np.uint64(32)) | high
    _, first_from_end = np.unique(keys[::-1], return_index=True)
    last = len(keys) - 1 - first_from_end
    return np.stack([low[last], high[last]], axis=1).astype(np.uint32), weights[last]


def worsening_records(rng, graph, engine, edges, kind, size) -> list[tuple[str, int, int, int]]:
    """Records on random present edges: removals, removals of edges on a
    shortest path, raised weights, or a mix of removals, raises, decreases and
    new edges (a quarter each)."""
    records = []
    n = graph.vertex_count
    directed = graph.directed
    distances = engine.distances if kind == "remove tight" else None
    while len(records) < size:
        shape = kind if kind != "mixed" else ("remove", "raise", "lower", "add")[len(records) % 4]
        if shape == "add":
            u, v = rng.integers(0, n, size=2).tolist()
            if graph.weight(u, v) is None:
                records.append(("add", u, v, int(rng.integers(1, MAX_WEIGHT + 1))))
            continue
        u, v = edges[rng.integers(0, len(edges))].tolist()
        weight = graph.weight(u, v)
        if weight is None or any(r[1:3] in ((u, v), (v, u)) for r in records):
            continue
        if distances is not None:
            du, dv = distances[u], distances[v]
            if du == dv or max(du, dv) == qm.IncrementalWeightedSSSP.unreachable \
                    or (dv - du if directed else abs(du - dv)) != weight:
                continue
        if shape.startswith("remove"):
            records.append(("remove", u, v, 0))
        elif shape == "raise":
            records.append(("update", u, v, weight + int(rng.integers(1, MAX_WEIGHT + 1))))
        else:
            records.append(("update", u, v, weight // 2))
    return records


def to_batch(records) -> qm.WeightedUpdateBatch:
    batch = qm.WeightedUpdateBatch()
    for kind, u, v, weight in records:
        if kind == "remove":
            batch.remove(u, v)
        else:
            batch.update(u, v, weight)
    return batch


def worsening_table(title, graph, engine, edges, rows) -> Table:
    """`apply` against `recompute()` on batches that lengthen paths; rows lists
    (label, kind, size)."""
    rng = np.random.default_rng(13)
    table = Table(title, ["batch", "`apply` (median of 5)", "`recompute()` after them",
                          "speed-up"])
    for label, kind, size in rows:
        ours = []
        for _ in range(5):
            batch = to_batch(worsening_records(rng, graph, engine, edges, kind, size))
            ours.append(timed(lambda: engine.apply(batch)))
        repaired = engine.distances
        recompute_seconds = median_seconds(engine.recompute, repeats=3)
        check(engine.distances == repaired, f"apply of {label} against recompute()")
        apply_seconds = statistics.median(ours)
        ratio = recompute_seconds / apply_seconds
        table.add(label, format_seconds(apply_seconds), format_seconds(recompute_seconds),
                  f"{ratio:,.0f}×" if ratio >= 10 else f"{ratio:.2f}×")
    return table


def apply_rate_table(title, graph, engine, arcs) -> Table:
    """Records per second of `WeightedGraph.apply` on mixed batches."""
    rng = np.random.default_rng(17)
    table = Table(title, ["batch", "`WeightedGraph.apply` (median of 20)", "records/s"])
    for size in BATCH_SIZES:
        samples = []
        for _ in range(20):
            batch = to_batch(worsening_records(rng, graph, engine, arcs, "mixed", size))
            samples.append(timed(lambda: graph.apply(batch)))
        seconds = statistics.median(samples)
        table.add(f"{size:,} mixed records", format_seconds(seconds), f"{size / seconds:,.0f}")
    return table


def hub_table(n: int, sizes: tuple[int, ...]) -> Table:
    """One batch of insertions sharing one endpoint, into an empty graph."""
    rng = np.random.default_rng(5)
    table = Table("`WeightedGraph.apply`: one batch of insertions sharing one endpoint (a hub)",
                  ["records", "apply", "per record"])
    for size in sizes:
        others = (rng.permutation(n - 1)[:size] + 1).tolist()
        weights = rng.integers(1, MAX_WEIGHT + 1, size=size).tolist()
        graph = qm.WeightedGraph(n, directed=True)
        batch = qm.WeightedUpdateBatch()
        for v, w in zip(others, weights):
            batch.add(0, v, w)
        seconds = timed(lambda: graph.apply(batch))
        check(graph.neighbors(0) == sorted(zip(others, weights)), "hub row")
        table.add(f"{size:,}", format_seconds(seconds), format_seconds(seconds / size))
    return table


def demo_window_table() -> Table:
    """The demo's weighted phase replayed: per step, the graph's write alone
    (a twin graph fed the same batches), the engine's `apply` and a new engine
    on the engine's graph, the demo's recomputation. Medians over every step of
    three passes; each repaired result is checked against the new engine."""
    table = None
    for label, steps in (("`--quick` (60 steps)", 60), ("full run (120 steps)", 120)):
        window = demo_window(True, steps)
        source = window.source
        if table is None:
            table = Table(f"Weighted SSSP: the streaming demo's window over {window.path.name} "
                          f"({window.vertex_count:,} vertices, directed, source "
                          f"{window.source_label}; CPU time, median per step)",
                          ["run", "records per batch", "graph write alone", "`apply`",
                           "engine's part", "our recomputation", "repair vs recomputation",
                           "write alone vs recomputation"])
        write, repair, full, parts = [], [], [], []
        for _ in range(3):
            twin = qm.WeightedGraph(0, directed=True)
            graph = qm.WeightedGraph(0, directed=True)
            engine = qm.IncrementalWeightedSSSP(graph, source)
            for step in window.steps:
                write.append(cpu_seconds(lambda: twin.apply(step.batch)))
                repair.append(cpu_seconds(lambda: engine.apply(step.batch)))
                parts.append(repair[-1] - write[-1])
                fresh = []
                full.append(cpu_seconds(lambda: fresh.append(qm.IncrementalWeightedSSSP(graph,
                                                                                        source))))
                check(engine.distances == fresh[0].distances, f"demo window, {label}")
        median = statistics.median
        table.add(label, f"{window.records:,.0f}",
                  format_seconds(median(write)), format_seconds(median(repair)),
                  format_seconds(median(parts)), format_seconds(median(full)),
                  f"{median(full) / median(repair):.2f}×",
                  f"{median(full) / median(write):.2f}×")
    return table


def run(small: bool) -> list[Table]:
    window = demo_window_table()
    scale, records = (14, 42_000) if small else (20, 4_200_000)
    n = 1 << scale
    arcs, weights = weighted_arcs(scale, records)
    # A stream delivers arcs in no particular order; the graph is built that way.
    arrival = np.random.default_rng(3).permutation(len(arcs))
    # The arrays in arrival order are the stream, not the graph: they are made
    # before the first reading. The allocator's free pages are handed back
    # first, so that the build cannot reuse earlier garbage unseen.
    arrival_arcs, arrival_weights = arcs[arrival], weights[arrival]
    gc.collect()
    release_free_heap()
    before = resident_bytes()
    graph = build_graph(n, arrival_arcs, arrival_weights)
    gc.collect()
    after = resident_bytes()
    # The figure above also holds what the build freed but the allocator
    # kept. The same build again, with the free pages handed back after it
    # as well, shows the graph alone.
    alone_before = alone_after = None
    if release_free_heap():
        gc.collect()
        release_free_heap()
        alone_before = resident_bytes()
        alone = build_graph(n, arrival_arcs, arrival_weights)
        gc.collect()
        release_free_heap()
        alone_after = resident_bytes()
        del alone
        gc.collect()

    out_degrees = np.bincount(arcs[:, 0], minlength=n)
    source = int(np.argmax(out_degrees))
    engine = qm.IncrementalWeightedSSSP(graph, source)
    reached = sum(d != qm.IncrementalWeightedSSSP.unreachable for d in engine.distances)
    shape = (f"{n:,} vertices, {len(arcs):,} arcs, directed, weights 1..{MAX_WEIGHT}; "
             f"source {source} reaches {reached:,} vertices")

    full, ours_seconds = full_computation_table(
        f"Weighted SSSP: full computation (R-MAT {shape})", engine, source, n, arcs, weights)
    # The same arcs inserted in sorted order leave fewer rows rebuilt out of
    # place and fewer changes pending: the difference is what arrival order
    # costs.
    sorted_graph = build_graph(n, arcs, weights)
    sorted_engine = qm.IncrementalWeightedSSSP(sorted_graph, source)
    check(sorted_engine.distances == engine.distances, "graph built in sorted order")
    sorted_seconds = median_seconds(sorted_engine.recompute, repeats=3)
    full.add("quillmarsh `recompute()`, same graph built in sorted arc order",
             format_seconds(sorted_seconds), f"{sorted_seconds / ours_seconds:.2f}×")
    del sorted_engine, sorted_graph
    gc.collect()

    memory = Table(f"Weighted graph memory ({n:,} vertices, {len(arcs):,} arcs)",
                   ["store", "bytes per arc"])
    if before is not None and after is not None:
        memory.add("quillmarsh `WeightedGraph` (resident-set growth while building)",
                   f"{(after - before) / len(arcs):.1f}")
    if alone_before is not None and alone_after is not None:
        memory.add("quillmarsh `WeightedGraph`, the same build with free heap pages handed back "
                   "before and after (the graph alone)",
                   f"{(alone_after - alone_before) / len(arcs):.1f}")
    csr_bytes = 8 * len(arcs) + 4 * len(arcs) + 4 * (n + 1)
    memory.add("SciPy CSR of the same arcs (float64 weights, int32 indices)",
               f"{csr_bytes / len(arcs):.1f}")
    incremental = incremental_table(f"Weighted SSSP: incremental `apply` ({shape})",
                                    graph, engine, n, arcs)
    directed_worsening = worsening_table(
        f"Weighted SSSP: batches that lengthen paths on the directed graph ({shape})",
        graph, engine, arcs,
        [("10 removals", "remove", 10),
         ("10 removals of arcs on shortest paths", "remove tight", 10),
         ("10 raised weights", "raise", 10),
         ("1,000 mixed records", "mixed", 1_000)])
    # Last on this graph: these batches change it behind the engine's back.
    rates = apply_rate_table(f"`WeightedGraph.apply`, mixed batches ({shape})", graph, engine,
                             arcs)
    del engine, graph
    gc.collect()

    undirected = build_graph(n, arrival_arcs, arrival_weights, directed=False)
    engine = qm.IncrementalWeightedSSSP(undirected, source)
    reached = sum(d != qm.IncrementalWeightedSSSP.unreachable for d in engine.distances)
    edges, edge_weights = last_weight_per_edge(arrival_arcs, arrival_weights)
    undirected_full, _ = full_computation_table(
        f"Weighted SSSP: full computation (R-MAT {n:,} vertices, {len(edges):,} edges, "
        f"undirected)", engine, source, n, edges, edge_weights, directed=False)
    worsening = worsening_table(
        f"Weighted SSSP: batches that lengthen paths (R-MAT {n:,} vertices, {len(edges):,} "
        f"edges, undirected, weights 1..{MAX_WEIGHT}; source {source} reaches {reached:,})",
        undirected, engine, arcs,
        [("10 removals", "remove", 10),
         ("10 removals of edges on shortest paths", "remove tight", 10),
         ("10 raised weights", "raise", 10),
         ("1,000 mixed records", "mixed", 1_000)])
    hubs = hub_table(n, (1_000, 10_000) if small else (1_000, 10_000, 100_000))
    return [full, incremental, directed_worsening, undirected_full, worsening, memory, rates,
            hubs] + ([window] if window is not None else [])
