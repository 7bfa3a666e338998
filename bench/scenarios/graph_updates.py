"""Batch application on the unweighted graph: records per second of
Graph.apply against adding and removing the same edges in NetworKit (one
checked call per edge) and igraph (one call per batch), the rate along one
long stream of batches, and one batch of insertions that all share a hub.

We and NetworKit take turns on the same batches, drawn before they are timed
and with nothing heavy run between them. igraph's edits rebuild its edge
index (about 0.6 GB written per batch on the R-MAT graph, tens of seconds),
and work of that size between timed batches of microseconds evicts every
cache and the page tables of whoever runs next: in a run that interleaved
them, our batches of 10 took 7 times as long and NetworKit's batches of 1,000
5 times. igraph is therefore timed on its own, after the others, on a copy
built from the edges present then.
"""

from __future__ import annotations

import numpy as np

import quillmarsh
from bench.generators import rmat_edges, snap_edges
from bench.harness import Table, check, format_seconds, load_graph, optional_peer, timed


def simple_undirected(edges: np.ndarray) -> np.ndarray:
    """Distinct undirected pairs without self-loops, smaller id first."""
    lo = np.minimum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    hi = np.maximum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    keys = np.unique((lo << np.uint64(32)) | hi)
    keys = keys[(keys >> np.uint64(32)) != (keys & np.uint64(0xFFFFFFFF))]
    return np.stack([keys >> np.uint64(32), keys & np.uint64(0xFFFFFFFF)], axis=1).astype(np.uint32)


