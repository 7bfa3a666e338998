"""Sliding windows over events: which edges enter and leave at each step.

An edge is present while at least one of its events is in the window, so a
message stream's repeats keep an edge alive until its last message leaves.
The counting runs in NumPy over the whole step at once: per step, the events
that entered and left are grouped by edge, and only edges whose count moves
from or to zero become records.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

WeightPolicy = Literal["latest", "min", "max"]
_EDGE_BITS = np.uint64(32)
_LOW = np.uint64(0xFFFFFFFF)


@dataclass(frozen=True)
class TimeWindow:
    """The events of the last `width` time units, moved on by `step` units.

    Step k (k = 1, 2, ...) ends at `start + k * step` and holds the events
    with `end - width < time <= end`. `start` defaults to one step before the
    first event, so that the first step ends at the first event's time; the
    steps run until the last event has entered, or `steps` times when it is
    given.
    """

    width: float
    step: float
    start: float | None = None
    steps: int | None = None

    def __post_init__(self) -> None:
        for name in ("width", "step"):
            value = getattr(self, name)
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
                raise ValueError(f"TimeWindow {name} must be a positive number, not {value!r}")
        if self.steps is not None and self.steps < 1:
            raise ValueError(f"TimeWindow steps must be at least 1, not {self.steps!r}")


@dataclass(frozen=True)
class CountWindow:
    """The last `size` events, moved on by `step` events: step k holds events
    `k * step - size` to `k * step - 1` (0-based, in time order), the last
    step taking what is left."""

    size: int
    step: int

    def __post_init__(self) -> None:
        for name in ("size", "step"):
            value = getattr(self, name)
            if not (isinstance(value, int) and value > 0):
                raise ValueError(f"CountWindow {name} must be a positive integer, "
                                 f"not {value!r}")


Window = TimeWindow | CountWindow
IdArray = npt.NDArray[np.uint32]


@dataclass(frozen=True)
class WindowChange:
    """What one step changes: the edges that appear (with their weights when
    weighted), the edges that disappear, and the present edges whose weight
    changes. `end` is the step's end, a time or an event count."""

    index: int
    end: float
    inserted: tuple[IdArray, IdArray]
    removed: tuple[IdArray, IdArray]
    inserted_weights: npt.NDArray[np.int64] | None
    reweighted: tuple[IdArray, IdArray, npt.NDArray[np.int64]] | None
    vertex_count: int  # vertices named by every event that has entered so far
    edges: int  # edges present after the step
    events: int  # events in the window after the step

    @property
    def records(self) -> int:
        reweighted = 0 if self.reweighted is None else len(self.reweighted[0])
        return len(self.inserted[0]) + len(self.removed[0]) + reweighted


