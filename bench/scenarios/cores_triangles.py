"""Incremental k-core and triangle count on an undirected Barabási–Albert graph
(1,000,000 vertices, 8 edges per new vertex: ~8M edges, degrees following a
power law), and the k-core also on an undirected R-MAT graph (2^20 vertices,
8M edge records); 100× smaller with --small.

Table 1: `apply` of batches of 10 and 1,000 records (half insertions of random
pairs, half removals of edges of the initial graph) against the analytic's own
full computation (`IncrementalKCore.recompute()`, a fresh
`IncrementalTriangleCount`, both on the graph the row's batches left) and
against igraph (coreness, triangle listing) and
NetworKit (core decomposition, per-edge triangle scores summed), one thread,
on the same graph in this process. Every full result is checked against both
peers, and every analytic's state after its batches against a fresh one,
before any time is reported. The k-core's first batch after construction or
`recompute()` also builds the state its local repair keeps (about the cost of
two to four recomputes); it runs untimed before each row, and the row's time is the
median of nine later batches.

Table 2: the triangle counter's cost per update against the degrees of the
edge's endpoints: batches of insertions of absent pairs whose smaller endpoint
degree falls in a band, then the batch removing them again.

Table 3: a fresh triangle count of the SNAP Math Overflow graph (from
../shared/data, undirected, where present) against igraph and NetworKit.

Table 4: the streaming demo's k-core (examples/stream.py: the undirected
sliding window over Math Overflow, 250 steps as `--quick` runs it and 1,000 as
a full run) replayed with the demo's own batches and measure: CPU time of
`IncrementalKCore.apply` at every step, median, against a new
`IncrementalKCore` on the same graph at the demo's sampled steps, median, each
repaired result checked against the new one. Once with the k-core alone, its
data warm from batch to batch, and once interleaved as the demo runs it: the
other four analytics' `apply` on their own graphs and the NetworkX window
updated between two k-core batches, which leaves the k-core's data cold.
"""

from __future__ import annotations

import statistics
import time

import numpy as np

import quillmarsh as qm
from bench.generators import barabasi_albert_edges, rmat_edges, snap_edges
from bench.harness import (PeerGraphs, Table, cell, check, cpu_seconds, format_seconds, load_graph,
                           median_seconds, ratio)
from bench.demo_windows import demo_window, sampled_steps

BATCH_SIZES = (10, 1_000)
DEGREE_BANDS = ((8, 16), (16, 64), (64, 256), (256, 1024), (1024, None))
PAIRS_PER_BAND = 500


def simple_edges(edges: np.ndarray) -> np.ndarray:
    """Each undirected edge once as (smaller, larger), sorted, self-loops dropped."""
    edges = np.sort(edges[edges[:, 0] != edges[:, 1]], axis=1)
    return np.unique(edges, axis=0)


def batch_of(records) -> qm.UpdateBatch:
    batch = qm.UpdateBatch()
    for u, v, insert in records:
        (batch.add if insert else batch.remove)(u, v)
    return batch


