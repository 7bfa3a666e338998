"""The streaming demo's sliding windows (examples/stream.py, with its window of
a quarter of the span) as the batches its pipelines build, for scenarios that
time one analytic on them, alone or amid the demo's other work."""

from __future__ import annotations

import importlib.util
import statistics
import sys
from collections.abc import Iterator
from dataclasses import dataclass
from functools import cache
from pathlib import Path
from typing import Any

import numpy as np

import quillmarsh as qm
from quillmarsh_stream import Pipeline

WINDOW_FRACTION = 0.25


@cache
def load_demo() -> Any:
    """examples/stream.py as a module, for its readers, windows and analytics."""
    path = Path(__file__).resolve().parents[1] / "examples" / "stream.py"
    found = importlib.util.spec_from_file_location("quillmarsh_stream_demo", path)
    demo = importlib.util.module_from_spec(found)
    sys.modules[found.name] = demo  # its dataclasses look their module up
    found.loader.exec_module(demo)
    return demo


@dataclass
class WindowStep:
    batch: qm.UpdateBatch | qm.WeightedUpdateBatch
    vertex_count: int  # vertices named so far
    removed: list[tuple[int, int]]
    inserted: list[tuple[int, int]]
    records: int


class DemoWindow:
    """One stream's window steps, built by a pipeline as the demo builds them
    (undirected without self-loops; weighted streams directed)."""

    def __init__(self, path: Path, steps: int, weighted: bool = False):
        demo = load_demo()
        self.path = path
        self.weighted = weighted
        self.events = demo.read_stream(path, weighted=weighted)
        self.step_count = steps
        self.source_label = demo.most_connected(self.events, outgoing=weighted)
        tracked = (demo.weighted_analytics if weighted else demo.unweighted_analytics)(
            self.source_label)
        pipeline = self._pipeline([tracked[0].analytic])
        self.steps = [WindowStep(step.batch, step.change.vertex_count,
                                 list(zip(*(ends.tolist() for ends in step.change.removed))),
                                 list(zip(*(ends.tolist() for ends in step.change.inserted))),
                                 step.change.records)
                      for step in pipeline]
        self.labels = pipeline.labels
        self.source = self.labels.id(self.source_label)
        self.vertex_count = self.steps[-1].vertex_count
        self.records = statistics.mean(step.records for step in self.steps)

    def _pipeline(self, analytics: list[Any]) -> Pipeline:
        demo = load_demo()
        window = demo.sliding_window(self.events, self.step_count, WINDOW_FRACTION)
        return Pipeline(self.events, window, analytics, directed=self.weighted)

    def demo_work(self) -> Iterator[int]:
        """The demo's own work step by step (its unweighted analytics, each on
        a graph of its own, and its NetworkX window), yielding each step's
        index once that step's work is done."""
        demo = load_demo()
        tracked = demo.unweighted_analytics(self.source_label)
        window = demo.nx.Graph()
        for index, step in enumerate(self._pipeline([t.analytic for t in tracked])):
            demo.update_networkx(window, step)
            yield index


def demo_window(weighted: bool, steps: int) -> DemoWindow:
    """The demo's default stream of that kind: from ../shared/data where
    present, otherwise the one shipped in examples/data."""
    demo = load_demo()
    names = demo.WEIGHTED_STREAMS if weighted else demo.UNWEIGHTED_STREAMS
    return DemoWindow(demo.default_file(names, demo.SHARED_DATA), steps, weighted)


def sampled_steps(steps: int, every: int) -> set[int]:
    """Every `every`-th step and the last, as the demo samples them."""
    return set(np.arange(every - 1, steps, every).tolist()) | {steps - 1}
