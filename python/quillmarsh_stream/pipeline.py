"""Several analytics kept current over one window of one event stream."""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import quillmarsh

from .analytics import Analytic
from .batches import unweighted_batch, weighted_batch
from .events import Events
from .labels import Labels
from .windows import WeightPolicy, Window, WindowChange, WindowCounter


@dataclass(frozen=True)
class Step:
    """One step of a pipeline: the window's change, the batch every analytic
    took (to feed graphs or analytics of your own: batches are only read) and
    each analytic's CPU seconds for its `apply`."""

    change: WindowChange
    batch: quillmarsh.UpdateBatch | quillmarsh.WeightedUpdateBatch
    seconds: Mapping[str, float]

    @property
    def index(self) -> int:
        return self.change.index

    @property
    def end(self) -> float:
        return self.change.end


class Pipeline:
    """Replays `events` through `window` and keeps every analytic current,
    each on a graph of its own.

    Labels get dense ids in order of first appearance (`pipeline.labels`).
    Iterating yields one `Step` per window position; read results from the
    analytics themselves whenever you need them. Every graph holds each
    vertex named by an event so far, and k analytics keep k copies of the
    window's graph (the README gives the bytes per vertex and per edge).
    An undirected pipeline makes (u, v) and (v, u) one edge; self-loops are
    left out unless `self_loops` is true. A weighted pipeline (shortest
    paths) gives each edge the weight its `weights` policy picks among the
    edge's events in the window: the latest one's, the least or the greatest.
    """

    def __init__(self, events: Events, window: Window, analytics: Sequence[Analytic], *,
                 directed: bool = False, self_loops: bool = False,
                 weights: WeightPolicy = "latest", labels: Labels | None = None) -> None:
        analytics = list(analytics)
        if not analytics:
            raise ValueError("a pipeline needs at least one analytic")
        names = [analytic.name for analytic in analytics]
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            raise ValueError(f"analytics need distinct names: {', '.join(map(repr, repeated))} "
                             "given twice (pass name=...)")
        kinds = {analytic.weighted for analytic in analytics}
        if len(kinds) > 1:
            raise ValueError("shortest paths take weighted batches and the other analytics "
                             "unweighted ones: give them pipelines of their own")
        self.weighted = kinds == {True}
        if self.weighted and not events.weighted:
            raise ValueError(f"analytic {names[0]!r} needs weighted events")
        if weights not in ("latest", "min", "max"):
            raise ValueError(f"weight policy must be 'latest', 'min' or 'max', not {weights!r}")
        self.events = events
        self.directed = directed
        self.self_loops = self_loops
        self.labels = Labels() if labels is None else labels
        known = len(self.labels)
        # Ids in order of first appearance, the source before the target.
        ids = self.labels.add(_interleave(events.source, events.target))
        for analytic in analytics:
            source = getattr(analytic, "source", None)
            if source is not None and source not in self.labels:
                self.labels._forget_from(known)
                raise KeyError(f"unknown vertex label {source!r}: the source of analytic "
                               f"{analytic.name!r} is in no event")
        self.source, self.target = ids[0::2], ids[1::2]
        self.counter = WindowCounter(self.source, self.target, events.time, window,
                                     directed=directed, self_loops=self_loops,
                                     weight=events.weight if self.weighted else None,
                                     policy=weights)
        for analytic in analytics:
            analytic.bind(self.labels, directed)
        self.analytics = analytics
        self.vertex_count = 0

    @property
    def steps(self) -> int:
        return self.counter.steps

    def __iter__(self) -> Iterator[Step]:
        build = weighted_batch if self.weighted else unweighted_batch
        for change in self.counter:
            grow_to = change.vertex_count if change.vertex_count > self.vertex_count else 0
            self.vertex_count = max(self.vertex_count, change.vertex_count)
            batch = build(change, grow_to)
            seconds = {}
            for analytic in self.analytics:
                analytic.apply(batch)
                seconds[analytic.name] = analytic.seconds[-1]
            yield Step(change, batch, seconds)

    def run(self) -> Step | None:
        """Runs every step; returns the last one."""
        last = None
        for last in self:
            pass
        return last


def _interleave(first: npt.NDArray[Any], second: npt.NDArray[Any]) -> npt.NDArray[Any]:
    same = first.dtype == second.dtype and first.dtype != object
    both = np.empty(2 * len(first), dtype=first.dtype if same else object)
    both[0::2], both[1::2] = first, second
    return both