def mixed_batch(rng: np.random.Generator, n: int, edges: np.ndarray, size: int) -> qm.UpdateBatch:
    removals = edges[rng.integers(0, len(edges), size=size // 2)].tolist()
    insertions = rng.integers(0, n, size=(size - size // 2, 2)).tolist()
    records = [(u, v, False) for u, v in removals] + [(u, v, True) for u, v in insertions]
    return batch_of([records[k] for k in rng.permutation(size).tolist()])


def time_batches(apply, rng, n, edges, size, count: int = 5) -> float:
    """Median of apply over `count` fresh batches, built untimed."""
    samples = []
    for _ in range(count):
        batch = mixed_batch(rng, n, edges, size)
        start = time.perf_counter()
        apply(batch)
        samples.append(time.perf_counter() - start)
    return float(np.median(samples))


class Peers(PeerGraphs):
    """Full computations of the peers, each checked against ours before it is timed."""

    def core_times(self, ours: list[int]) -> tuple[float | None, float | None]:
        ig_time = nk_time = None
        if self.ig is not None:
            check(self.ig.coreness() == ours, "igraph coreness")
            ig_time = median_seconds(self.ig.coreness, repeats=3)
        if self.nk is not None:
            def decompose():
                algorithm = self.networkit.centrality.CoreDecomposition(self.nk)
                algorithm.run()
                return algorithm
            check([int(s) for s in decompose().scores()] == ours, "NetworKit core numbers")
            nk_time = median_seconds(decompose, repeats=3)
        return ig_time, nk_time

    def triangle_times(self, ours: int) -> tuple[float | None, float | None]:
        ig_time = nk_time = None
        if self.ig is not None:
            check(len(self.ig.list_triangles()) == ours, "igraph triangle listing")
            ig_time = median_seconds(self.ig.list_triangles, repeats=3)
        if self.nk is not None:
            def count():
                scores = self.networkit.sparsification.TriangleEdgeScore(self.nk)
                scores.run()
                return int(sum(scores.scores())) // 3
            check(count() == ours, "NetworKit triangle count")
            nk_time = median_seconds(count, repeats=3)
        return ig_time, nk_time


def degree_table(graph: qm.Graph, n: int, title: str, rng: np.random.Generator) -> Table:
    """Per-update cost of the triangle counter by the smaller endpoint degree."""
    table = Table(title, ["smaller endpoint degree", "median larger degree", "pairs",
                          "insert per update", "remove per update"])
    degree = np.array([len(graph.neighbors(v)) for v in range(n)])
    order = np.argsort(degree)
    counter = qm.IncrementalTriangleCount(graph)
    for low, high in DEGREE_BANDS:
        band = np.flatnonzero((degree >= low) & (degree < (high or np.inf)))
        if len(band) == 0:
            continue
        pairs = []
        for u in rng.choice(band, size=min(PAIRS_PER_BAND * 4, 4 * len(band))).tolist():
            # A partner at least as heavy as u, picked uniformly among those.
            v = int(order[rng.integers(np.searchsorted(degree[order], degree[u]), n)])
            if u != v and v not in graph.neighbors(u):
                pairs.append((u, v))
            if len(pairs) == PAIRS_PER_BAND:
                break
        pairs = list(dict.fromkeys((min(p), max(p)) for p in pairs))
        insert = batch_of([(u, v, True) for u, v in pairs])
        remove = batch_of([(u, v, False) for u, v in pairs])
        before = counter.value()
        start = time.perf_counter()
        counter.apply(insert)
        inserted = time.perf_counter() - start
        start = time.perf_counter()
        counter.apply(remove)
        removed = time.perf_counter() - start
        check(counter.value() == before, "count after inserting and removing the same pairs")
        larger = int(np.median([max(degree[u], degree[v]) for u, v in pairs]))
        table.add(f"{low}–{high - 1}" if high else f"{low}+", f"{larger:,}", len(pairs),
                  format_seconds(inserted / len(pairs)), format_seconds(removed / len(pairs)))
    return table


def snap_triangle_table() -> Table | None:
    """A fresh count of a small real graph, where fixed costs weigh most."""
    edges = snap_edges("sx-mathoverflow.txt.gz")
    if edges is None:
        return None
    edges = simple_edges(edges)
    n = int(edges.max()) + 1
    graph = load_graph(n, edges)
    ours = qm.IncrementalTriangleCount(graph).value()
    ig_time, nk_time = Peers(n, edges).triangle_times(ours)
    own = median_seconds(lambda: qm.IncrementalTriangleCount(graph), repeats=15)
    table = Table(f"Fresh triangle count: SNAP sx-mathoverflow, {n:,} vertices, "
                  f"{len(edges):,} edges, {ours:,} triangles",
                  ["quillmarsh", "igraph", "NetworKit"])
    table.add(format_seconds(own), cell(ig_time), cell(nk_time))
    return table


def kcore_rows(table: Table, graph: qm.Graph, n: int, edges: np.ndarray, peers,
               rng: np.random.Generator) -> None:
    """Rows of IncrementalKCore on one graph; own full computations run on the
    graph that the row's batches left."""
    kcore = qm.IncrementalKCore(graph)
    for size in BATCH_SIZES:
        kcore.apply(mixed_batch(rng, n, edges, size))  # builds the kept state, untimed
        apply = time_batches(kcore.apply, rng, n, edges, size, count=9)
        check(kcore.core == qm.IncrementalKCore(graph).core, f"k-core after batches of {size}")
        own_core = median_seconds(kcore.recompute, repeats=3)
        table.add("IncrementalKCore", f"{size:,} mixed", format_seconds(apply),
                  format_seconds(own_core), ratio(own_core, apply), cell(peers[0]),
                  ratio(peers[0], apply), cell(peers[1]), ratio(peers[1], apply))


def rmat_kcore_table(small: bool) -> Table:
    scale, edge_count = (14, 80_000) if small else (20, 8_000_000)
    n = 1 << scale
    edges = simple_edges(rmat_edges(scale, edge_count, seed=3))
    table = Table(f"k-core: undirected R-MAT, {n:,} vertices, {edge_count:,} edge records "
                  f"({len(edges):,} distinct edges)",
                  ["analytic", "records per batch", "apply", "own full computation", "× vs own",
                   "igraph full", "× vs igraph", "NetworKit full", "× vs NetworKit"])
    peers = Peers(n, edges)
    graph = load_graph(n, edges)
    core_peers = peers.core_times(qm.IncrementalKCore(graph).core)
    del peers
    kcore_rows(table, graph, n, edges, core_peers, np.random.default_rng(13))
    return table


def demo_kcore_table(small: bool) -> Table:
    """The demo's k-core repair replayed, alone and amid the demo's other work."""
    runs = (("`--quick` (250 steps)", 250, 25),)
    if not small:
        runs += (("full run (1,000 steps)", 1_000, 50),)
    table = None
    for label, steps, sample_every in runs:
        window = demo_window(False, steps)
        if table is None:
            table = Table(f"k-core: the streaming demo's window over {window.path.name} "
                          f"({window.vertex_count:,} vertices, undirected; CPU time, median per "
                          "step)",
                          ["run", "records per batch", "k-core's data", "`apply`",
                           "new `IncrementalKCore`", "× vs new"])
        sampled = sampled_steps(steps, sample_every)
        for interleaved in (False, True):
            work = window.demo_work() if interleaved else None
            graph = qm.Graph(0, False)
            kcore = qm.IncrementalKCore(graph)
            repair, full = [], []
            for index, step in enumerate(window.steps):
                if work is not None:
                    next(work)
                repair.append(cpu_seconds(lambda: kcore.apply(step.batch)))
                if index in sampled:
                    fresh = []
                    full.append(cpu_seconds(lambda: fresh.append(qm.IncrementalKCore(graph))))
                    check(kcore.core == fresh[0].core, f"demo window k-core at step {index + 1}")
            table.add(label, f"{window.records:,.0f}",
                      "cold (demo's interleaving)" if interleaved else "warm (k-core alone)",
                      format_seconds(statistics.median(repair)),
                      format_seconds(statistics.median(full)),
                      f"{statistics.median(full) / statistics.median(repair):.2f}×")
    return table


def run(small: bool) -> list[Table]:
    n, per_vertex = (10_000, 8) if small else (1_000_000, 8)
    edges = simple_edges(barabasi_albert_edges(n, per_vertex, seed=7))
    rng = np.random.default_rng(11)
    described = f"Barabási–Albert, {n:,} vertices, {len(edges):,} edges"
    table = Table(f"k-core and triangle count: {described}",
                  ["analytic", "records per batch", "apply", "own full computation", "× vs own",
                   "igraph full", "× vs igraph", "NetworKit full", "× vs NetworKit"])

    peers = Peers(n, edges)
    graph = load_graph(n, edges)
    core_peers = peers.core_times(qm.IncrementalKCore(graph).core)
    triangle_peers = peers.triangle_times(qm.IncrementalTriangleCount(graph).value())
    del peers

    kcore_rows(table, graph, n, edges, core_peers, rng)
    counter = qm.IncrementalTriangleCount(graph)
    for size in BATCH_SIZES:
        apply = time_batches(counter.apply, rng, n, edges, size)
        check(counter.value() == qm.IncrementalTriangleCount(graph).value(),
              f"triangle count after batches of {size}")
        own_triangles = median_seconds(lambda: qm.IncrementalTriangleCount(graph), repeats=3)
        table.add("IncrementalTriangleCount", f"{size:,} mixed", format_seconds(apply),
                  format_seconds(own_triangles), ratio(own_triangles, apply),
                  cell(triangle_peers[0]), ratio(triangle_peers[0], apply),
                  cell(triangle_peers[1]), ratio(triangle_peers[1], apply))
    tables = [table, degree_table(graph, n, f"Triangle counter, cost per update: {described}",
                                  rng)]
    del graph
    snap_table = snap_triangle_table()
    if snap_table is not None:
        tables.append(snap_table)
    tables.append(rmat_kcore_table(small))
    tables.append(demo_kcore_table(small))
    return tables
