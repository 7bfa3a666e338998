"""`run_partitioned` on a synthetic stream of 8 teams (40,000 events each
over 300 vertices, times uniform on [0, 1000), a 60-unit window moved on by
3 units: 334 steps a team; 5,000 events and a 10-unit step, 101 steps, with
--small), every partition's pipeline keeping `KCore`, `Components` and
`Triangles` current and reporting the max core, the component count and the
triangle count at each step.

Table 1: throughput, in this process (no client) and as Dask actors on a
`distributed.LocalCluster` of 1 and of 2 worker processes (one thread each),
for a few values of `chunk` (steps an actor call runs). Wall time, since the
work is in other processes; median of 3 runs (1 with --small). Before
timing, the local reports are checked against NetworkX recomputing each
team's window graph at sampled steps, and every cluster run's reports
against the local ones.

Table 2: recovery on the 2-worker cluster. One worker process is killed
(SIGKILL) once a chosen share of the reports has arrived; its unfinished
partitions are replayed on another worker from their first event, their
delivered reports skipped. Each run is checked to deliver the uninterrupted
run's reports, each exactly once, and the cluster is back to 2 workers
before the next measurement.

The scenario is skipped, with the reason printed, where `distributed` is not
importable.
"""

from __future__ import annotations

import gc
import logging
import os
import signal
import statistics
import time
from collections import Counter
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import networkx as nx
import numpy as np
import pandas as pd

from bench.harness import Table, check, format_seconds
from bench.scenarios.stream import NotedTable
from quillmarsh_stream import Components, KCore, TimeWindow, Triangles
from quillmarsh_stream.analytics import Analytic
from quillmarsh_stream.partitioned import (Partition, PartitionRunner, PipelinePlan, StepReport,
                                           partitions, run_partitioned)
from quillmarsh_stream.pipeline import Step

TEAMS = 8
VERTICES = 300
SPAN = 1_000.0
WIDTH = 60.0
EVENTS, SMALL_EVENTS = 40_000, 5_000
STEP, SMALL_STEP = 3.0, 10.0
CHUNKS = (4, 16, 64)
CHUNK = 16  # run_partitioned's default: the chunk of the recovery runs
KILL_SHARES = (0.1, 0.5, 0.9)  # of all reports, when a worker is killed
SAMPLED_STEPS = 4  # per team, checked against NetworkX
SEED = 11


def make_analytics() -> list[Analytic]:
    return [KCore(), Components(), Triangles()]


def summary(step: Step, analytics: Sequence[Analytic]) -> tuple[int, int, int]:
    core, components, triangles = analytics
    assert isinstance(core, KCore) and isinstance(components, Components)
    assert isinstance(triangles, Triangles)
    return core.max_core(), components.count(), triangles.count()


def synthetic(events: int) -> pd.DataFrame:
    """`events` events per team, the teams' events interleaved in time."""
    rng = np.random.default_rng(SEED)
    total = TEAMS * events
    team = np.repeat([f"team {k}" for k in range(TEAMS)], events)
    frame = pd.DataFrame({"src": rng.integers(0, VERTICES, total),
                          "dst": rng.integers(0, VERTICES, total),
                          "at": rng.random(total) * SPAN, "team": team})
    return frame.sort_values("at", kind="stable", ignore_index=True)


def by_step(reports: Sequence[StepReport]) -> list[StepReport]:
    return sorted(reports, key=lambda report: (str(report.partition), report.index))


# --- Checks -----------------------------------------------------------------

