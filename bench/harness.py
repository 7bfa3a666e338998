"""Timing and reporting for the benchmarks.

Every scenario checks that our answer and each peer's agree before it prints
a time, runs peers single-threaded unless a column says otherwise, and reports
the median of repeats as a markdown table.
"""

from __future__ import annotations

import importlib
import statistics
import time
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

import quillmarsh


def median_seconds(run: Callable[[], object], repeats: int = 5,
                   setup: Callable[[], object] | None = None) -> float:
    """Median wall time of run() over repeats; setup() runs untimed before each."""
    samples = []
    for _ in range(repeats):
        if setup is not None:
            setup()
        start = time.perf_counter()
        run()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def load_graph(vertices: int, edges: np.ndarray, directed: bool = False) -> quillmarsh.Graph:
    """Our graph of these edges, grown to `vertices`, built in one call with its
    pending changes folded into base rows, as a loaded graph would be."""
    graph = quillmarsh.from_numpy_edges(edges, directed)
    if graph.vertex_count < vertices:
        graph.remove_edge(vertices - 1, vertices - 1)  # removing an absent edge only grows
    graph.compact()
    return graph


def timed(run: Callable[[], object]) -> float:
    """Wall time of one run()."""
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def cpu_seconds(run: Callable[[], object]) -> float:
    """CPU time of the process for one run(), as the demo measures."""
    start = time.process_time()
    run()
    return time.process_time() - start


def thread_seconds(run: Callable[[], object]) -> float:
    """CPU time of this thread alone for one run(): unlike the process's, it
    leaves out the spinning of idle BLAS threads."""
    start = time.thread_time()
    run()
    return time.thread_time() - start


def check(condition: bool, message: str) -> None:
    """Stops a scenario whose answers disagree: a wrong answer has no time."""
    if not condition:
        raise AssertionError(f"results disagree: {message}")


def optional_peer(name: str):
    """A peer library, or None where it is not installed; runs single-threaded."""
    try:
        module = importlib.import_module(name)
    except ImportError:
        return None
    if name == "networkit":
        module.setNumberOfThreads(1)
    return module


class PeerGraphs:
    """igraph and NetworKit copies of one undirected graph, where installed."""

    def __init__(self, n: int, edges: np.ndarray):
        self.igraph = optional_peer("igraph")
        self.networkit = optional_peer("networkit")
        self.ig = self.nk = None
        if self.igraph is not None:
            self.ig = self.igraph.Graph(n=n, edges=edges, directed=False)
        if self.networkit is not None:
            self.nk = self.networkit.Graph(n, directed=False)
            self.nk.addEdges((edges[:, 0].astype(np.uint64), edges[:, 1].astype(np.uint64)))
            self.nk.indexEdges()  # edge-based algorithms (triangle scores) need ids


def format_seconds(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1.0:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def ratio(full: float | None, apply: float) -> str:
    """How many times faster apply is than full, or a dash without a peer."""
    return "—" if full is None else f"{full / apply:,.1f}×"


def cell(seconds: float | None) -> str:
    """A time, or a note that the peer is missing."""
    return "not installed" if seconds is None else format_seconds(seconds)


@dataclass
class Table:
    title: str
    columns: list[str]
    rows: list[list[str]] = field(default_factory=list)

    def add(self, *cells: object) -> None:
        self.rows.append([str(c) for c in cells])

    def render(self) -> str:
        lines = [f"### {self.title}", "",
                 "| " + " | ".join(self.columns) + " |",
                 "|" + "|".join("---" for _ in self.columns) + "|"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines) + "\n"
