"""Connected components on the streaming demo's sliding windows
(examples/stream.py with its defaults: 1,000 steps, a window of a quarter of
the span, undirected, self-loops left out; 250 steps with --small): Math
Overflow from ../shared/data where present, and the shipped CollegeMsg.

Per step, CPU time of this thread, medians over every step of two alternating
passes of each kind:
- warm: `IncrementalComponents.apply` on a graph of its own, with NetworKit
  (one thread) changing its graph (`removeEdge`, `addEdge`) and rerunning its
  static `ConnectedComponents` right before it, so that each side runs with
  its own data in cache;
- the demo's interleaving: the same, with the demo's other analytics (BFS,
  k-core, triangles, PageRank, each on a graph of its own) applying the step
  between our components and NetworKit's change;
- at every 10th step, a new `IncrementalComponents` on the window's graph.
A first, untimed pass compares the partitions of ours, NetworKit's and a new
`IncrementalComponents` at ten sampled steps.
"""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import quillmarsh as qm
from bench.generators import DATA_DIR
from bench.harness import Table, check, format_seconds, optional_peer
from bench.scenarios.weighted import load_demo
from quillmarsh_stream import BFS, Components, KCore, PageRank, Pipeline, Triangles

STREAMS = (DATA_DIR / "sx-mathoverflow.txt.gz",
           Path(__file__).resolve().parents[2] / "examples" / "data" / "CollegeMsg.txt.gz")
FRESH_EVERY = 10
PASSES = 2


def thread_seconds(run: Callable[[], object]) -> float:
    start = time.thread_time()
    run()
    return time.thread_time() - start


class Window:
    """The demo's window steps over one stream: each step's batch and the
    edges it removes and inserts, as vertex ids."""

    def __init__(self, demo: Any, path: Path, steps: int):
        events = demo.read_stream(path, weighted=False)
        self.source = demo.most_connected(events, outgoing=False)
        self.make_window = lambda: demo.sliding_window(events, steps, 0.25)
        self.events = events
        pipeline = Pipeline(events, self.make_window(), [Components()])
        self.steps = [(step.batch, step.change.vertex_count,
                       [tuple(map(int, e)) for e in zip(*step.change.removed)],
                       [tuple(map(int, e)) for e in zip(*step.change.inserted)])
                      for step in pipeline]
        self.records = statistics.mean(len(removed) + len(inserted)
                                       for _, _, removed, inserted in self.steps)

    def demo_pipeline(self) -> tuple[Pipeline, Components]:
        components = Components()
        analytics = [BFS(self.source), components, KCore(), Triangles(),
                     PageRank(0.85, local_iterations=24, tol=1e-9)]
        return Pipeline(self.events, self.make_window(), analytics), components


class PeerWindow:
    """NetworKit's graph of the window, changed step by step."""

    def __init__(self, networkit: Any):
        self.networkit = networkit
        self.graph = networkit.Graph(0, directed=False)

    def change(self, vertex_count: int, removed: list[tuple[int, int]],
               inserted: list[tuple[int, int]]) -> None:
        graph = self.graph
        if vertex_count > graph.numberOfNodes():
            graph.addNodes(vertex_count - graph.numberOfNodes())
        for u, v in removed:
            graph.removeEdge(u, v)
        for u, v in inserted:
            graph.addEdge(u, v)

    def label(self) -> Any:
        algorithm = self.networkit.components.ConnectedComponents(self.graph)
        algorithm.run()
        return algorithm


def canonical(labels: Any) -> np.ndarray:
    """Each vertex's component numbered by its first vertex."""
    _, first, inverse = np.unique(np.asarray(labels), return_index=True, return_inverse=True)
    return first[inverse]


def our_labels(components: qm.IncrementalComponents, n: int) -> np.ndarray:
    return canonical([components.component(v) for v in range(n)])


def check_window(window: Window, networkit: Any, name: str) -> None:
    graph = qm.Graph(0, False)
    components = qm.IncrementalComponents(graph)
    peer = PeerWindow(networkit)
    sampled = set(np.linspace(0, len(window.steps) - 1, 10).astype(int).tolist())
    for index, (batch, vertex_count, removed, inserted) in enumerate(window.steps):
        components.apply(batch)
        peer.change(vertex_count, removed, inserted)
        if index in sampled:
            n = graph.vertex_count
            ours = our_labels(components, n)
            check(np.array_equal(ours, our_labels(qm.IncrementalComponents(graph), n)),
                  f"{name} step {index + 1}: a new IncrementalComponents")
            peers = canonical(peer.label().getPartition().getVector())
            check(np.array_equal(ours, peers), f"{name} step {index + 1}: NetworKit")


def warm_pass(window: Window, networkit: Any, times: dict[str, list[float]]) -> None:
    graph = qm.Graph(0, False)
    components = qm.IncrementalComponents(graph)
    peer = PeerWindow(networkit)
    for index, (batch, vertex_count, removed, inserted) in enumerate(window.steps):
        change = thread_seconds(lambda: peer.change(vertex_count, removed, inserted))
        times["peer"].append(change + thread_seconds(peer.label))
        times["ours"].append(thread_seconds(lambda: components.apply(batch)))
        if index % FRESH_EVERY == FRESH_EVERY - 1:
            times["fresh"].append(thread_seconds(lambda: qm.IncrementalComponents(graph)))


def interleaved_pass(window: Window, networkit: Any, times: dict[str, list[float]]) -> None:
    pipeline, components = window.demo_pipeline()
    peer = PeerWindow(networkit)
    for index, ((_, vertex_count, removed, inserted), _) in enumerate(zip(window.steps,
                                                                           pipeline)):
        change = thread_seconds(lambda: peer.change(vertex_count, removed, inserted))
        times["peer"].append(change + thread_seconds(peer.label))
        if index % FRESH_EVERY == FRESH_EVERY - 1:
            times["fresh"].append(
                thread_seconds(lambda: qm.IncrementalComponents(components.graph)))
    times["ours"] += components.seconds


def run(small: bool) -> list[Table]:
    networkit = optional_peer("networkit")
    if networkit is None:
        print("windows: skipped, NetworKit is not installed\n")
        return []
    demo = load_demo()
    steps = 250 if small else 1_000
    table = Table(f"Components on the streaming demo's windows ({steps:,} steps, a quarter of "
                  "the span; CPU time, median per step)",
                  ["stream", "run", "records per step", "`apply`",
                   "NetworKit: graph change + `ConnectedComponents`", "× vs NetworKit",
                   "new `IncrementalComponents`", "× vs new"])
    for path in STREAMS:
        if not path.exists():
            print(f"windows: {path.name} is skipped: {path} is absent\n")
            continue
        window = Window(demo, path, steps)
        check_window(window, networkit, path.name)
        runs: dict[str, dict[str, list[float]]] = {
            "warm": {"ours": [], "peer": [], "fresh": []},
            "demo's interleaving": {"ours": [], "peer": [], "fresh": []}}
        for _ in range(PASSES):
            warm_pass(window, networkit, runs["warm"])
            interleaved_pass(window, networkit, runs["demo's interleaving"])
        for label, times in runs.items():
            ours, peer, fresh = (statistics.median(times[k]) for k in ("ours", "peer", "fresh"))
            table.add(path.name, label, f"{window.records:,.0f}", format_seconds(ours),
                      format_seconds(peer), f"{peer / ours:.2f}×", format_seconds(fresh),
                      f"{fresh / ours:.2f}×")
    return [table]