def check_against_networkx(parts: Sequence[Partition], reports: Sequence[StepReport],
                           width: float) -> int:
    """Recomputes each team's window graph with NetworkX at sampled steps
    (every vertex named so far, the edges of `end - width < time <= end`
    without self-loops) and checks the reports; returns the steps checked."""
    checked = 0
    for part in parts:
        mine = [report for report in reports if report.partition == part.key]
        check([report.index for report in mine] == list(range(len(mine))),
              f"{part.key}: steps out of order or missing")
        picks = np.linspace(0, len(mine) - 1, SAMPLED_STEPS).round().astype(int).tolist()
        for report in (mine[pick] for pick in sorted(set(picks))):
            named = part.time <= report.end
            inside = named & (part.time > report.end - width) & (part.source != part.target)
            graph: nx.Graph = nx.Graph()
            graph.add_nodes_from(np.concatenate([part.source[named], part.target[named]]).tolist())
            graph.add_edges_from(zip(part.source[inside].tolist(), part.target[inside].tolist()))
            where = f"{part.key}, step {report.index}"
            check(report.vertices == graph.number_of_nodes(), f"{where}: vertices")
            check(report.edges == graph.number_of_edges(), f"{where}: edges")
            cores = nx.core_number(graph)
            expected = (max(cores.values(), default=0), nx.number_connected_components(graph),
                        sum(nx.triangles(graph).values()) // 3)
            check(report.result == expected, f"{where}: (max core, components, triangles) "
                                             f"{report.result} against {expected}")
            checked += 1
    return checked


def check_same(reports: Sequence[StepReport], expected: Sequence[StepReport], what: str) -> None:
    keys = Counter((str(report.partition), report.index) for report in reports)
    repeated = [key for key, count in keys.items() if count > 1]
    check(not repeated, f"{what}: reports delivered twice, e.g. {repeated[:3]}")
    check(by_step(reports) == list(expected), f"{what}: {len(reports):,} reports differ from "
                                             f"the {len(expected):,} of the local run")


# --- Timing on a cluster ----------------------------------------------------

def new_cluster(workers: int) -> Any:
    from distributed import LocalCluster
    cluster: Any = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
        silence_logs=logging.CRITICAL)
    return cluster


def warm(client: Any) -> None:
    """Imports what the actors need on every worker, so that no timed run
    pays for it."""
    def load() -> None:
        import bench.scenarios.partitioned  # noqa: F401

    client.run(load)


@dataclass
class Timing:
    seconds: float  # median wall time
    placements: list[str]  # actors per worker, at each run's first report


def timed_runs(parts: Sequence[Partition], plan: PipelinePlan, expected: Sequence[StepReport],
               repeats: int, client: Any = None, chunk: int = CHUNK) -> Timing:
    """Median wall time of `run_partitioned`, each run's reports checked. On
    a cluster each run starts once the earlier runs' actors are released, and
    where the actors were placed is read at its first report (every actor is
    made before any report arrives), the time that takes left out."""
    samples = []
    placements = []
    for _ in range(repeats):
        if client is not None:
            wait_for_no_actors(client)
        reports = []
        looking = 0.0
        start = time.perf_counter()
        for report in run_partitioned(parts, plan, client=client, chunk=chunk, progress=False):
            reports.append(report)
            if client is not None and len(reports) == 1:
                began = time.perf_counter()
                held = client.run(held_partitions)
                placements.append(" + ".join(map(str, sorted(map(len, held.values()),
                                                             reverse=True))))
                looking = time.perf_counter() - began
        samples.append(time.perf_counter() - start - looking)
        check_same(reports, expected, f"chunk {chunk}")
    return Timing(statistics.median(samples), placements)


def held_partitions(dask_worker: Any) -> list[Hashable]:
    """The partitions whose actors live on this worker."""
    return [actor.key for actor in dask_worker.state.actors.values()
            if isinstance(actor, PartitionRunner)]


def wait_for_no_actors(client: Any, timeout: float = 30.0) -> None:
    """Waits until the actors of earlier runs are released, so that the
    workers hold the next run's alone."""
    deadline = time.monotonic() + timeout
    while any(client.run(held_partitions).values()):
        check(time.monotonic() < deadline, "the actors of an earlier run were not released")
        gc.collect()
        time.sleep(0.05)