def step_bounds(window: Window, time: npt.NDArray[np.float64] | npt.NDArray[np.int64]
                ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Each step's end, the count of events entered by its end and the count
    of events that have left by then."""
    total = len(time)
    if isinstance(window, CountWindow):
        steps = max(-(-total // window.step), 0)
        entered = np.minimum(np.arange(1, steps + 1, dtype=np.int64) * window.step, total)
        return entered.astype(np.float64), entered, np.maximum(entered - window.size, 0)
    if total == 0 and window.start is None:
        return np.zeros(0), np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
    # Step k ends at base + (k - 1 + first) * step: counted from the first
    # event itself when there is no start, so that in floating point too the
    # first step ends exactly at the first event's time.
    if window.start is None:
        base, first = float(time[0]), 0
    else:
        base, first = float(window.start), 1
    if window.steps is not None:
        steps = window.steps
    else:
        last = float(time[-1]) if total else base
        steps = max(int(math.ceil((last - base) / window.step)) + 1 - first, 1)
        # Rounding may put the last end a step too far or just short of the
        # last event: the steps end at the first end at or past it.
        while steps > 1 and base + (steps - 2 + first) * window.step >= last:
            steps -= 1
        while base + (steps - 1 + first) * window.step < last:
            steps += 1
    ends = base + np.arange(first, steps + first, dtype=np.float64) * window.step
    entered = np.searchsorted(time, ends, side="right").astype(np.int64)
    left = np.searchsorted(time, ends - window.width, side="right").astype(np.int64)
    return ends, entered, np.minimum(left, entered)


class WindowCounter:
    """Replays a window over events whose endpoints are already dense ids.

    `directed=False` makes (u, v) and (v, u) one edge; self-loops are left
    out unless `self_loops` is true (their vertices still count as named).
    With weights, an edge present carries the weight its `policy` picks among
    its events in the window: the latest one's, or the least or greatest.
    """

    def __init__(self, source: IdArray, target: IdArray,
                 time: npt.NDArray[np.float64] | npt.NDArray[np.int64], window: Window, *,
                 directed: bool = False, self_loops: bool = False,
                 weight: npt.NDArray[np.int64] | None = None,
                 policy: WeightPolicy = "latest") -> None:
        if policy not in ("latest", "min", "max"):
            raise ValueError(f"weight policy must be 'latest', 'min' or 'max', not {policy!r}")
        self.window = window
        self.policy = policy
        self.directed = directed
        u = source.astype(np.uint64)
        v = target.astype(np.uint64)
        if not directed:
            u, v = np.minimum(u, v), np.maximum(u, v)
        kept = np.ones(len(u), dtype=bool) if self_loops else u != v
        keys = (u[kept] << _EDGE_BITS) | v[kept]
        distinct, edge_of_kept = np.unique(keys, return_inverse=True)
        # Every event's edge, -1 for a self-loop left out.
        self.edge_of = np.full(len(u), -1, dtype=np.int64)
        self.edge_of[kept] = edge_of_kept.reshape(-1)
        self.edge_u = (distinct >> _EDGE_BITS).astype(np.uint32)
        self.edge_v = (distinct & _LOW).astype(np.uint32)
        self.count = np.zeros(len(distinct), dtype=np.int64)
        self.present = 0  # edges with a count above zero
        self.ends, self.entered, self.left = step_bounds(window, time)
        # Vertices named by the first i events: ids come in order of first
        # appearance, so that is one more than the largest id among them.
        largest = np.maximum(source, target).astype(np.int64)
        self.named = np.maximum.accumulate(largest) + 1 if len(largest) else largest
        self.weight = weight
        if weight is not None:
            self.current_weight = np.zeros(len(distinct), dtype=np.int64)
            if policy != "latest":
                # Each edge's events in time order, one run per edge: the
                # events in the window are a stretch of that run.
                by_edge = np.argsort(self.edge_of, kind="stable")
                by_edge = by_edge[self.edge_of[by_edge] >= 0]
                self.run_weights = np.append(weight[by_edge], 0)  # one past the end
                self.run_start = np.searchsorted(self.edge_of[by_edge],
                                                 np.arange(len(distinct)))
                self.entered_per_edge = np.zeros(len(distinct), dtype=np.int64)
                self.left_per_edge = np.zeros(len(distinct), dtype=np.int64)

    @property
    def steps(self) -> int:
        return len(self.ends)

    def __iter__(self) -> Iterator[WindowChange]:
        entered = left = 0
        for index in range(self.steps):
            next_entered, next_left = int(self.entered[index]), int(self.left[index])
            yield self._step(index, entered, next_entered, left, next_left)
            entered, left = next_entered, next_left

    def _step(self, index: int, entered: int, next_entered: int, left: int,
              next_left: int) -> WindowChange:
        coming = self.edge_of[entered:next_entered]
        going = self.edge_of[left:next_left]
        counted = coming >= 0  # self-loops left out are -1
        coming_kept = coming[counted]
        going_kept = going[going >= 0]
        # The distinct edges the step touches and each one's change of count,
        # from one sort of the step's events (what np.unique does, without its
        # overhead, which dominates at a few hundred events a step).
        moved = np.concatenate([coming_kept, going_kept])
        order = np.argsort(moved)
        in_order = moved[order]
        first = np.empty(len(moved), dtype=bool)
        first[:1] = True
        np.not_equal(in_order[1:], in_order[:-1], out=first[1:])
        group = np.empty(len(moved), dtype=np.int64)
        group[order] = np.cumsum(first) - 1
        touched = in_order[first]
        arrivals = len(coming_kept)
        delta = (np.bincount(group[:arrivals], minlength=len(touched))
                 - np.bincount(group[arrivals:], minlength=len(touched)))
        before = self.count[touched]
        after = before + delta
        self.count[touched] = after
        appearing = touched[(before == 0) & (after > 0)]
        vanishing = touched[(before > 0) & (after == 0)]
        inserted_weights = None
        reweighted = None
        if self.weight is not None:
            inserted_weights, reweighted = self._weights(
                touched, before, after, coming_kept, self.weight[entered:next_entered][counted],
                going_kept)
        vertex_count = int(self.named[next_entered - 1]) if next_entered else 0
        self.present += int(np.count_nonzero(after > 0)) - int(np.count_nonzero(before > 0))
        return WindowChange(
            index, float(self.ends[index]),
            (self.edge_u[appearing], self.edge_v[appearing]),
            (self.edge_u[vanishing], self.edge_v[vanishing]),
            inserted_weights, reweighted, vertex_count, self.present, next_entered - next_left)

    def _weights(self, touched: npt.NDArray[np.int64], before: npt.NDArray[np.int64],
                 after: npt.NDArray[np.int64], coming: npt.NDArray[np.int64],
                 coming_weights: npt.NDArray[np.int64], going: npt.NDArray[np.int64]
                 ) -> tuple[npt.NDArray[np.int64], tuple[IdArray, IdArray, npt.NDArray[np.int64]]]:
        """The weights of appearing edges, and the present edges whose weight
        the step changes."""
        present = touched[after > 0]
        was_present = (before > 0)[after > 0]
        previous = self.current_weight[present]
        if self.policy == "latest":
            # The latest event in the window is the latest to enter; an edge
            # none of whose events entered keeps its weight.
            newest_edges, newest_at = np.unique(coming[::-1], return_index=True)
            self.current_weight[newest_edges] = coming_weights[::-1][newest_at]
            chosen = self.current_weight[present]
        else:
            np.add.at(self.entered_per_edge, coming, 1)
            np.add.at(self.left_per_edge, going, 1)
            chosen = np.zeros(0, dtype=np.int64)
            if len(present):
                # reduceat over [low, high) of each run; the odd slots span
                # the gaps between runs and are dropped.
                bounds = np.empty(2 * len(present), dtype=np.int64)
                bounds[0::2] = self.run_start[present] + self.left_per_edge[present]
                bounds[1::2] = self.run_start[present] + self.entered_per_edge[present]
                reduce = np.minimum if self.policy == "min" else np.maximum
                chosen = reduce.reduceat(self.run_weights, bounds)[0::2]
            self.current_weight[present] = chosen
        changed = was_present & (chosen != previous)
        appearing = ~was_present
        edges = present[changed]
        return chosen[appearing], (self.edge_u[edges], self.edge_v[edges], chosen[changed])
