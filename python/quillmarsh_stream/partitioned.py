"""Many streams at once: one pipeline per partition of the events, run as
Dask actors on a `distributed` cluster, or in this process.

A partition's state after a step is a pure function of its events up to that
step, and every analytic is deterministic, so a partition whose worker is lost
is started again on another worker from its first event, and the reports it
already delivered are skipped: the caller receives each report once, equal to
an uninterrupted run's. Replaying costs time in proportion to the partition's
history up to the lost step; a window that starts later bounds it.

The package never imports Dask: the caller's client brings it.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable, Hashable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .analytics import Analytic
from .events import Events, table_columns
from .pipeline import Pipeline, Step
from .windows import WeightPolicy, Window

# What a partition reports at each step beside the window's figures: the
# caller's function of the step and the partition's analytics.
Reporter = Callable[[Step, Sequence[Analytic]], Any]


@dataclass(frozen=True)
class StepReport:
    """One step of one partition, as plain values that cross processes."""

    partition: Hashable
    index: int
    end: float
    records: int
    edges: int
    vertices: int
    seconds: dict[str, float] = field(compare=False)  # CPU time differs run to run
    result: Any = None


@dataclass(frozen=True)
class Partition:
    """The raw columns of one partition's events; they are checked where the
    partition runs, so that one partition's bad events fail it alone."""

    key: Hashable
    source: npt.NDArray[Any]
    target: npt.NDArray[Any]
    time: npt.NDArray[Any]
    weight: npt.NDArray[Any] | None = None


class PartitionError(RuntimeError):
    """A partition that could not run; `partition` names it."""

    def __init__(self, partition: Hashable, error: BaseException) -> None:
        super().__init__(f"partition {partition!r}: {type(error).__name__}: {error}")
        self.partition = partition
        self.error = error


def partitions(frame: Any, key: str | Callable[[Any], Hashable], *, source: str = "source",
               target: str = "target", time: str = "time",
               weight: str | None = None) -> list[Partition]:
    """Splits a pandas DataFrame (or anything with named columns that convert
    to NumPy, an Arrow table included) by a key column, or by a function of
    each row (given the row's source, target and time), in order of each
    key's first row."""
    columns = table_columns(frame, [source, target, time] + ([weight] if weight else []) + (
        [key] if isinstance(key, str) else []))
    if isinstance(key, str):
        keys = columns[key]
    else:
        keys = np.empty(len(columns[source]), dtype=object)
        for row, (u, v, t) in enumerate(zip(columns[source].tolist(), columns[target].tolist(),
                                            columns[time].tolist())):
            keys[row] = key((u, v, t))
    order: dict[Hashable, list[int]] = {}
    for row, value in enumerate(keys.tolist()):
        order.setdefault(value, []).append(row)
    result = []
    for value, rows in order.items():
        picked = np.asarray(rows, dtype=np.int64)
        result.append(Partition(value, columns[source][picked], columns[target][picked],
                                columns[time][picked],
                                columns[weight][picked] if weight else None))
    return result


@dataclass(frozen=True)
class PipelinePlan:
    """How every partition's pipeline is made: `analytics` makes a fresh list
    for each partition (analytics belong to one pipeline each)."""

    window: Window
    analytics: Callable[[], Sequence[Analytic]]
    report: Reporter | None = None
    directed: bool = False
    self_loops: bool = False
    weights: WeightPolicy = "latest"


class PartitionRunner:
    """One partition's pipeline, advanced a few steps at a call; the class a
    Dask actor holds on its worker."""

    def __init__(self, partition: Partition, plan: PipelinePlan) -> None:
        self.key = partition.key
        events = Events.of(partition.source, partition.target, partition.time,
                           partition.weight)
        self.analytics = list(plan.analytics())
        self.pipeline = Pipeline(events, plan.window, self.analytics, directed=plan.directed,
                                 self_loops=plan.self_loops, weights=plan.weights)
        self.report = plan.report
        self.steps = iter(self.pipeline)
        self.done = 0

    def total(self) -> int:
        return self.pipeline.steps

    def advance(self, count: int, skip_until: int = 0) -> list[StepReport]:
        """Runs up to `count` more steps and reports each one at or past step
        `skip_until` (the steps before it were delivered by an earlier run)."""
        reports = []
        for step in self.steps:
            self.done += 1
            if step.index >= skip_until:
                result = None if self.report is None else self.report(step, self.analytics)
                change = step.change
                reports.append(StepReport(self.key, step.index, step.end, change.records,
                                          change.edges, change.vertex_count,
                                          dict(step.seconds), result))
            if self.done >= skip_until and len(reports) >= count:
                break
        return reports