@dataclass
class Recovery:
    share: float
    delivered: int  # reports received when the worker was killed
    lost: int  # unfinished partitions on the killed worker
    replay: int  # steps those partitions had delivered, computed again
    seconds: float


def killed_run(parts: Sequence[Partition], plan: PipelinePlan, expected: Sequence[StepReport],
               steps: dict[Hashable, int], share: float, client: Any) -> Recovery:
    """One run on the 2-worker cluster, one worker killed once `share` of
    the reports has arrived: the one whose unfinished partitions had
    delivered more steps (the longer replay). The time taken to find it is
    left out."""
    client.wait_for_workers(2)
    warm(client)
    wait_for_no_actors(client)
    kill_at = max(1, round(share * len(expected)))
    received: list[StepReport] = []
    found = 0.0
    recovery = Recovery(share, kill_at, 0, 0, 0.0)
    start = time.perf_counter()
    for report in run_partitioned(parts, plan, client=client, chunk=CHUNK, progress=False):
        received.append(report)
        if len(received) == kill_at:
            looking = time.perf_counter()
            pids = client.run(os.getpid)
            held = client.run(held_partitions)
            counts = Counter(item.partition for item in received)
            lost = {address: [key for key in keys if counts[key] < steps[key]]
                    for address, keys in held.items()}
            victim = max(lost, key=lambda address: sum(counts[key] for key in lost[address]))
            recovery.lost = len(lost[victim])
            recovery.replay = sum(counts[key] for key in lost[victim])
            os.kill(pids[victim], signal.SIGKILL)
            found = time.perf_counter() - looking
    recovery.seconds = time.perf_counter() - start - found
    check_same(received, expected, f"killed after {kill_at:,} reports")
    wait_for_replacement(client, pids[victim])
    return recovery


def wait_for_replacement(client: Any, killed: int, timeout: float = 60.0) -> None:
    """Waits until the nanny's new worker has joined and the killed one is
    gone from the cluster."""
    deadline = time.monotonic() + timeout
    while True:
        client.wait_for_workers(2, timeout=timeout)
        pids = set(client.run(os.getpid).values())
        if len(pids) == 2 and killed not in pids:
            return
        check(time.monotonic() < deadline, "the killed worker was not replaced")
        time.sleep(0.1)


# --- Tables -----------------------------------------------------------------

def signed_seconds(seconds: float) -> str:
    return ("−" if seconds < 0 else "+") + format_seconds(abs(seconds))