class EdgeStream:
    """Mixed batches against a known edge set: half insertions of absent
    edges, half removals of present ones, so every peer sees real changes.

    A batch costs work in proportion to its size, never to the graph's: the
    present edges sit in an array (a removed edge's place takes the last
    one), and membership is the initial edges' sorted keys corrected by the
    sets of keys inserted and removed since."""

    def __init__(self, vertices: int, edges: np.ndarray, seed: int):
        self.rng = np.random.default_rng(seed)
        self.vertices = vertices
        self.initial = np.sort(self._keys(edges))
        self.present = edges.astype(np.int64)
        self.count = len(edges)
        self.inserted: set[int] = set()
        self.removed: set[int] = set()

    @staticmethod
    def _keys(edges: np.ndarray) -> np.ndarray:
        return (edges[:, 0].astype(np.int64) << 32) | edges[:, 1].astype(np.int64)

    def _has(self, key: int) -> bool:
        if key in self.inserted:
            return True
        i = int(np.searchsorted(self.initial, key))
        return i < len(self.initial) and int(self.initial[i]) == key and key not in self.removed

    def edges(self) -> np.ndarray:
        """The present edges, smaller id first."""
        return self.present[:self.count]

    def next_batch(self, size: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        removals = []
        for _ in range(size - size // 2):
            i = int(self.rng.integers(self.count))
            u, v = (int(x) for x in self.present[i])
            self.count -= 1
            self.present[i] = self.present[self.count]
            removals.append((u, v))
            key = (u << 32) | v
            if key in self.inserted:
                self.inserted.discard(key)
            else:
                self.removed.add(key)
        # An edge removed by this batch is not inserted again by it.
        removed_now = set(removals)
        inserts: set[tuple[int, int]] = set()
        while len(inserts) < size // 2:
            u, v = sorted(self.rng.integers(0, self.vertices, size=2).tolist())
            if u != v and (u, v) not in removed_now and not self._has((u << 32) | v):
                inserts.add((u, v))
        if self.count + len(inserts) > len(self.present):
            self.present = np.concatenate([self.present, np.empty_like(self.present)])
        for u, v in sorted(inserts):
            self.present[self.count] = (u, v)
            self.count += 1
            key = (u << 32) | v
            if key in self.removed:
                self.removed.discard(key)
            else:
                self.inserted.add(key)
        return sorted(inserts), sorted(removals)


def to_batch(inserts, removals) -> quillmarsh.UpdateBatch:
    batch = quillmarsh.UpdateBatch()
    for u, v in inserts:
        batch.add(u, v)
    for u, v in removals:
        batch.remove(u, v)
    return batch


def check_rows(ours: quillmarsh.Graph, peer_neighbors, label: str, inserts, removals) -> None:
    for u, v in (inserts[:20] + removals[:20]):
        check(sorted(peer_neighbors(u)) == sorted(ours.neighbors(u)), f"{label} row {u}")


def apply_table(title: str, vertices: int, edges: np.ndarray, sizes: tuple[int, ...],
                igraph_batches: int = 3) -> tuple[Table, quillmarsh.Graph]:
    """Records per second of mixed batches on one graph, ours against
    NetworKit and igraph given the same changes; returns the table and our
    graph."""
    ours = load_graph(vertices, edges)
    networkit = optional_peer("networkit")
    nk_graph = None
    if networkit:
        nk_graph = networkit.Graph(vertices)
        nk_graph.addEdges((edges[:, 0].astype(np.uint64), edges[:, 1].astype(np.uint64)))

    def nk_apply(inserts, removals):
        # One call per edge, each checked first, as a caller who does not
        # know the graph's state must.
        for u, v in inserts:
            if not nk_graph.hasEdge(u, v):
                nk_graph.addEdge(u, v)
        for u, v in removals:
            if nk_graph.hasEdge(u, v):
                nk_graph.removeEdge(u, v)

    stream = EdgeStream(vertices, edges, seed=4)
    times: dict[int, dict[str, list[float]]] = {}
    for size in sizes:
        times[size] = {"ours": [], "networkit": [], "igraph": []}
        batches = [stream.next_batch(size) for _ in range(20 if size <= 1_000 else 3)]
        for inserts, removals in batches:
            batch = to_batch(inserts, removals)
            times[size]["ours"].append(timed(lambda: ours.apply(batch)))
            if nk_graph is not None:
                times[size]["networkit"].append(timed(lambda: nk_apply(inserts, removals)))
                check_rows(ours, nk_graph.iterNeighbors, "NetworKit", inserts, removals)

    igraph = optional_peer("igraph")
    if igraph is not None:
        nk_graph = None
        ig_graph = igraph.Graph(n=vertices, edges=stream.edges().tolist())
        for size in sizes:
            for _ in range(igraph_batches):
                inserts, removals = stream.next_batch(size)

                def ig_apply():
                    ig_graph.add_edges(inserts)
                    ig_graph.delete_edges(ig_graph.get_eids(removals))
                times[size]["igraph"].append(timed(ig_apply))
                ours.apply(to_batch(inserts, removals))
                check_rows(ours, ig_graph.neighbors, "igraph", inserts, removals)
        del ig_graph

    table = Table(f"Graph.apply on {title}, {vertices:,} vertices, {len(edges):,} edges "
                  "(undirected)",
                  ["batch", "quillmarsh", "records/s", "NetworKit", "ratio", "igraph", "ratio"])
    for size in sizes:
        med = {k: float(np.median(v)) if v else None for k, v in times[size].items()}
        cells = [f"{size:,}", format_seconds(med["ours"]), f"{size / med['ours']:,.0f}"]
        for peer in ("networkit", "igraph"):
            cells += ([format_seconds(med[peer]), f"{med[peer] / med['ours']:.1f}×"]
                      if med[peer] is not None else ["n/a", ""])
        table.add(*cells)
    return table, ours


def long_stream_table(vertices: int, edges: np.ndarray, batches: int,
                      size: int = 1_000) -> Table:
    """Records per second along one long stream of mixed batches on a fresh
    copy of the graph: pending changes pile up below the merge ratio, and
    the rate at the end shows what upkeep of the pending changes costs. The
    batches are drawn before the first is timed."""
    graph = load_graph(vertices, edges)
    stream = EdgeStream(vertices, edges, seed=6)
    drawn = [stream.next_batch(size) for _ in range(batches)]
    applied = [to_batch(inserts, removals) for inserts, removals in drawn]
    times = [timed(lambda: graph.apply(batch)) for batch in applied]
    present = stream.edges()
    inserts, removals = drawn[-1]
    for u, _ in inserts[:10] + removals[:10]:
        expected = np.concatenate([present[present[:, 0] == u, 1], present[present[:, 1] == u, 0]])
        check(sorted(expected.tolist()) == graph.neighbors(u), f"long stream row {u}")
    table = Table(f"A long stream on R-MAT: {batches:,} mixed batches of {size:,} records, "
                  "medians per stretch of the stream", ["batches", "`Graph.apply`", "records/s"])
    stretch = max(batches // 10, 1)
    for first in (0, batches // 2 - stretch // 2, batches - stretch):
        median = float(np.median(times[first:first + stretch]))
        table.add(f"{first + 1:,}–{first + stretch:,}", format_seconds(median),
                  f"{size / median:,.0f}")
    return table


def drifting_window_table(batches: int, size: int = 1_000, window: int = 60,
                          span: int = 20_000, drift: int = 80) -> Table:
    """A window of constant size whose ids move up by `drift` each batch, as
    new users keep arriving: batch i inserts `size` random edges among the ids
    [i * drift, i * drift + span) and removes those the batch `window`
    batches before inserted. The slowest tenth of the batches is where the
    store's upkeep (merges, pool compactions, arena repacks) shows; it must
    stay flat while the ids seen grow. Each batch is built before its apply
    is timed; the graph is checked against the window's edges at the end."""
    rng = np.random.default_rng(8)
    graph = quillmarsh.Graph()
    live: list[np.ndarray] = []
    times: list[float] = []
    for i in range(batches):
        low = i * drift
        edges = rng.integers(low, low + span, size=(size, 2))
        batch = quillmarsh.UpdateBatch()
        if len(live) == window:
            for u, v in live.pop(0).tolist():
                batch.remove(u, v)
        for u, v in edges.tolist():
            batch.add(u, v)
        live.append(edges)
        times.append(timed(lambda: graph.apply(batch)))
    present = simple_undirected(np.concatenate(live))
    for u in np.unique(present[:50, 0]).tolist():
        expected = np.concatenate([present[present[:, 0] == u, 1], present[present[:, 1] == u, 0]])
        check(sorted(expected.tolist()) == graph.neighbors(u), f"drifting window row {u}")
    table = Table(f"A drifting window: {window} batches of {size:,} insertions live, ids moving "
                  f"up by {drift} a batch over a span of {span:,}; per stretch of the stream",
                  ["batches", "ids seen", "median `Graph.apply`", "slowest tenth (mean)", "p99"])
    stretch = max(batches // 6, 1)
    for first in range(0, batches - stretch + 1, stretch):
        chunk = np.sort(np.array(times[first:first + stretch]))
        slowest = chunk[-max(len(chunk) // 10, 1):]
        table.add(f"{first + 1:,}–{first + stretch:,}", f"{(first + stretch) * drift + span:,}",
                  format_seconds(float(np.median(chunk))), format_seconds(float(slowest.mean())),
                  format_seconds(float(np.percentile(chunk, 99))))
    return table


def run(small: bool) -> list[Table]:
    scale, edge_target = (14, 80_000) if small else (20, 8_000_000)
    vertices = 1 << scale
    edges = simple_undirected(rmat_edges(scale, edge_target, seed=3))
    table, ours = apply_table("R-MAT", vertices, edges, (10, 1_000, 100_000))
    tables = [table, long_stream_table(vertices, edges, 100 if small else 1_000),
              drifting_window_table(1_200 if small else 12_000)]
    real = snap_edges("sx-mathoverflow.txt.gz")
    if real is not None:
        real = simple_undirected(real)
        real_table, _ = apply_table("SNAP sx-mathoverflow", int(real.max()) + 1, real,
                                    (10, 100, 1_000) if small else (10, 1_000, 10_000))
        tables.append(real_table)

    hub_table = Table("One batch of 100,000 insertions sharing one endpoint (a hub)",
                      ["graph", "quillmarsh apply", "records/s"])
    rng = np.random.default_rng(5)
    others = rng.permutation(np.arange(1, vertices, dtype=np.uint32))[:100_000].tolist()
    for label, graph in (("empty", quillmarsh.Graph(vertices)), ("the R-MAT graph", ours)):
        batch = quillmarsh.UpdateBatch()
        for v in others:
            batch.add(0, v)
        seconds = timed(lambda: graph.apply(batch))
        check(len(graph.neighbors(0)) >= len(others), "hub row")
        hub_table.add(label, format_seconds(seconds), f"{len(others) / seconds:,.0f}")
    return tables + [hub_table]