def run_partitioned(parts: Sequence[Partition], plan: PipelinePlan, *, client: Any = None,
                    chunk: int = 16, progress: bool = True,
                    max_restarts: int = 3) -> Iterator[StepReport]:
    """Runs one pipeline per partition and yields every step's report as it
    arrives (a partition's in step order). Without `client` the partitions
    run here, one after another; with a `distributed.Client` each runs as an
    actor on the cluster, `chunk` steps a call, and a partition whose worker
    is lost starts again elsewhere (at most `max_restarts` times), its
    delivered reports skipped. A partition that fails on its own events
    raises PartitionError once the others have finished."""
    bar = _Progress(len(parts)) if progress else None
    failures: list[PartitionError] = []
    if client is None:
        for part in parts:
            try:
                runner = PartitionRunner(part, plan)
            except Exception as error:  # the partition's own events are bad
                failures.append(PartitionError(part.key, error))
                continue
            if bar is not None:
                bar.total += runner.total()
            while True:
                reports = runner.advance(chunk)
                if bar is not None:
                    bar.advance(len(reports))
                yield from reports
                if len(reports) < chunk:
                    break
    else:
        yield from _run_on_cluster(parts, plan, client, chunk, bar, max_restarts, failures)
    if bar is not None:
        bar.close()
    if failures:
        raise failures[0]


@dataclass
class _Running:
    part: Partition
    actor: Any = None
    worker: str = ""  # the address the actor was placed on
    pending: Any = None  # the actor call in flight
    delivered: int = 0
    restarts: int = 0
    finished: bool = False


def _run_on_cluster(parts: Sequence[Partition], plan: PipelinePlan, client: Any, chunk: int,
                    bar: _Progress | None, max_restarts: int,
                    failures: list[PartitionError]) -> Iterator[StepReport]:
    running = [_Running(part) for part in parts]

    def start(entry: _Running) -> None:
        # Each actor goes to the live worker that holds the fewest unfinished
        # ones: left to the scheduler, most actors land on one worker.
        held: dict[str, int] = {address: 0 for address in client.scheduler_info()["workers"]}
        for other in running:
            if other is not entry and not other.finished and other.worker in held:
                held[other.worker] += 1
        entry.worker = min(held, key=lambda address: (held[address], address), default="")
        placement: dict[str, Any] = (
            {"workers": [entry.worker], "allow_other_workers": True} if entry.worker else {})
        entry.actor = client.submit(PartitionRunner, entry.part, plan, actor=True, pure=False,
                                    **placement).result()
        entry.pending = entry.actor.advance(chunk, entry.delivered)

    def start_counted(entry: _Running) -> None:
        """Starts a partition, again on another worker while its worker is
        lost during the start, and adds its steps to the bar."""
        while True:
            try:
                start(entry)
                steps = entry.actor.total().result()
                break
            except Exception as error:
                if not _lost_worker(error) or entry.restarts >= max_restarts:
                    raise
                entry.restarts += 1
        if bar is not None:
            bar.total += steps

    for entry in running:
        try:
            start_counted(entry)
        except Exception as error:
            failures.append(PartitionError(entry.part.key, error))
            entry.finished = True
    while not all(entry.finished for entry in running):
        progressed = False
        for entry in running:
            if entry.finished or not entry.pending.done():
                continue
            progressed = True
            try:
                reports = entry.pending.result()
            except Exception as error:
                if not _lost_worker(error) or entry.restarts >= max_restarts:
                    failures.append(PartitionError(entry.part.key, error))
                    entry.finished = True
                    continue
                # The worker is gone: replay the partition elsewhere.
                entry.restarts += 1
                try:
                    start(entry)
                except Exception as again:
                    if not _lost_worker(again) or entry.restarts >= max_restarts:
                        failures.append(PartitionError(entry.part.key, again))
                        entry.finished = True
                    else:
                        entry.pending = _Failed(again)
                continue
            fresh = [report for report in reports if report.index >= entry.delivered]
            entry.delivered += len(fresh)
            if bar is not None:
                bar.advance(len(fresh))
            yield from fresh
            if len(reports) < chunk:
                entry.finished = True
            else:
                entry.pending = entry.actor.advance(chunk, entry.delivered)
        if not progressed:
            time.sleep(0.002)


class _Failed:
    """An actor call that failed before it was sent: done, raising its error,
    so the next pass over the partitions retries it."""

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def done(self) -> bool:
        return True

    def result(self) -> Any:
        raise self.error


def _lost_worker(error: BaseException) -> bool:
    """Whether an actor call failed because its worker went away, rather than
    because of the partition's own work."""
    # A closed connection to the worker is an OSError (distributed's
    # CommClosedError and tornado's StreamClosedError among them); the others
    # are named by distributed without a common base.
    lost = {"KilledWorker", "FutureCancelledError", "CancelledError"}
    return any(isinstance(cause, OSError) or type(cause).__name__ in lost
               for cause in _chain(error))


def _chain(error: BaseException) -> list[BaseException]:
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__  # type: ignore[assignment]
    return seen


class _Progress:
    """A bar over all partitions' steps on a terminal; a line per tenth
    elsewhere."""

    def __init__(self, partitions: int) -> None:
        self.partitions = partitions
        self.total = 0
        self.done = 0
        self.shown = -1

    def advance(self, steps: int) -> None:
        self.done += steps
        if not self.total:
            return
        tenth = 10 * self.done // self.total
        interactive = sys.stderr.isatty()
        if interactive or tenth != self.shown:
            self.shown = tenth
            filled = 30 * self.done // self.total
            sys.stderr.write(f"{chr(13) if interactive else ''}  {self.partitions} partitions "
                             f"[{'#' * filled}{'.' * (30 - filled)}] {self.done:,}/"
                             f"{self.total:,} steps{'' if interactive else chr(10)}")
            sys.stderr.flush()

    def close(self) -> None:
        if sys.stderr.isatty():
            sys.stderr.write("\n")
