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
- the demo's interleaving: the same, with the demo's own work on the step
  (its other analytics on graphs of their own, its NetworkX window) run
  before both;
- at every 10th step, a new `IncrementalComponents` on the window's graph.
A first, untimed pass compares the partitions of ours, NetworKit's and a new
`IncrementalComponents` at ten sampled steps.
"""

from __future__ import annotations

import statistics
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

import quillmarsh as qm
from bench.demo_windows import DemoWindow, WindowStep
from bench.generators import DATA_DIR
from bench.harness import Table, check, format_seconds, optional_peer, thread_seconds

STREAMS = (DATA_DIR / "sx-mathoverflow.txt.gz",
           Path(__file__).resolve().parents[2] / "examples" / "data" / "CollegeMsg.txt.gz")
FRESH_EVERY = 10
PASSES = 2


class PeerWindow:
    """NetworKit's graph of the window, changed step by step."""

    def __init__(self, networkit: Any):
        self.networkit = networkit
        self.graph = networkit.Graph(0, directed=False)

    def change(self, step: WindowStep) -> None:
        graph = self.graph
        if step.vertex_count > graph.numberOfNodes():
            graph.addNodes(step.vertex_count - graph.numberOfNodes())
        for u, v in step.removed:
            graph.removeEdge(u, v)
        for u, v in step.inserted:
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


def check_window(window: DemoWindow, networkit: Any) -> None:
    graph = qm.Graph(0, False)
    components = qm.IncrementalComponents(graph)
    peer = PeerWindow(networkit)
    sampled = set(np.linspace(0, len(window.steps) - 1, 10).astype(int).tolist())
    for index, step in enumerate(window.steps):
        components.apply(step.batch)
        peer.change(step)
        if index in sampled:
            n = graph.vertex_count
            ours = our_labels(components, n)
            where = f"{window.path.name} step {index + 1}"
            check(np.array_equal(ours, our_labels(qm.IncrementalComponents(graph), n)),
                  f"{where}: a new IncrementalComponents")
            peers = canonical(peer.label().getPartition().getVector())
            check(np.array_equal(ours, peers), f"{where}: NetworKit")


def timed_pass(window: DemoWindow, networkit: Any, work: Iterator[int] | None,
               times: dict[str, list[float]]) -> None:
    """One pass over the window; `work`, where given, runs before each step."""
    graph = qm.Graph(0, False)
    components = qm.IncrementalComponents(graph)
    peer = PeerWindow(networkit)
    for index, step in enumerate(window.steps):
        if work is not None:
            next(work)
        change = thread_seconds(lambda: peer.change(step))
        times["peer"].append(change + thread_seconds(peer.label))
        times["ours"].append(thread_seconds(lambda: components.apply(step.batch)))
        if index % FRESH_EVERY == FRESH_EVERY - 1:
            times["fresh"].append(thread_seconds(lambda: qm.IncrementalComponents(graph)))


def run(small: bool) -> list[Table]:
    networkit = optional_peer("networkit")
    if networkit is None:
        print("windows: skipped, NetworKit is not installed\n")
        return []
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
        window = DemoWindow(path, steps)
        check_window(window, networkit)
        runs: dict[str, dict[str, list[float]]] = {
            "warm": {"ours": [], "peer": [], "fresh": []},
            "demo's interleaving": {"ours": [], "peer": [], "fresh": []}}
        for _ in range(PASSES):
            timed_pass(window, networkit, None, runs["warm"])
            timed_pass(window, networkit, window.demo_work(), runs["demo's interleaving"])
        for label, times in runs.items():
            ours, peer, fresh = (statistics.median(times[k]) for k in ("ours", "peer", "fresh"))
            table.add(path.name, label, f"{window.records:,.0f}", format_seconds(ours),
                      format_seconds(peer), f"{peer / ours:.2f}×", format_seconds(fresh),
                      f"{fresh / ours:.2f}×")
    return [table]