def run(small: bool) -> list[Table]:
    try:
        import distributed
    except ImportError as error:
        print(f"partitioned: skipped, `distributed` is not importable ({error})\n")
        return []
    events = SMALL_EVENTS if small else EVENTS
    repeats = 1 if small else 3
    window = TimeWindow(width=WIDTH, step=SMALL_STEP if small else STEP)
    plan = PipelinePlan(window, make_analytics, summary)
    parts = partitions(synthetic(events), "team", source="src", target="dst", time="at")
    check(len(parts) == TEAMS, f"{len(parts)} partitions")

    local = by_step(list(run_partitioned(parts, plan, progress=False)))
    steps = Counter(report.partition for report in local)
    total_steps = len(local)
    sampled = check_against_networkx(parts, local, WIDTH)
    total_events = TEAMS * events
    local_seconds = timed_runs(parts, plan, local, repeats).seconds

    seconds: dict[tuple[int, int], Timing] = {}
    recoveries: list[Recovery] = []
    uninterrupted = 0.0
    for workers in (1, 2):
        with new_cluster(workers) as cluster, \
                distributed.Client(cluster) as client:  # type: ignore[no-untyped-call]
            warm(client)
            for chunk in CHUNKS:  # the untimed first run of each chunk checks it
                reports = list(run_partitioned(parts, plan, client=client, chunk=chunk,
                                               progress=False))
                check_same(reports, local, f"{workers} worker(s), chunk {chunk}")
                seconds[workers, chunk] = timed_runs(parts, plan, local, repeats, client, chunk)
            if workers == 2:
                uninterrupted = timed_runs(parts, plan, local, repeats, client, CHUNK).seconds
                recoveries = [killed_run(parts, plan, local, steps, share, client)
                              for share in KILL_SHARES]

    throughput = NotedTable(
        f"Partitioned throughput: {TEAMS} teams × {events:,} events over {VERTICES} vertices, "
        f"`KCore` + `Components` + `Triangles`, a {WIDTH:g}-unit window moved on by "
        f"{window.step:g} ({total_steps:,} steps in all; wall time, median of {repeats})",
        ["run", "chunk", "wall time", "events/s", "per step", "overhead per step vs local",
         "1 → 2 workers", "actors per worker"])
    throughput.add("in this process (no client)", "—", format_seconds(local_seconds),
                   f"{total_events / local_seconds:,.0f}",
                   format_seconds(local_seconds / total_steps), "—", "—", "—")
    for workers in (1, 2):
        for chunk in CHUNKS:
            timing = seconds[workers, chunk]
            wall = timing.seconds
            scaling = (f"{seconds[1, chunk].seconds / wall:.2f}× faster" if workers == 2
                       else "—")
            throughput.add(f"`LocalCluster`, {workers} worker process{'es' * (workers > 1)}",
                           chunk, format_seconds(wall), f"{total_events / wall:,.0f}",
                           format_seconds(wall / total_steps),
                           signed_seconds((wall - local_seconds) / total_steps)
                           if workers == 1 else "—", scaling, "; ".join(timing.placements))
    throughput.note = (
        f"The machine is allotted 2 cores ({len(os.sched_getaffinity(0))} CPUs are visible to "
        f"this process); each worker runs one thread, and the scheduler and the "
        f"client share this process, which sends the actor calls and receives the reports. "
        f"`chunk` is the steps an actor call runs ({CHUNK}, `run_partitioned`'s default, in "
        f"the recovery table); every partition keeps one call in flight. The overhead per step "
        f"is the 1-worker run's wall time less the local run's, per step: the same work, one "
        f"call at a time, so the difference is the cost of the actor calls and of moving the "
        f"reports. `run_partitioned` leaves the actors' placement to the scheduler; the last "
        f"column gives, for each timed run, how many of the {TEAMS} actors each worker held, "
        f"which bounds the 2-worker speed-up (the busier worker's share of the work). Before "
        f"timing, the local reports were checked against NetworkX (vertices, edges, max core, "
        f"component count, triangle count) at {sampled} sampled steps, and every cluster "
        f"run's reports, sorted by (partition, index), against the local ones.")

    recovery = NotedTable(
        f"Recovery after a killed worker: 2 worker processes, chunk {CHUNK}, one worker "
        f"killed with SIGKILL after a share of the {total_steps:,} reports (one run each)",
        ["killed after", "partitions lost", "replay (steps they had delivered)", "wall time",
         "vs uninterrupted", "recovery cost"])
    recovery.add(f"not killed (median of {repeats})", "—", "—", format_seconds(uninterrupted),
                 "1.00×", "—")
    for item in recoveries:
        recovery.add(f"{item.delivered:,} reports ({100 * item.share:.0f}%)", item.lost,
                     f"{item.replay:,}", format_seconds(item.seconds),
                     f"{item.seconds / uninterrupted:.2f}×",
                     signed_seconds(item.seconds - uninterrupted))
    recovery.note = (
        "The killed worker is the one whose unfinished partitions had delivered more steps; "
        "they start again from their first event on whichever worker the scheduler picks (the "
        "surviving one, or the nanny's replacement once it has joined), computing the "
        "delivered steps again without reporting them. "
        "Partitions the killed worker had finished are not run again. Each interrupted run "
        "was checked to deliver the uninterrupted run's reports, each exactly once, and the "
        "cluster was back to 2 workers (the killed process replaced) before the next run. The "
        "recovery cost is the run's wall time less the uninterrupted run's.")
    return [throughput, recovery]
